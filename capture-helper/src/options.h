// What the helper runs with, fixed at start-up from the platform, the command line and the
// environment (main.cpp), and handed to the session. Fixed figures are in bounds.h.
#ifndef QUORVIX_CAPTURE_OPTIONS_H
#define QUORVIX_CAPTURE_OPTIONS_H

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "bounds.h"
#include "platform/platform.h"
#include "still_refresh.h"

namespace quorvix {

using Json = nlohmann::json;

struct HelperOptions {
    platform::Platform* platform = nullptr;
    Json capabilities = Json::object();
    std::string permissionHelp =
        "Screen Recording is off for Quorvix. Open System Settings \u203A Privacy & Security "
        "\u203A Screen & System Audio Recording, enable Quorvix and restart the app.";
    // Applications with these ids are never offered: the helper itself and the host app.
    int32_t ownPid = 0;
    int32_t parentPid = 0;
    bool labDenyTcc = false;
    bool labSynthetic = false;
    int64_t syntheticWidth = kLabCanvasWidth;
    int64_t syntheticHeight = kLabCanvasHeight;
    // How long a share with sound holds each picture.
    uint32_t pictureHoldForSoundMs = kPictureHoldForSoundMs;
    StillRefresh::Plan stillRefresh = StillRefresh::planFor(nullptr);
};

// The capability map of the ready event and source entries, from the platform's flags.
Json capabilitiesJson(const platform::Capabilities& caps);

}  // namespace quorvix

#endif
