// Listing displays, windows and applications of an X11 desktop.
#ifndef QUORVIX_X11_CONTENT_H
#define QUORVIX_X11_CONTENT_H

#include "platform/platform.h"
#include "xconn.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvix::x11 {

// RandR monitors, primary first; the whole screen when RandR gives none.
std::vector<platform::Display> listDisplays(XConn& c);

platform::ShareableContent listContent(XConn& c, bool excludeDesktopWindows, bool onScreenOnly);

// The child of the root that contains `w` (w itself when it is one); 0 when w is gone.
::Window topLevelOf(XConn& c, ::Window w);

// The process owning a window (by _NET_WM_PID, local clients only), when known.
std::optional<int32_t> windowPid(XConn& c, ::Window w);

// The client window (the one with WM_STATE) inside a top-level frame; the frame itself otherwise.
::Window clientOf(XConn& c, ::Window toplevel);

// Window geometry on the root, in pixels; none when the window is gone.
std::optional<platform::Rect> rootGeometry(XConn& c, ::Window w);

}  // namespace quorvix::x11

#endif
