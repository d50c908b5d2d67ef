// Reading a window's own contents while it is covered, at no cost to the rest of the desktop:
// only the window read is redirected off screen, only while it is read, and only when nothing
// (a compositing manager, another reader) keeps its contents already.
#ifndef QUORVIX_X11_REDIRECT_H
#define QUORVIX_X11_REDIRECT_H

#include "xconn.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <chrono>
#include <memory>

namespace quorvix::x11 {

// True when the window's contents are kept off screen already (by a compositing manager or any
// other client that redirected it).
bool isRedirected(XConn& c, ::Window w);

// True when every pixel of the top-level window `top` shows on the screen: viewable, inside the
// root, and not overlapped by a viewable sibling above it.
bool fullyVisible(XConn& c, ::Window top);

// How long a just-redirected window is given to repaint its covered parts before it is read.
inline constexpr std::chrono::milliseconds kRepaintWait{250};

// One top-level window kept off screen for as long as this object lives. A window that has just
// been redirected holds only what was visible of it; the parts that were covered arrive when its
// client repaints them. `ready()` tells when every pixel has been drawn since.
class WindowRedirect {
public:
    // Redirects `top` unless its contents are kept already; none without Composite or Damage,
    // or when the window is gone.
    static std::unique_ptr<WindowRedirect> begin(XConn& c, ::Window top);
    ~WindowRedirect();
    WindowRedirect(const WindowRedirect&) = delete;
    WindowRedirect& operator=(const WindowRedirect&) = delete;

    ::Window window() const { return top_; }
    bool ready() const { return ready_; }
    // True when the window was kept by another client (a compositing manager) that has let it go
    // since: its covered parts are no longer kept, and it has to be redirected anew.
    bool lost() const;
    // Takes a damage event of this connection; true when it was this window's.
    bool handle(const XEvent& ev);
    // Reads this connection's events until ready or until `timeout` has passed; events that are
    // not this window's damage are dropped.
    bool await(std::chrono::milliseconds timeout);
    // The time since the redirection began.
    std::chrono::steady_clock::duration age() const { return std::chrono::steady_clock::now() - since_; }

private:
    WindowRedirect(XConn& c, ::Window top) : c_(c), top_(top) {}
    XConn& c_;
    ::Window top_;
    bool redirected_ = false;  // by us; false when it was kept already
    bool ready_ = false;
    Damage damage_ = 0;
    int damageEvent_ = 0;
    Region drawn_ = nullptr;
    int width_ = 0, height_ = 0;
    std::chrono::steady_clock::time_point since_;
};

}  // namespace quorvix::x11

#endif
