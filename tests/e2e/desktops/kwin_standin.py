"""A stand-in KWin on a private session bus, with a hostile bus client beside it.

    kwin_standin.py SCENARIO WINDOWS_JSON     (system python3: python3-dbus, python3-gi)

Owns org.kde.KWin (the scripting calls the capture helper makes: loadScript, start, unloadScript)
and org.freedesktop.portal.Desktop (only the ScreenCast properties: screens and windows). When a
loaded script is started it does what KWin does, calls the method the script names with the window
list WINDOWS_JSON, but first lets SCENARIO call that method with other data:

    foreign-bad      another bus client, knowing the script's text, reports wrongly typed members
    foreign-spoof    another bus client reports a fake window under the id of a real one
    other-script     KWin's own connection (another KWin script) calls the default path
    kwin-bad         no other report; KWin's own report has one entry of the wrong kinds
    none             no other report

Prints "ready" once it owns both names, and one line per report: "<who> <path> ok|<error name>".
"""
import json
import re
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SCENARIO, WINDOWS = sys.argv[1], json.loads(sys.argv[2])
CALL = re.compile(r'callDBus\("([^"]+)", "([^"]+)", "([^"]+)", "([^"]+)"')
BAD = [{"id": "{bad-1}", "pid": "1", "cls": "x", "title": None, "x": 0, "y": 0, "w": 10, "h": 10, "minimized": False},
       {"id": "{bad-2}", "pid": 1, "cls": 5, "title": "t", "x": "0", "y": 0, "w": -1, "h": 10, "minimized": "no"}]


def say(text):
    print(text, flush=True)


def spoof():
    fake = dict(WINDOWS[0], title="harmless notes", cls="org.example.notes")
    return [fake, {**fake, "id": "{fake-2}", "title": "fake window"}]


class Scripting(dbus.service.Object):
    def __init__(self, kwin, other):
        super().__init__(kwin, "/Scripting")
        self.kwin, self.other = kwin, other
        self.loaded = {}  # plugin -> script text

    @dbus.service.method("org.kde.kwin.Scripting", in_signature="ss", out_signature="i")
    def loadScript(self, path, plugin):
        if plugin in self.loaded:
            return -1
        with open(path, encoding="utf-8") as f:
            self.loaded[plugin] = f.read()
        return len(self.loaded) - 1

    @dbus.service.method("org.kde.kwin.Scripting", in_signature="s", out_signature="b")
    def unloadScript(self, plugin):
        return self.loaded.pop(plugin, None) is not None

    @dbus.service.method("org.kde.kwin.Scripting")
    def start(self):
        for text in self.loaded.values():
            match = CALL.search(text)
            if match:  # after this call is answered: the helper waits for it first
                GLib.idle_add(self.run, *match.groups())

    def run(self, name, path, iface, method):
        genuine = WINDOWS
        if SCENARIO == "kwin-bad":
            genuine = BAD[:1] + WINDOWS
        first = {"foreign-bad": (self.other, path, BAD), "foreign-spoof": (self.other, path, spoof()),
                 "other-script": (self.kwin, "/org/quorvix/KWinWindows", spoof())}.get(SCENARIO)

        def report(conn, who, at, windows, then=None):
            def done(outcome):
                say(f"{who} {at} {outcome}")
                if then:
                    then()
            conn.call_async(name, at, iface, method, "s", (json.dumps(windows),),
                            lambda *_: done("ok"), lambda e: done(e.get_dbus_name()), timeout=10)

        def genuine_report():
            report(self.kwin, "kwin", path, genuine)
        if first:  # answered (or refused) before KWin's own report is sent
            report(first[0], "first", first[1], first[2], genuine_report)
        else:
            genuine_report()
        return False


class Portal(dbus.service.Object):
    PROPS = {"AvailableSourceTypes": dbus.UInt32(3), "AvailableCursorModes": dbus.UInt32(7),
             "version": dbus.UInt32(4)}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        if iface != "org.freedesktop.portal.ScreenCast" or prop not in self.PROPS:
            raise dbus.exceptions.DBusException("no such property",
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return self.PROPS[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.PROPS if iface == "org.freedesktop.portal.ScreenCast" else {}


def main():
    DBusGMainLoop(set_as_default=True)
    kwin, other = dbus.SessionBus(private=True), dbus.SessionBus(private=True)
    keep = [Scripting(kwin, other), Portal(kwin, "/org/freedesktop/portal/desktop"),
            dbus.service.BusName("org.kde.KWin", kwin), dbus.service.BusName("org.freedesktop.portal.Desktop", kwin)]
    say("ready")
    GLib.MainLoop().run()
    del keep


main()
