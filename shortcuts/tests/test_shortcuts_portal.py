"""The helper on a desktop with the GlobalShortcuts portal (a headless KWin with KDE's portal
backend): accelerators bound through the portal, real key presses injected into KWin."""
import pytest

from kwin_rig import kwin_desktop  # noqa: F401

pytestmark = pytest.mark.timeout(180)

CTRL, SHIFT, K, J = 29, 42, 37, 36  # Linux key codes
# Registered in every test: its press ends a step. The desktop reports in the order it saw the
# keys, so everything before the sentinel's "up" belongs to the step.
SENTINEL = "Ctrl+Shift+J"


@pytest.fixture
def helper(start_helper, kwin_desktop):
    helper = start_helper(kwin_desktop.full_env())
    assert helper.next() == {"t": "ready", "d": {"available": True, "permission": "granted"}}
    helper.register(SENTINEL)
    yield helper
    assert helper.close()[0] == 0


def step(helper, desktop, *keys):
    """Presses the keys, then the sentinel; returns the key events before the sentinel's."""
    desktop.keys(*keys)
    desktop.keys(CTRL, SHIFT, J)
    events = []
    while True:
        event = helper.next()
        assert set(event["d"]) == {"accelerator", "at"} and isinstance(event["d"]["at"], float), event
        if event["d"]["accelerator"] == SENTINEL:
            if event["t"] == "up":
                return events
            continue
        events.append((event["t"], event["d"]["accelerator"]))


def test_a_press_of_a_bound_accelerator_reports_down_then_up_for_each_spelling(helper, kwin_desktop):
    helper.register("Ctrl+Shift+K")
    assert step(helper, kwin_desktop, CTRL, SHIFT, K) == [("down", "Ctrl+Shift+K"), ("up", "Ctrl+Shift+K")]
    # A second spelling of the same keys: both strings are reported.
    helper.register("shift+CTRL+k")
    events = step(helper, kwin_desktop, CTRL, SHIFT, K)
    assert sorted(events[:2]) == [("down", "Ctrl+Shift+K"), ("down", "shift+CTRL+k")]
    assert sorted(events[2:]) == [("up", "Ctrl+Shift+K"), ("up", "shift+CTRL+k")]
    # Other keys and other modifiers are not reported.
    assert step(helper, kwin_desktop, CTRL, K) == []


def test_after_unregister_a_press_reports_nothing(helper, kwin_desktop):
    helper.register("Ctrl+Shift+K")
    assert step(helper, kwin_desktop, CTRL, SHIFT, K) == [("down", "Ctrl+Shift+K"), ("up", "Ctrl+Shift+K")]
    assert helper.command("unregister", "Ctrl+Shift+K") == {
        "t": "unregistered", "d": {"accelerator": "Ctrl+Shift+K"}}
    assert step(helper, kwin_desktop, CTRL, SHIFT, K) == []


@pytest.mark.parametrize("accelerator, keys", [
    ("Ctrl+PageUp", (CTRL, 104)),   # a named key: Page_Up
    ("Alt+/", (56, 53)),            # punctuation by its key name: slash
    ("Shift+F5", (SHIFT, 63)),
])
def test_keys_with_names_of_their_own_are_bound(helper, kwin_desktop, accelerator, keys):
    helper.register(accelerator)
    assert step(helper, kwin_desktop, *keys) == [("down", accelerator), ("up", accelerator)]
