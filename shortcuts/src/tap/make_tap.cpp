#include <cstdlib>
#include <string_view>

#include "tap/key_tap.h"
#include "tap/sim/sim_tap.h"

namespace shortcuts::tap {

namespace {

// Permission script of the sim tap, from QUORVIX_SIM_PERMISSION:
//   "granted" (default): allowed from the start; "denied": never allowed;
//   "prompt": allowed once the user has been asked.
std::unique_ptr<KeyTap> makeSimTap() {
    auto sim = std::make_unique<SimTap>();
    const char* p = std::getenv("QUORVIX_SIM_PERMISSION");
    std::string_view permission = p ? p : "granted";
    if (permission == "denied") {
        sim->allowPreflight = sim->allowRequest = sim->allowCreate = false;
    } else if (permission == "prompt") {
        sim->allowPreflight = false;
        sim->allowCreate = false;
        sim->allowRequest = true;
    }
    return sim;
}

}  // namespace

std::unique_ptr<KeyTap> makeTap() {
    const char* env = std::getenv("QUORVIX_SHORTCUTS_TAP");
    std::string_view name = env ? env : "";
    if (name == "sim") return makeSimTap();
    // Under Wayland the X11 tap would see keys only while an Xwayland window has focus.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (name == "portal" || (name.empty() && wayland && *wayland)) {
        if (auto portal = makePortalTap()) return portal;
    }
    if (name == "wayland" || name == "portal" || (name.empty() && wayland && *wayland)) return makeWaylandTap();
    return makeX11Tap();
}

}  // namespace shortcuts::tap
