"""The helper against a real X server: real key events through XTEST, a real focused client."""
import re
import subprocess

import pytest

from shortcuts_rig import Keyboard, x_env, xvfb_server

pytestmark = pytest.mark.timeout(120)

# Registered in every test: a key event that ends a step. Events reach the helper in the order
# the server saw them, so everything before the sentinel's "up" belongs to the step.
SENTINEL = "F12"
CTRL_SENTINEL = "Ctrl+F12"


@pytest.fixture
def helper(start_helper, display):
    helper = start_helper(x_env(display))
    assert helper.next() == {"t": "ready", "d": {"available": True, "permission": "granted"}}
    helper.register(SENTINEL, CTRL_SENTINEL)
    return helper


def step(helper, keyboard, sentinel=SENTINEL):
    """Presses the sentinel and returns the key events written before it, as (t, accelerator)."""
    keyboard("key", "F12")
    events = []
    while True:
        event = helper.next()
        assert event["t"] in ("down", "up"), event
        # A JSON number; a time that falls on a whole millisecond reads back as an int.
        assert isinstance(event["d"]["at"], (int, float)) and not isinstance(event["d"]["at"], bool)
        pair = (event["t"], event["d"]["accelerator"])
        if pair == ("up", sentinel):
            return events
        if pair != ("down", sentinel):
            events.append(pair)


MATCHES = [
    # (keys pressed together, the registration that fires, or None)
    ("ctrl+shift+a", "Ctrl+Shift+A"),
    ("ctrl+a", "Ctrl+A"),
    ("Control_R+a", "Ctrl+A"),  # either Control key
    ("a", None),  # a modifier is missing
    ("ctrl+alt+a", None),  # one modifier too many
    ("super+ctrl+a", None),
    ("super+k", "Cmd+K"),
    ("alt+F4", "Alt+F4"),
    ("ctrl+Up", "Ctrl+Up"),
    ("Up", None),
    ("shift+1", "Shift+1"),
]


def test_fires_only_with_exactly_its_modifiers(helper, keyboard):
    helper.register("Ctrl+Shift+A", "Ctrl+A", "Cmd+K", "Alt+F4", "Ctrl+Up", "Shift+1")
    for keys, fires in MATCHES:
        keyboard("key", keys)
        assert step(helper, keyboard) == ([("down", fires), ("up", fires)] if fires else []), keys


def test_release_reported_at_the_key_after_the_modifier_was_let_go(helper, keyboard):
    helper.register("Ctrl+A")
    keyboard("keydown", "ctrl")
    keyboard("keydown", "a")
    assert step(helper, keyboard, CTRL_SENTINEL) == [("down", "Ctrl+A")]
    keyboard("keyup", "ctrl")
    assert step(helper, keyboard) == []
    keyboard("keyup", "a")
    assert step(helper, keyboard) == [("up", "Ctrl+A")]


def test_auto_repeat_and_second_presses_give_nothing_and_the_focused_client_gets_every_key(
        helper, keyboard, keysink):
    helper.register("A", "Shift+A")
    keyboard("keydown", "a")
    keyboard("keydown", "shift")
    # Held until the server's own auto-repeat of A, now with Shift down, has reached the
    # focused client a few times: those repeats must not count as a press of Shift+A.
    keysink.wait_for(lambda seen: "press 50" in seen and seen[seen.index("press 50"):].count("press 38") >= 3)
    keyboard("keydown", "a")  # a press of a key that is already down is a repeat too
    keyboard("keyup", "a")
    keyboard("keyup", "shift")
    assert step(helper, keyboard) == [("down", "A"), ("up", "A")]

    # Nothing was taken away from the focused client, modifiers included.
    keyboard("key", "ctrl+a")
    keysink.wait_for(lambda seen: seen[-4:-2] == ["press 37", "press 38"]
                     and sorted(seen[-2:]) == ["release 37", "release 38"])


def test_a_client_grabbing_the_keyboard_neither_hides_keys_nor_loses_them(
        helper, keyboard, grabbing_keysink):
    helper.register("Ctrl+A")
    keyboard("key", "ctrl+a")
    assert step(helper, keyboard) == [("down", "Ctrl+A"), ("up", "Ctrl+A")]
    grabbing_keysink.wait_for(lambda seen: "release 38" in seen and "release 96" in seen)


def test_two_spellings_of_one_shortcut_both_fire(helper, keyboard):
    helper.register("Ctrl+A", "ctrl+a", "CONTROL+a")
    keyboard("key", "ctrl+a")
    events = step(helper, keyboard)
    names = {"Ctrl+A", "ctrl+a", "CONTROL+a"}
    assert sorted(events[:3]) == sorted(("down", n) for n in names)
    assert sorted(events[3:]) == sorted(("up", n) for n in names)


def test_many_spellings_of_one_shortcut_fire_a_bounded_number_of_times(helper, keyboard):
    answers = [helper.command("register", "+" * n + "Ctrl+A") for n in range(200)]
    registered = [a["d"]["accelerator"] for a in answers if a["t"] == "registered"]
    assert len(registered) == 8
    assert {(a["t"], a["d"]["code"]) for a in answers if a["t"] != "registered"} == {("error", "conflict")}
    keyboard("key", "ctrl+a")
    assert sorted(step(helper, keyboard)) == sorted([("down", s) for s in registered] + [("up", s) for s in registered])


