// Process-wide settings, created once at start-up and never freed.
#ifndef QUORVIX_CAPTURE_GLOBALS_H
#define QUORVIX_CAPTURE_GLOBALS_H

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace quorvix {

using Json = nlohmann::json;

struct Globals {
    int protocolVersion = 1;
    Json capabilities = Json::object();
    std::string permissionHelp =
        "Screen Recording is off for Quorvix. Open System Settings \u203A Privacy & Security "
        "\u203A Screen & System Audio Recording, enable Quorvix and restart the app.";
    int32_t ownPid = 0;
    int32_t parentPid = 0;
    bool labDenyTcc = false;
    bool labSynthetic = false;
    int thumbnailMaxSide = 320;
    int thumbnailPageSize = 5;
    std::string syntheticSourceId = "lab:canvas";
    int64_t syntheticWidth = 640;
    int64_t syntheticHeight = 360;
    double toneHz = 18500.0;
    double toneAmplitude = 0.05;
    platform::Platform* platform = nullptr;
};

Globals& globals();

// The capability map of the ready event and source entries, from the platform's flags.
Json capabilitiesJson(const platform::Capabilities& caps);

}  // namespace quorvix

#endif
