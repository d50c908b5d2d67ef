// host/schema/ against the TypeScript types of host/src/protocol.ts: the same commands and
// events, and for each the same members, optionality and value kinds. Read with the compiler's
// own type checker, so an alias, an interface or an inline type all count the same.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const hostDir = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const schemaDir = join(hostDir, "schema");

type Schema = Record<string, any>;
const files: Record<string, Schema> = Object.fromEntries(
  readdirSync(schemaDir).filter((f) => f.endsWith(".schema.json"))
    .map((f) => [f, JSON.parse(readFileSync(join(schemaDir, f), "utf8"))]));

/** A schema with its `$ref` followed (siblings such as "description" kept), and its file. */
function deref(s: Schema, file: string): [Schema, string] {
  while (s.$ref) {
    const [target, pointer] = (s.$ref as string).split("#");
    const f = target || file;
    let r: any = files[f];
    assert.ok(r, `no schema file ${f}`);
    for (const part of (pointer ?? "").split("/").filter(Boolean)) r = r[part];
    assert.ok(r, `unresolved ${s.$ref} in ${file}`);
    const { $ref: _, ...rest } = s;
    s = { ...r, ...rest, $ref: r.$ref };
    if (!s.$ref) delete s.$ref;
    file = f;
  }
  return [s, file];
}

// A value kind written the same way from either side, so the two can be compared as text.
type Shape = string;

/** `branch`: one of the alternatives of a oneOf or anyOf. */
function fromSchema(raw: Schema, file: string, branch = false): Shape[] {
  const [s, f] = deref(raw, file);
  const branches = s.oneOf ?? s.anyOf;
  if (branches) return branches.flatMap((b: Schema) => fromSchema(b, f, true));
  if ("const" in s) return [JSON.stringify(s.const)];
  if (s.enum) return s.enum.map((v: unknown) => JSON.stringify(v));
  switch (s.type) {
    case "string": case "boolean": return [s.type];
    case "integer": case "number": return ["number"];
    case "array": return [`${union(fromSchema(s.items, f))}[]`];
    case "object": {
      // In an alternative, an enumerated member spreads out, so {state: "a"|"b"} reads as the
      // two objects that TypeScript's union of them has.
      const props = Object.entries<Schema>(s.properties ?? {});
      let objects: string[][] = [[]];
      for (const [name, p] of props) {
        const opt = (s.required ?? []).includes(name) ? "" : "?";
        const kinds = fromSchema(p, f);
        const spread = kinds.every((k) => k.startsWith('"')) && kinds.length > 1 && opt === "" && branch ? kinds : [union(kinds)];
        objects = objects.flatMap((o) => spread.map((k) => [...o, `${name}${opt}: ${k}`]));
      }
      return objects.map((o) => `{ ${o.sort().join("; ")} }`);
    }
  }
  throw new Error(`${file}: a schema without a kind: ${JSON.stringify(s).slice(0, 200)}`);
}

const union = (kinds: Shape[]) => [...new Set(kinds)].sort().join(" | ");

const program = ts.createProgram([join(hostDir, "src", "protocol.ts")], { strict: true, noEmit: true });
const checker = program.getTypeChecker();
const protocol = program.getSourceFile(join(hostDir, "src", "protocol.ts"))!;

function fromType(type: ts.Type): Shape[] {
  if (type.isUnion()) {
    // boolean is the union true | false to the checker.
    const parts = type.types.flatMap(fromType);
    return parts.includes("true") && parts.includes("false")
      ? [...parts.filter((p) => p !== "true" && p !== "false"), "boolean"] : parts;
  }
  if (type.isStringLiteral()) return [JSON.stringify(type.value)];
  if (type.isNumberLiteral()) return [JSON.stringify(type.value)];
  if (type.flags & ts.TypeFlags.BooleanLiteral) return [checker.typeToString(type)];
  if (type.flags & ts.TypeFlags.String) return ["string"];
  if (type.flags & ts.TypeFlags.Number) return ["number"];
  if (type.flags & ts.TypeFlags.Boolean) return ["boolean"];
  if (checker.isArrayType(type)) return [`${union(fromType(checker.getTypeArguments(type as ts.TypeReference)[0]))}[]`];
  if (type.flags & ts.TypeFlags.Object) {
    const members = checker.getPropertiesOfType(type).map((p) => {
      const opt = p.flags & ts.SymbolFlags.Optional ? "?" : "";
      const t = checker.getNonNullableType(checker.getTypeOfSymbolAtLocation(p, protocol));
      return `${p.name}${opt}: ${union(fromType(t))}`;
    });
    return [`{ ${members.sort().join("; ")} }`];
  }
  throw new Error(`a type the comparison does not know: ${checker.typeToString(type)}`);
}

