// Windows of a sway session, from the compositor's own IPC (the tree that `swaymsg -t get_tree`
// prints). Wayland itself gives ordinary clients no window list; sway is the desktop here that
// tells, so other compositors list no windows.
#ifndef QUORVIX_WAYLAND_SWAY_H
#define QUORVIX_WAYLAND_SWAY_H

#include "platform/platform.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvix::wayland {

struct SwayWindow {
    uint32_t id = 0;    // the container id, stable while the window lives
    std::string appId;  // Wayland app id, or the X11 class of an Xwayland window
    int32_t pid = 0;
    std::string title;
    platform::Rect rect;  // logical, on the whole layout
    bool visible = false;
};

// The windows of the tree (JSON text of GET_TREE), in tree order.
std::vector<SwayWindow> parseSwayTree(std::string_view json);

// The windows of the sway session named by SWAYSOCK; none when there is no sway to ask.
std::optional<std::vector<SwayWindow>> swayWindows();

}  // namespace quorvix::wayland

#endif
