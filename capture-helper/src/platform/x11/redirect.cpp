/*
 * Keeps a covered window readable by having the X server draw it off screen, and tells when that
 * copy is whole. begin() either finds the window redirected already or redirects it and starts a
 * damage watch. handle() then adds up the reported rectangles until they fill the window, fed by
 * the caller's event loop or by await(). The destructor undoes only what begin() set up. X errors
 * arrive asynchronously, so requests are followed by XSync before takeXErrors() is asked about
 * them.
 */
#include "redirect.h"

#include <X11/extensions/Xcomposite.h>
#include <poll.h>

namespace quorvix::x11 {

bool isRedirected(XConn& c, ::Window w) {
    int ev = 0, err = 0;
    if (!XCompositeQueryExtension(c.dpy(), &ev, &err)) return false;
    // Drops errors left by earlier requests, so that the check below speaks of the naming alone.
    takeXErrors();
    // Only a redirected window has an off-screen pixmap to name.
    Pixmap pm = XCompositeNameWindowPixmap(c.dpy(), w);
    XSync(c.dpy(), False);
    if (takeXErrors()) return false;
    // The name is a reference that keeps the pixmap alive on the server, so it is given back.
    XFreePixmap(c.dpy(), pm);
    return true;
}

bool fullyVisible(XConn& c, ::Window top) {
    Display* d = c.dpy();
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, top, &a) || a.map_state != IsViewable) return false;
    // Positions are the border's outer corner and ends are exclusive: x 10, width 100 and border 1
    // end at 112. A sibling starting at 112 only touches.
    int x0 = a.x, y0 = a.y, x1 = a.x + a.width + 2 * a.border_width, y1 = a.y + a.height + 2 * a.border_width;
    XWindowAttributes ra{};
    if (!XGetWindowAttributes(d, c.root(), &ra)) return false;
    if (x0 < 0 || y0 < 0 || x1 > ra.width || y1 > ra.height) return false;
    ::Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, c.root(), &root, &parent, &kids, &n)) return false;
    bool above = false, covered = false;
    for (unsigned i = 0; i < n && !covered; ++i) {  // bottom to top
        if (kids[i] == top) {
            above = true;
            continue;
        }
        if (!above) continue;
        XWindowAttributes s{};
        if (!XGetWindowAttributes(d, kids[i], &s) || s.map_state != IsViewable || s.c_class == InputOnly) continue;
        int sx1 = s.x + s.width + 2 * s.border_width, sy1 = s.y + s.height + 2 * s.border_width;
        covered = s.x < x1 && sx1 > x0 && s.y < y1 && sy1 > y0;
    }
    if (kids) XFree(kids);
    // A window that is not a child of the root is never met in the loop and yields false.
    return above && !covered;
}

std::unique_ptr<WindowRedirect> WindowRedirect::begin(XConn& c, ::Window top) {
    Display* d = c.dpy();
    int ev = 0, err = 0, major = 0, minor = 2;
    if (!XCompositeQueryExtension(d, &ev, &err) || !XCompositeQueryVersion(d, &major, &minor) ||
        (major == 0 && minor < 2))
        return nullptr;
    int damageEvent = 0;
    if (!XDamageQueryExtension(d, &damageEvent, &err)) return nullptr;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, top, &a)) return nullptr;
    auto r = std::unique_ptr<WindowRedirect>(new WindowRedirect(c, top));
    r->since_ = std::chrono::steady_clock::now();
    // redirected_ and damage_ stay unset on this path, so the destructor leaves the other client's
    // redirection alone and lost() can watch it.
    if (isRedirected(c, top)) {
        r->ready_ = true;  // kept by someone else: complete and up to date
        return r;
    }
    r->damageEvent_ = damageEvent;
    r->width_ = a.width;
    r->height_ = a.height;
    r->drawn_ = XCreateRegion();
    takeXErrors();
    // Damage first, so that nothing drawn right after the redirection is missed.
    r->damage_ = XDamageCreate(d, top, XDamageReportRawRectangles);
    XCompositeRedirectWindow(d, top, CompositeRedirectAutomatic);
    XSync(d, False);
    // Either request may have failed, so both are undone and the errors of the undoing are
    // dropped.
    if (takeXErrors()) {
        XDamageDestroy(d, r->damage_);
        XCompositeUnredirectWindow(d, top, CompositeRedirectAutomatic);
        XSync(d, False);
        takeXErrors();
        r->damage_ = 0;
        return nullptr;
    }
    r->redirected_ = true;
    return r;
}

WindowRedirect::~WindowRedirect() {
    if (redirected_ && !c_.dead()) {
        Display* d = c_.dpy();
        // A window destroyed meanwhile took its redirection and damage with it: errors only.
        if (damage_) XDamageDestroy(d, damage_);
        XCompositeUnredirectWindow(d, top_, CompositeRedirectAutomatic);
        XSync(d, False);
        takeXErrors();
    }
    // The region is client memory, freed even when the connection is dead.
    if (drawn_) XDestroyRegion(drawn_);
}

bool WindowRedirect::lost() const { return !redirected_ && !c_.dead() && !isRedirected(c_, top_); }

bool WindowRedirect::handle(const XEvent& ev) {
    if (!damage_ || ev.type != damageEvent_ + XDamageNotify) return false;
    const auto& de = reinterpret_cast<const XDamageNotifyEvent&>(ev);
    if (de.damage != damage_) return false;
    if (!ready_) {
        // The server reports what it copied of the visible parts; the client's repaint of the
        // covered parts completes the picture.
        XRectangle r{de.area.x, de.area.y, de.area.width, de.area.height};
        XUnionRectWithRegion(&r, drawn_, drawn_);
        // For a 100x50 window, a report of (0, 0, 100, 25) covers it only in part; adding (0, 25,
        // 100, 25) makes it RectangleIn.
        ready_ = XRectInRegion(drawn_, 0, 0, unsigned(width_), unsigned(height_)) == RectangleIn;
        if (ready_) {
            // Every drawing is reported one by one: no longer needed once the picture is whole.
            XDamageDestroy(c_.dpy(), damage_);
            damage_ = 0;
        }
    }
    return true;
}

bool WindowRedirect::await(std::chrono::milliseconds timeout) {
    Display* d = c_.dpy();
    // The deadline runs from begin(), not from this call: 200 ms after begin(), a timeout of 250
    // ms leaves 50.
    auto end = since_ + timeout;
    while (!ready_ && !c_.dead()) {
        // Events already in Xlib's queue do not make the socket readable, so the queue is emptied
        // before poll().
        while (!ready_ && XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            handle(ev);
        }
        if (ready_) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        poll(&fd, 1, int(left.count()));
    }
    return ready_;
}

}  // namespace quorvix::x11
