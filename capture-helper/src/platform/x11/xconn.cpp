#include "xconn.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <atomic>
#include <mutex>
#include <set>
#include <cstdlib>
#include <string>
#include <vector>

namespace quorvix::x11 {
namespace {

thread_local int tlErrors = 0;
std::mutex deadLock;
std::set<Display*>& deadDisplays() {
    static auto* s = new std::set<Display*>;
    return *s;
}

int onXError(Display*, XErrorEvent*) {
    ++tlErrors;
    return 0;
}

int onIOError(Display*) { return 0; }

void onIOExit(Display* d, void*) {
    std::lock_guard<std::mutex> g(deadLock);
    deadDisplays().insert(d);
}

}  // namespace

void initXlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(onXError);
        XSetIOErrorHandler(onIOError);
    });
}

int takeXErrors() {
    int n = tlErrors;
    tlErrors = 0;
    return n;
}

// Connections are kept for reuse and never closed: libXext looks up its per-connection records
// through a cache it reads without a lock, so closing one connection while another thread makes
// an extension request can crash the process.
namespace {
std::mutex poolLock;
std::vector<Display*>& idleConnections() {
    static auto* v = new std::vector<Display*>;
    return *v;
}
}  // namespace

std::unique_ptr<XConn> XConn::open() {
    initXlib();
    {
        std::lock_guard<std::mutex> g(poolLock);
        auto& idle = idleConnections();
        const char* wanted = getenv("DISPLAY");
        for (auto it = idle.begin(); it != idle.end(); ++it) {
            // Only a connection to the display asked for now, still alive, is reused.
            if (wanted && std::string(DisplayString(*it)) != wanted) continue;
            Display* d = *it;
            idle.erase(it);
            auto c = std::unique_ptr<XConn>(new XConn(d));
            XSync(d, True);  // notices a server that went away (one with the same name may be back)
            takeXErrors();
            if (!c->dead()) return c;
            c.reset();
            break;
        }
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    XSetIOErrorExitHandler(d, onIOExit, nullptr);
    return std::unique_ptr<XConn>(new XConn(d));
}

XConn::~XConn() {
    // A dead connection's socket is gone; it is left alone.
    if (dead()) return;
    XSync(dpy_, True);  // drop events meant for the last user
    takeXErrors();
    if (dead()) return;
    std::lock_guard<std::mutex> g(poolLock);
    idleConnections().push_back(dpy_);
}

bool XConn::dead() const {
    std::lock_guard<std::mutex> g(deadLock);
    return deadDisplays().count(dpy_) != 0;
}

Atom XConn::atom(const char* name) { return XInternAtom(dpy_, name, False); }

namespace {
// A whole property of `format` bits per item, as Xlib hands it (32-bit items as longs).
template <typename Item>
std::optional<std::vector<Item>> read_property(Display* dpy, Window w, Atom prop, Atom type, int format) {
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, prop, 0, 1 << 20, False, type, &actualType, &actualFormat, &n, &after, &data) !=
            Success ||
        actualType == None || actualFormat != format) {
        if (data) XFree(data);
        return std::nullopt;
    }
    auto* items = reinterpret_cast<Item*>(data);
    std::vector<Item> out(items, items + n);
    XFree(data);
    return out;
}
}  // namespace

std::optional<std::vector<unsigned char>> XConn::property8(Window w, Atom prop, Atom type) {
    return read_property<unsigned char>(dpy_, w, prop, type, 8);
}

std::optional<std::vector<unsigned long>> XConn::property32(Window w, Atom prop, Atom type) {
    return read_property<unsigned long>(dpy_, w, prop, type, 32);
}

}  // namespace quorvix::x11
