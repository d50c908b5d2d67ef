/*
 * Turns the X server's window tree and properties into the platform's lists of displays, windows
 * and applications. listContent starts from the window manager's client list, or from the root's
 * children when there is none, and goes through it front to back, asking the small helpers for
 * title, layer, frame and pid. Windows may close between two of these round trips, so a failed
 * query drops that window or leaves a field empty instead of failing the whole list. No state
 * outlives a call except the host name windowPid remembers.
 */
#include "content.h"

#include "platform/linux/display_ids.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

namespace quorvix::x11 {

std::vector<platform::Display> listDisplays(XConn& c) {
    std::vector<platform::Display> out;
    Display* d = c.dpy();
    int ev = 0, err = 0;
    if (XRRQueryExtension(d, &ev, &err)) {
        int n = 0;
        XRRMonitorInfo* mons = XRRGetMonitors(d, c.root(), True, &n);
        linuxdesk::DisplayIds ids;
        for (int i = 0; mons && i < n; ++i) {
            const XRRMonitorInfo& m = mons[i];
            if (m.width <= 0 || m.height <= 0) continue;
            std::string name;
            if (char* s = XGetAtomName(d, m.name)) {
                name = s;
                XFree(s);
            }
            platform::Display disp;
            disp.id = ids.assign(name, size_t(i));
            disp.width = m.width;
            disp.height = m.height;
            disp.frame = {double(m.x), double(m.y), double(m.width), double(m.height)};
            // The primary monitor plays the part of the main display: it comes first.
            if (m.primary) out.insert(out.begin(), disp);
            else out.push_back(disp);
        }
        if (mons) XRRFreeMonitors(mons);
    }
    // Reached without RandR, with a null or empty monitor list, and when every monitor was skipped
    // for having no size, so the result holds at least one display.
    if (out.empty()) {
        int s = DefaultScreen(d);
        platform::Display disp;
        disp.id = linuxdesk::displayIdForName("screen");
        disp.width = DisplayWidth(d, s);
        disp.height = DisplayHeight(d, s);
        disp.frame = {0, 0, double(disp.width), double(disp.height)};
        out.push_back(disp);
    }
    return out;
}

::Window topLevelOf(XConn& c, ::Window w) {
    ::Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    // Climbs one parent per round trip. For a client inside a frame, the first pass moves to the
    // frame; the second finds the root as its parent and returns the frame. The root itself has
    // parent 0 and comes back unchanged. A window still not at the top after 64 steps counts as
    // gone.
    for (int depth = 0; depth < 64; ++depth) {
        if (!XQueryTree(c.dpy(), w, &root, &parent, &kids, &n)) return 0;
        if (kids) XFree(kids);
        if (parent == root || parent == 0) return w;
        w = parent;
    }
    return 0;
}

namespace {

bool hasWmState(XConn& c, ::Window w) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // A read of length zero fetches no data: the type alone tells whether the property exists,
    // since it is None when it does not.
    bool ok = XGetWindowProperty(c.dpy(), w, c.atom("WM_STATE"), 0, 0, False, AnyPropertyType, &type, &format, &n,
                                 &after, &data) == Success &&
              type != None;
    if (data) XFree(data);
    return ok;
}

::Window findClientBelow(XConn& c, ::Window w, int depth) {
    // clientOf starts at depth 0, so windows down to nine levels below the top-level one are
    // tested.
    if (depth > 8) return 0;
    ::Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(c.dpy(), w, &root, &parent, &kids, &n)) return 0;
    ::Window found = 0;
    // The direct children are all tested before one is entered, so a client right below the frame
    // wins over one nested in an earlier sibling.
    for (unsigned i = 0; i < n && !found; ++i)
        if (hasWmState(c, kids[i])) found = kids[i];
    for (unsigned i = 0; i < n && !found; ++i) found = findClientBelow(c, kids[i], depth + 1);
    if (kids) XFree(kids);
    return found;
}

