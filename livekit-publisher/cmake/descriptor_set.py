"""Writes the engine's message descriptors, embedded in the wheel's generated Python modules,
as one FileDescriptorSet for protoc. Reads the modules as text (no import, no protobuf runtime)."""
import ast
import pathlib
import sys


def serialized_file(path: pathlib.Path) -> bytes:
    tree = ast.parse(path.read_text(encoding="utf-8"))
    for node in ast.walk(tree):
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                and node.func.attr == "AddSerializedFile" and node.args
                and isinstance(node.args[0], ast.Constant) and isinstance(node.args[0].value, bytes)):
            return node.args[0].value
    raise SystemExit(f"{path}: no serialized descriptor found")


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def main() -> None:
    proto_dir, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    blob = bytearray()
    for module in sorted(proto_dir.glob("*_pb2.py")):
        data = serialized_file(module)
        blob += b"\x0a" + varint(len(data)) + data  # FileDescriptorSet.file = 1
    out.write_bytes(bytes(blob))


if __name__ == "__main__":
    main()
