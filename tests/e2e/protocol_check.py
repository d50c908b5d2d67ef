"""Every protocol line the tests exchange with a helper, checked against host/schema/.

The harnesses that talk to the helpers call `event` for each line a helper writes and `command`
for each command a test sends; a line that does not validate is remembered as a violation, and
the autouse fixture `protocol_lines` fails the test that saw it. So an event the schema does not
know, a member it does not describe or a wrong type fails the suite where it first shows.

A test that sends a wrongly shaped command on purpose (to see the helper reject it) says so with
`invalid=True`: such a command must then fail the schema, so the schema rejects what the helper
rejects. Raw bytes that are no command envelope at all (malformed frames) are not checked.
"""
from __future__ import annotations

import json
import pathlib
import threading
from typing import Optional

import jsonschema
from jsonschema.exceptions import best_match
import pytest
from referencing import Registry, Resource

SCHEMA_DIR = pathlib.Path(__file__).resolve().parents[2] / "host" / "schema"
HELPERS = ("capture", "shortcuts")

_lock = threading.Lock()
_violations: list[str] = []


def _load() -> dict:
    resources = {}
    for path in sorted(SCHEMA_DIR.glob("*.schema.json")):
        contents = json.loads(path.read_text())
        resources[path.name] = Resource.from_contents(contents)
    registry = Registry().with_resources(resources.items())
    validators = {}
    for helper in HELPERS:
        for direction in ("commands", "events"):
            name = f"{helper}-{direction}.schema.json"
            schema = registry.contents(name)
            jsonschema.Draft202012Validator.check_schema(schema)
            validators[(helper, direction)] = jsonschema.Draft202012Validator(
                schema, registry=registry, format_checker=jsonschema.FormatChecker())
    return validators


_validators = _load()


def problem(helper: str, direction: str, value) -> Optional[str]:
    """Why `value` (a decoded line) is not a valid line of `helper` in `direction` ("commands" or
    "events"), or None when it is."""
    try:
        errors = list(_validators[(helper, direction)].iter_errors(value))
    except RecursionError:
        return "nested too deep to check"
    if not errors:
        return None
    best = best_match(errors)
    if best.parent is not None and best.parent.validator in ("oneOf", "anyOf"):
        # A value of several forms: say how it misses each rather than pick one.
        forms = "; ".join(f"{_where(c)}: {_message(c)}" for c in best.parent.context)
        return f"{_where(best.parent)}: fits none of its forms ({forms})"
    return f"{_where(best)}: {_message(best)}"


def _message(error) -> str:
    # The library's messages quote the value; a secret's is never quoted.
    if any(p in SECRET_MEMBERS for p in error.absolute_path):
        return f"(a secret, not shown) fails the schema's {error.validator!r} rule"
    return error.message


def _where(error) -> str:
    return "/".join(str(p) for p in error.absolute_path) or "(line)"


def _record(text: str) -> None:
    with _lock:
        _violations.append(text)


def event(helper: str, raw) -> None:
    """One line as `helper` wrote it (bytes or text, with or without its LF)."""
    if isinstance(raw, bytes):
        raw = raw.decode("utf-8", "replace")
    line = raw[:-1] if raw.endswith("\n") else raw
    try:
        value = json.loads(line)
    except (ValueError, RecursionError):
        _record(f"{helper} wrote a line that is not JSON: {line[:300]!r}")
        return
    why = problem(helper, "events", value)
    if why:
        _record(f"{helper} wrote {_short(line)}: {why}")


SECRET_MEMBERS = ("token", "credential", "sharedKey")


def _secrets(value) -> list[str]:
    found, todo = [], [value]   # no recursion: tests send lines nested thousands deep
    while todo:
        v = todo.pop()
        if isinstance(v, dict):
            found += [s for k, s in v.items() if k in SECRET_MEMBERS and isinstance(s, str) and s]
            todo += v.values()
        elif isinstance(v, list):
            todo += v
    return found


def _text(value) -> str:
    try:
        return json.dumps(value)
    except RecursionError:
        return "(a line nested too deep to print)"


def command(helper: str, value, invalid: bool = False) -> None:
    """One command a test sends to `helper` (the decoded envelope)."""
    why = problem(helper, "commands", value)
    if why and not invalid:
        text = f"a test sent {helper} {_text(value)}, not a valid command: {why}"
    elif invalid and not why:
        text = f"a test sent {helper} {_text(value)} as a wrong command, but the schema takes it"
    else:
        return
    # Tokens, ICE credentials and keys stay out of test reports too, in whatever escaping.
    for secret in sorted(_secrets(value), key=len, reverse=True):
        for form in (secret, json.dumps(secret)[1:-1], repr(secret)[1:-1]):
            text = text.replace(form, "[redacted]")
    _record(_short(text, 600))


def raw_command(helper: str, raw, invalid: bool = False) -> None:
    """Raw bytes a test writes to `helper`: checked as a command when they hold a JSON object;
    anything else is a malformed frame sent on purpose."""
    try:
        value = json.loads(raw.decode() if isinstance(raw, bytes) else raw)
    except (ValueError, RecursionError):  # not UTF-8, or nested too deep to read here
        return
    if isinstance(value, dict):
        command(helper, value, invalid)


def _short(text: str, most: int = 300) -> str:
    return text if len(text) <= most else text[:most] + "…"


def take() -> list[str]:
    """The violations seen since the last call, forgotten."""
    with _lock:
        seen = list(_violations)
        _violations.clear()
    return seen


@pytest.fixture(autouse=True)
def protocol_lines():
    """Fails a test whose helpers wrote, or whose commands were, lines the schema rejects."""
    take()
    yield
    seen = take()
    if seen:
        pytest.fail("protocol lines outside host/schema/:\n" + "\n".join(seen[:20]), pytrace=False)