std::string localHostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::optional<std::string> windowTitle(XConn& c, ::Window w) {
    if (auto v = c.property8(w, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING")))
        return std::string(v->begin(), v->end());
    XTextProperty tp{};
    if (!XGetWMName(c.dpy(), w, &tp)) return std::nullopt;
    std::optional<std::string> out;
    char** list = nullptr;
    int count = 0;
    // A positive result counts characters that could not be converted; the text is still usable,
    // so it is accepted like Success. Negative results fall back to the raw bytes.
    if (tp.value && Xutf8TextPropertyToTextList(c.dpy(), &tp, &list, &count) >= Success && list) {
        out = count > 0 && list[0] ? std::string(list[0]) : std::string();
        XFreeStringList(list);
    } else if (tp.value) {
        out = std::string(reinterpret_cast<char*>(tp.value), tp.nitems);
    }
    if (tp.value) XFree(tp.value);
    return out;
}

std::optional<std::string> wmClassName(XConn& c, ::Window w) {
    XClassHint hint{};
    if (!XGetClassHint(c.dpy(), w, &hint)) return std::nullopt;
    std::optional<std::string> out;
    if (hint.res_class && *hint.res_class) out = hint.res_class;
    else if (hint.res_name && *hint.res_name) out = hint.res_name;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
}

std::string processName(int32_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// Layers in the spirit of the window levels of other desktops: 0 only for normal windows.
int64_t layerFor(XConn& c, ::Window w, bool overrideRedirect) {
    if (overrideRedirect) return 101;  // menus, tooltips, drag icons
    auto types = c.property32(w, c.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
    if (!types) return 0;
    struct Known {
        const char* name;
        int64_t layer;
    };
    // The -1000 of desktop windows is also what listContent compares with to leave them out, so
    // the two have to change together. A list of DOCK then NORMAL gives 20; an unknown type
    // followed by DIALOG gives 0.
    static const Known known[] = {
        {"_NET_WM_WINDOW_TYPE_NORMAL", 0},          {"_NET_WM_WINDOW_TYPE_DIALOG", 0},
        {"_NET_WM_WINDOW_TYPE_DESKTOP", -1000},     {"_NET_WM_WINDOW_TYPE_DOCK", 20},
        {"_NET_WM_WINDOW_TYPE_TOOLBAR", 3},         {"_NET_WM_WINDOW_TYPE_MENU", 24},
        {"_NET_WM_WINDOW_TYPE_UTILITY", 3},         {"_NET_WM_WINDOW_TYPE_SPLASH", 3},
        {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", 101}, {"_NET_WM_WINDOW_TYPE_POPUP_MENU", 101},
        {"_NET_WM_WINDOW_TYPE_TOOLTIP", 101},       {"_NET_WM_WINDOW_TYPE_NOTIFICATION", 25},
        {"_NET_WM_WINDOW_TYPE_COMBO", 101},         {"_NET_WM_WINDOW_TYPE_DND", 101},
    };
    // The first type this desktop knows wins, as the window type hint prescribes.
    for (unsigned long t : *types)
        for (const Known& k : known)
            if (t == c.atom(k.name)) return k.layer;
    return 0;
}

bool isHidden(XConn& c, ::Window w) {
    auto states = c.property32(w, c.atom("_NET_WM_STATE"), XA_ATOM);
    if (!states) return false;
    Atom hidden = c.atom("_NET_WM_STATE_HIDDEN");
    return std::find(states->begin(), states->end(), hidden) != states->end();
}

}  // namespace

::Window clientOf(XConn& c, ::Window toplevel) {
    if (hasWmState(c, toplevel)) return toplevel;
    ::Window w = findClientBelow(c, toplevel, 0);
    return w ? w : toplevel;
}

std::optional<int32_t> windowPid(XConn& c, ::Window w) {
    auto pid = c.property32(w, c.atom("_NET_WM_PID"), XA_CARDINAL);
    if (!pid || pid->empty()) return std::nullopt;
    unsigned long v = (*pid)[0];
    if (v == 0 || v > 0x7fffffffUL) return std::nullopt;
    // A pid is only meaningful on the machine the client runs on.
    static const std::string host = localHostName();
    XTextProperty tp{};
    if (XGetWMClientMachine(c.dpy(), w, &tp)) {
        std::string machine(reinterpret_cast<char*>(tp.value), tp.nitems);
        if (tp.value) XFree(tp.value);
        // Only a known mismatch discards the pid. On a host named desk, a client from lab gives
        // none, while localhost or an empty name keeps it.
        if (!machine.empty() && !host.empty() && machine != host && machine != "localhost") return std::nullopt;
    }
    return int32_t(v);
}

std::optional<platform::Rect> rootGeometry(XConn& c, ::Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(c.dpy(), w, &a)) return std::nullopt;
    int x = 0, y = 0;
    ::Window child = 0;
    // The attributes give a position relative to the parent, which may be a frame, so the window's
    // own corner is translated to the root instead. Borders are left out of both origin and size.
    if (!XTranslateCoordinates(c.dpy(), w, c.root(), 0, 0, &x, &y, &child)) return std::nullopt;
    return platform::Rect{double(x), double(y), double(a.width), double(a.height)};
}

platform::ShareableContent listContent(XConn& c, bool excludeDesktopWindows, bool onScreenOnly) {
    platform::ShareableContent content;
    content.displays = listDisplays(c);

    // Client windows bottom to top: the window manager's list when there is one, else the
    // root's children (no window manager, as under a bare X server).
    std::vector<::Window> stack;
    // Set by finding a list, not by its length: an empty list from the window manager means no
    // windows, and the root's children are then not used.
    bool managed = false;
    for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
        if (auto v = c.property32(c.root(), c.atom(name), XA_WINDOW)) {
            stack.assign(v->begin(), v->end());
            managed = true;
            break;
        }
    }
    if (!managed) {
        ::Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        if (XQueryTree(c.dpy(), c.root(), &root, &parent, &kids, &n)) {
            for (unsigned i = 0; i < n; ++i) stack.push_back(clientOf(c, kids[i]));
            if (kids) XFree(kids);
        }
    }

    std::map<int32_t, std::string> appNames;
    std::vector<int32_t> appOrder;
    // Front to back, like the window lists of other desktops.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        ::Window w = *it;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(c.dpy(), w, &a) || a.c_class == InputOnly) continue;
        ::Window top = topLevelOf(c, w);
        XWindowAttributes ta{};
        if (!top || !XGetWindowAttributes(c.dpy(), top, &ta)) continue;
        // The client and its top-level window both have to be mapped, and the hidden state must be
        // absent. Without onScreenOnly, a window failing this is still listed, with onScreen
        // false.
        bool viewable = a.map_state == IsViewable && ta.map_state == IsViewable && !isHidden(c, w);
        if (onScreenOnly && !viewable) continue;
        int64_t layer = layerFor(c, w, a.override_redirect || ta.override_redirect);
        if (excludeDesktopWindows && layer == -1000) continue;
        auto frame = rootGeometry(c, w);
        if (!frame) continue;

        platform::Window win;
        win.id = uint32_t(w);
        win.frame = *frame;
        win.layer = layer;
        win.title = windowTitle(c, w);
        win.onScreen = viewable;
        if (auto pid = windowPid(c, w)) {
            auto found = appNames.find(*pid);
            if (found == appNames.end()) {
                // The first window listed for a pid names the application and later ones reuse
                // that name, so the windows of one process agree.
                std::string name = wmClassName(c, w).value_or(processName(*pid));
                found = appNames.emplace(*pid, name).first;
                appOrder.push_back(*pid);
            }
            win.owner = platform::Application{*pid, found->second};
        }
        content.windows.push_back(std::move(win));
    }
    // The map is sorted by pid, so the order is kept apart: windows front to back of pids 20, 10,
    // 20 give applications 20, 10.
    for (int32_t pid : appOrder) content.applications.push_back({pid, appNames[pid]});
    return content;
}

}  // namespace quorvix::x11
