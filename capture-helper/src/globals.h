// Process-wide run-time state, set once at start-up from the platform and the command line, and
// never freed. Fixed figures are in bounds.h.
#ifndef QUORVIX_CAPTURE_GLOBALS_H
#define QUORVIX_CAPTURE_GLOBALS_H

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "bounds.h"
#include "platform/platform.h"

namespace quorvix {

using Json = nlohmann::json;

struct Globals {
    Json capabilities = Json::object();
    std::string permissionHelp =
        "Screen Recording is off for Quorvix. Open System Settings \u203A Privacy & Security "
        "\u203A Screen & System Audio Recording, enable Quorvix and restart the app.";
    int32_t ownPid = 0;
    int32_t parentPid = 0;
    bool labDenyTcc = false;
    bool labSynthetic = false;
    int64_t syntheticWidth = kLabCanvasWidth;
    int64_t syntheticHeight = kLabCanvasHeight;
    platform::Platform* platform = nullptr;
};

Globals& globals();

// The capability map of the ready event and source entries, from the platform's flags.
Json capabilitiesJson(const platform::Capabilities& caps);

}  // namespace quorvix

#endif
