"""The helper on the full headless desktops of the capture tests (tests/e2e/desktops): KDE, with
its GlobalShortcuts portal, sees a bound accelerator pressed; GNOME 43 has no GlobalShortcuts
portal and answers as on sway."""
import subprocess

import pytest

from kwin_rig import FAKE_INPUT_BIN

pytestmark = pytest.mark.timeout(180)

HELP = ("Input Monitoring denied: global keys cannot be seen on this desktop (Wayland shows no "
        "application the keys typed into another)")


def test_gnome_has_no_global_shortcuts_portal_and_answers_as_sway(start_helper, gnome_desktop):
    helper = start_helper(gnome_desktop.full_env())
    assert helper.next() == {"t": "ready", "d": {"available": True, "permission": "denied"}}
    assert helper.command("register", "Ctrl+Shift+A") == {"t": "error", "d": {"code": "forbidden", "message": HELP}}
    assert helper.close()[0] == 0


def test_kde_binds_through_its_portal_and_reports_a_press(start_helper, kde_desktop):
    helper = start_helper(kde_desktop.full_env())
    assert helper.next() == {"t": "ready", "d": {"available": True, "permission": "granted"}}
    helper.register("Ctrl+Shift+K")
    subprocess.run([str(FAKE_INPUT_BIN), "key", "29", "42", "37"], env=kde_desktop.full_env(), check=True, timeout=20)
    down, up = helper.next(), helper.next()
    assert (down["t"], down["d"]["accelerator"], up["t"], up["d"]["accelerator"]) == (
        "down", "Ctrl+Shift+K", "up", "Ctrl+Shift+K")
    assert helper.close()[0] == 0
