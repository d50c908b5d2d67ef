"""The helper in a Wayland session (the headless sway desktop, with Xwayland beside it): it says
that it cannot see global keys instead of seeing them only while an X11 window has focus."""
import pytest

pytestmark = pytest.mark.timeout(120)

HELP = ("Input Monitoring denied: global keys cannot be seen on this desktop (Wayland shows no "
        "application the keys typed into another)")


def test_wayland_session_reports_denied_and_forbids_after_the_grammar_check(start_helper, wayland_desktop):
    env = wayland_desktop.full_env(DISPLAY=wayland_desktop.xdisplay)
    helper = start_helper(env)
    assert helper.next() == {"t": "ready", "d": {"available": True, "permission": "denied"}}
    replies = [
        ("register", "Ctrl+Plus", {"t": "error", "d": {"code": "bad_request",
                                                        "message": "unknown accelerator: Ctrl+Plus"}}),
        ("register", "Ctrl+Shift+A", {"t": "error", "d": {"code": "forbidden", "message": HELP}}),
        ("unregister", "Ctrl+Shift+A", {"t": "unregistered", "d": {"accelerator": "Ctrl+Shift+A"}}),
    ]
    for t, accelerator, expected in replies:
        assert helper.command(t, accelerator) == expected
    assert helper.close()[0] == 0


def test_the_x11_tap_can_still_be_forced_in_a_wayland_session(start_helper, wayland_desktop):
    # The documented override: the X11 tap on Xwayland (it sees keys only while an X11 window has focus).
    env = wayland_desktop.full_env(DISPLAY=wayland_desktop.xdisplay, QUORVIX_SHORTCUTS_TAP="x11")
    helper = start_helper(env)
    assert helper.next() == {"t": "ready", "d": {"available": True, "permission": "granted"}}
    helper.register("Ctrl+Shift+A")
    assert helper.close()[0] == 0
