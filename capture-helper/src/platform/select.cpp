#include "platform/select.h"

#include "platform/sim/sim_platform.h"

#include <cstdlib>

#ifdef QUORVIX_CAPTURE_WAYLAND
#include "platform/wayland/wayland_platform.h"
#endif

namespace quorvix {

SelectedPlatform selectPlatform(const char* setting) {
    std::string value = setting ? setting : "";
#ifdef QUORVIX_CAPTURE_WAYLAND
    // A Wayland session gets the wayland backend: the x11 one would see only Xwayland's windows
    // and black screens there. "x11" or "wayland" forces one.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (value == "wayland" || ((value.empty() || value == "native") && wayland && *wayland))
        return {platform::makeWaylandPlatform(), {}};
    if (value == "x11") return {platform::makeNativePlatform(), {}};
#endif
    if (value.empty() || value == "native") return {platform::makeNativePlatform(), {}};
    if (value.rfind("sim:", 0) == 0) {
        std::string error;
        auto sim = sim::makeSimPlatform(value.substr(4), error);
        if (!sim) return {nullptr, "cannot load sim scene: " + error};
        return {std::move(sim), {}};
    }
    return {nullptr, "unknown platform backend in QUORVIX_PLATFORM: " + value};
}

}  // namespace quorvix