def test_letters_that_upper_case_into_ascii_name_no_key(helper, keyboard):
    # Dotless i and long s upper-case to I and S: refused, so Ctrl+I and Ctrl+S fire only
    # what was registered for them.
    helper.register("Ctrl+I", "Ctrl+S")
    for acc in ("Ctrl+\u0131", "Ctrl+\u017f", "\u017fhift+S"):
        assert helper.command("register", acc) == {
            "t": "error", "d": {"code": "bad_request", "message": f"unknown accelerator: {acc}"}}
    keyboard("key", "ctrl+i", "ctrl+s", "shift+s")
    assert step(helper, keyboard) == [("down", "Ctrl+I"), ("up", "Ctrl+I"), ("down", "Ctrl+S"), ("up", "Ctrl+S")]


def test_no_up_after_unregister_while_held(helper, keyboard):
    helper.register("F5")
    keyboard("keydown", "F5")
    assert step(helper, keyboard) == [("down", "F5")]
    assert helper.command("unregister", "F5") == {"t": "unregistered", "d": {"accelerator": "F5"}}
    keyboard("keyup", "F5")
    assert step(helper, keyboard) == []

    # Registered again while its key is down: nothing until it is pressed anew.
    keyboard("keydown", "F5")
    helper.register("F5")
    keyboard("keyup", "F5")
    assert step(helper, keyboard) == []
    keyboard("key", "F5")
    assert step(helper, keyboard) == [("down", "F5"), ("up", "F5")]


def test_modifier_held_before_the_helper_started_counts(start_helper, display, keyboard):
    keyboard("keydown", "shift")
    helper = start_helper(x_env(display))
    assert helper.next()["d"]["permission"] == "granted"
    helper.register("Shift+F12", "Shift+A")
    keyboard("key", "a")
    assert step(helper, keyboard, "Shift+F12") == [("down", "Shift+A"), ("up", "Shift+A")]


def test_losing_the_x_server_leaves_the_helper_answering(start_helper):
    with xvfb_server() as name:
        helper = start_helper(x_env(name))
        assert helper.next()["d"]["permission"] == "granted"
        helper.register("F5")
        keyboard = Keyboard(name)
        keyboard("key", "F5")
        assert [helper.next()["t"], helper.next()["t"]] == ["down", "up"]
    # The server is gone now.
    assert helper.command("register", "F6") == {
        "t": "error", "d": {"code": "forbidden", "message": "Input Monitoring denied"}}
    assert helper.command("unregister", "F5")["t"] == "unregistered"
    assert helper.close() == (0, [], b"")


# Every key name, by the physical key it names on a US ANSI keyboard (XKB key names).
POSITIONS = {
    "AC01": ["A"], "AC02": ["S"], "AC03": ["D"], "AC04": ["F"], "AC05": ["G"], "AC06": ["H"],
    "AC07": ["J"], "AC08": ["K"], "AC09": ["L"], "AC10": [";"], "AC11": ["'"],
    "AD01": ["Q"], "AD02": ["W"], "AD03": ["E"], "AD04": ["R"], "AD05": ["T"], "AD06": ["Y"],
    "AD07": ["U"], "AD08": ["I"], "AD09": ["O"], "AD10": ["P"], "AD11": ["["], "AD12": ["]"],
    "AB01": ["Z"], "AB02": ["X"], "AB03": ["C"], "AB04": ["V"], "AB05": ["B"], "AB06": ["N"],
    "AB07": ["M"], "AB08": [","], "AB09": ["."], "AB10": ["/"],
    "AE01": ["1"], "AE02": ["2"], "AE03": ["3"], "AE04": ["4"], "AE05": ["5"], "AE06": ["6"],
    "AE07": ["7"], "AE08": ["8"], "AE09": ["9"], "AE10": ["0"], "AE11": ["-"], "AE12": ["="],
    "BKSL": ["\\"], "TLDE": ["`"],
    "RTRN": ["Return", "Enter"], "TAB": ["Tab"], "SPCE": ["Space"], "BKSP": ["Backspace"],
    "ESC": ["Escape", "Esc"], "HOME": ["Home"], "PGUP": ["PageUp"], "DELE": ["Delete"],
    "END": ["End"], "PGDN": ["PageDown"], "LEFT": ["Left"], "RGHT": ["Right"], "DOWN": ["Down"],
    "UP": ["Up"],
    **{f"FK{n:02d}": [f"F{n}"] for n in range(1, 21) if n != 12},
    "FK12": ["F12"],  # last: registered by the fixture already
}


def xdotool_keys(display):
    """XKB key name -> an xdotool argument that presses exactly that key, from the server's own
    key map: the keycode, or for a one-digit keycode (which xdotool would read as a digit) the
    key's first keysym."""
    keymap = subprocess.run(["xkbcomp", "-xkb", display, "-"], env=x_env(display), check=True,
                            capture_output=True, text=True, timeout=10).stdout
    codes = {m[1]: m[2] for m in re.finditer(r"<(\w+)>\s*=\s*(\d+);", keymap)}
    syms = {m[1]: m[2] for m in re.finditer(r"key\s+<(\w+)>\s*\{\s*\[\s*(\w+)", keymap)}
    return {name: code if len(code) > 1 else syms[name] for name, code in codes.items()}


def test_every_key_name_fires_on_the_key_at_its_position(helper, keyboard, display):
    names = [n for group in POSITIONS.values() for n in group]
    assert len(names) == 83
    helper.register(*(n for n in names if n != "F12"))
    keys = xdotool_keys(display)
    keyboard("key", *(keys[p] for p in POSITIONS))
    for position, group in POSITIONS.items():
        downs = [helper.next() for _ in group]
        ups = [helper.next() for _ in group]
        assert sorted((e["t"], e["d"]["accelerator"]) for e in downs) == [("down", n) for n in sorted(group)], position
        assert sorted((e["t"], e["d"]["accelerator"]) for e in ups) == [("up", n) for n in sorted(group)], position
