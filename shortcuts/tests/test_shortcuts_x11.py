"""The helper against a real X server: real key events through XTEST, a real focused client."""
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
        assert isinstance(event["d"]["at"], float)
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


def test_two_spellings_of_one_shortcut_both_fire(helper, keyboard):
    helper.register("Ctrl+A", "ctrl+a", "CONTROL+a")
    keyboard("key", "ctrl+a")
    events = step(helper, keyboard)
    names = {"Ctrl+A", "ctrl+a", "CONTROL+a"}
    assert sorted(events[:3]) == sorted(("down", n) for n in names)
    assert sorted(events[3:]) == sorted(("up", n) for n in names)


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
