// Reading pixels from the X server: shared-memory images of the root or of a window's
// off-screen pixmap, and cursor blending.
#ifndef QUORVIX_X11_GRAB_H
#define QUORVIX_X11_GRAB_H

#include "platform/linux/frames.h"
#include "platform/platform.h"
#include "xconn.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvix::x11 {

using linuxdesk::BgrxView;

// Reads rectangles of drawables, through shared memory where the server offers it.
class Grabber {
public:
    explicit Grabber(XConn& c);
    ~Grabber();
    Grabber(const Grabber&) = delete;
    Grabber& operator=(const Grabber&) = delete;

    // Rectangle (x, y, w, h) of `drawable` (depth `depth`); the view stays valid until the next
    // grab. None when the server refuses (drawable gone, unmapped window, area outside it).
    std::optional<BgrxView> grab(Drawable drawable, int depth, int x, int y, int w, int h);

private:
    void release();
    XConn& c_;
    bool useShm_ = false;
    XShmSegmentInfo shm_{};
    XImage* image_ = nullptr;
    bool shmImage_ = false;
};

// Reads a window's client area. A window whose top-level window is redirected is read from its
// off-screen contents; otherwise the screen shows through where the window is covered. A window
// reaching past the screen's edge is read whole from those contents (none when nothing keeps
// them).
std::optional<BgrxView> grabWindow(XConn& c, Grabber& g, ::Window client);

// Why the screen's pixels cannot be read as 32-bit BGRX; empty when they can.
std::string unsupportedScreenFormat(XConn& c);

// The area (x, y, w, h) of `window` and what shows inside it, scaled on the server to tw x th
// (Render, smoothed), as an opaque BGRA image. None without Render or when the window is gone.
std::optional<platform::Image> readScaled(XConn& c, ::Window window, int x, int y, int w, int h, int tw, int th);

// Blends the current cursor image over `view`, whose top-left pixel sits at (originX, originY)
// on the root.
void drawCursor(XConn& c, BgrxView view, int originX, int originY);

}  // namespace quorvix::x11

#endif
