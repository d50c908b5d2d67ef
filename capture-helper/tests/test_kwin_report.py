"""The KDE window list against a hostile session bus: the helper on a Wayland desktop (for its
outputs) with a private session bus on which a stand-in KWin answers the helper's script, and
another client, or another KWin script, reports first with wrongly typed or spoofed windows."""
import pytest

pytestmark = pytest.mark.timeout(120)

WINDOWS = [
    {"id": "{11111111-1111-4111-8111-111111111111}", "pid": 4101, "cls": "org.quorvix.one", "title": "qv-one",
     "x": 0, "y": 0, "w": 400, "h": 300, "minimized": False},
    {"id": "{22222222-2222-4222-8222-222222222222}", "pid": 4102, "cls": "org.quorvix.two", "title": "qv-two",
     "x": 500, "y": 100, "w": 300, "h": 200, "minimized": False},
]


def windows(h):
    h.send("listSources")
    found = h.wait_for("sources", timeout=30)["d"]["sources"]
    return sorted((s["title"], s["appName"]) for s in found if s["kind"] == "window")


def helper_env(desktop, kwin, session):
    env = desktop.full_env(DBUS_SESSION_BUS_ADDRESS=kwin.address, XDG_CURRENT_DESKTOP=session)
    env.pop("SWAYSOCK", None)  # sway's own list would be asked first
    return env


@pytest.mark.parametrize("scenario", ["foreign-bad", "foreign-spoof", "other-script", "kwin-bad"])
def test_only_kwins_own_report_for_the_script_just_loaded_lists_windows(
        helper, wayland_desktop, kwin_standin, scenario):
    kwin = kwin_standin(scenario, WINDOWS)
    h = helper(env=helper_env(wayland_desktop, kwin, "KDE"))
    expected = [("qv-one", "org.quorvix.one"), ("qv-two", "org.quorvix.two")]
    for attempt in range(2):  # the helper lives on and lists the same the second time
        assert windows(h) == expected, (attempt, kwin.reports(0), h.proc.poll())
    hostile = scenario != "kwin-bad"
    lines = kwin.reports(4 if hostile else 2)
    assert [line.split()[-1] for line in lines if line.startswith("kwin ")] == ["ok", "ok"], lines
    # What came from anyone else, or to anywhere but the script's own path, was refused outright.
    first = [line.split()[-1] for line in lines if line.startswith("first ")]
    assert len(first) == (2 if hostile else 0) and "ok" not in first, lines
    assert h.proc.poll() is None


def test_outside_a_kde_session_the_owner_of_kwins_name_lists_no_windows(helper, wayland_desktop, kwin_standin):
    # Any client may take a free bus name: on GNOME the window is the one picked in its dialog.
    kwin = kwin_standin("none", WINDOWS)
    h = helper(env=helper_env(wayland_desktop, kwin, "GNOME"))
    assert windows(h) == [("A window chosen in the desktop's dialog", "")]
    assert kwin.reports(0) == []
