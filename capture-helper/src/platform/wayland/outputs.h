// The outputs (monitors) of a Wayland session, as wl_output and xdg-output describe them.
#ifndef QUORVIX_WAYLAND_OUTPUTS_H
#define QUORVIX_WAYLAND_OUTPUTS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvix::wayland {

struct Monitor {
    std::string name;      // the connector name ("HEADLESS-1", "DP-2"), stable across sessions
    int32_t x = 0, y = 0;  // logical position and size (what the user's layout shows)
    int32_t width = 0, height = 0;
    int32_t pixelWidth = 0, pixelHeight = 0;  // current mode
};

// The outputs of the display named by WAYLAND_DISPLAY, in the compositor's order; none with
// `error` set when the display cannot be reached.
std::optional<std::vector<Monitor>> listOutputs(std::string& error);

}  // namespace quorvix::wayland

#endif
