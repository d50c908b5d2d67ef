#include "platform/select.h"

#include "platform/sim/sim_platform.h"

namespace quorvix {

SelectedPlatform selectPlatform(const char* setting) {
    std::string value = setting ? setting : "";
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