function alias(name: string): ts.Type {
  const symbol = checker.getExportsOfModule(checker.getSymbolAtLocation(protocol)!).find((s) => s.name === name);
  assert.ok(symbol, `protocol.ts exports no ${name}`);
  return checker.getDeclaredTypeOfSymbol(symbol);
}

/** The messages of one union type, by their "t": the kinds of their "d". */
function typedMessages(name: string): Map<string, Shape[]> {
  const out = new Map<string, Shape[]>();
  const type = alias(name);
  for (const member of type.isUnion() ? type.types : [type]) {
    const t = checker.getTypeOfSymbolAtLocation(member.getProperty("t")!, protocol);
    const d = checker.getTypeOfSymbolAtLocation(member.getProperty("d")!, protocol);
    assert.ok(t.isStringLiteral(), `${name}: a member whose "t" is no string literal`);
    out.set(t.value, fromType(d));
  }
  return out;
}

/** The messages of one schema file, by their "t": the kinds of their "d". */
function schemaMessages(file: string): Map<string, Shape[]> {
  const root = files[file];
  const names: string[] = root.properties.t.enum;
  const out = new Map<string, Shape[]>();
  for (const branch of root.allOf) out.set(branch.if.properties.t.const, fromSchema(branch.then.properties.d, file));
  assert.deepEqual([...out.keys()].sort(), [...names].sort(), `${file}: "t" names and their data differ`);
  return out;
}

/**
 * Where the types are deliberately wider than the schema: an error "code" typed as any string
 * (codes may be added), "protocolVersion" as any number. Literals of the schema then meet the
 * primitive of the types.
 */
function widened(typed: Shape, schema: Shape): boolean {
  const literals = /(: )((?:"[^"]*"|-?\d+)(?: \| (?:"[^"]*"|-?\d+))*)(;| })/g;
  const loose = schema.replace(literals, (_m, a, lits: string, b) =>
    `${a}${lits.startsWith('"') ? "string" : "number"}${b}`);
  return loose === typed;
}

const pairs: Array<[string, string, string[]]> = [
  ["CaptureCommand", "capture-commands.schema.json", []],
  // "lab" is the output of a lab switch, which the client never starts.
  ["CaptureEvent", "capture-events.schema.json", ["lab"]],
  ["ShortcutsCommand", "shortcuts-commands.schema.json", []],
  ["ShortcutsEvent", "shortcuts-events.schema.json", []],
];

test("every schema file is JSON Schema 2020-12 with resolvable references", () => {
  assert.deepEqual(Object.keys(files).sort(), ["capture-commands.schema.json", "capture-events.schema.json",
    "common.schema.json", "shortcuts-commands.schema.json", "shortcuts-events.schema.json"]);
  for (const [f, s] of Object.entries(files)) {
    assert.equal(s.$schema, "https://json-schema.org/draft/2020-12/schema", f);
    const walk = (v: any): void => {
      if (v && typeof v === "object") {
        if (typeof v.$ref === "string") deref(v, f);
        Object.values(v).forEach(walk);
      }
    };
    walk(s);
  }
});

for (const [typeName, file, schemaOnly] of pairs) {
  test(`${typeName} and ${file} describe the same messages`, () => {
    const typed = typedMessages(typeName);
    const schema = schemaMessages(file);
    for (const name of schemaOnly) schema.delete(name);
    assert.deepEqual([...typed.keys()].sort(), [...schema.keys()].sort(), "message names");
    for (const [name, kinds] of typed) {
      const want = union(schema.get(name)!);
      const got = union(kinds);
      if (got !== want && !widened(got, want)) assert.equal(got, want, `"${name}" data`);
    }
  });
}

test("the comparison sees a member the types and the schema disagree on", () => {
  // The check above is only as good as its reading of both sides: a changed copy must differ.
  const start = files["capture-commands.schema.json"].$defs.start;
  const [typedStart] = typedMessages("CaptureCommand").get("start")!;
  const cases: Array<[string, (s: Schema) => void]> = [
    ["a member the types lack", (s) => { s.properties.extra = { type: "string" }; }],
    ["a required member that is optional in the types", (s) => { s.required = [...s.required, "audio"]; }],
    ["another value kind", (s) => { s.properties.chooseAgain = { type: "string" }; }],
    ["another literal", (s) => { s.properties.audio = { enum: ["none", "system-mix"] }; }],
  ];
  assert.equal(union(fromSchema(start, "capture-commands.schema.json")), typedStart);
  for (const [what, change] of cases) {
    const copy = structuredClone(start);
    change(copy);
    const shape = union(fromSchema(copy, "capture-commands.schema.json"));
    assert.notEqual(shape, typedStart, what);
    assert.ok(!widened(typedStart, shape), what);
  }
});
