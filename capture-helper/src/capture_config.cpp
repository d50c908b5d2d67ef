/*
 * Turns a source id into what the platform should capture, and that choice into how the stream is
 * delivered. filter() looks the id up in a content listing and has the platform complete the
 * filter; configuration() then takes the pixel size from that filter, so filter() comes first. A
 * publish target, when given, decides size, pixel format and frame rate. Requests that cannot be
 * met are thrown as HelperError.
 */
#include "capture_config.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "catalogue.h"
#include "errors.h"
#include "bounds.h"

namespace quorvix {

platform::ContentFilter filter(const HelperOptions& options, const std::string& sourceId,
                               const platform::ShareableContent& content) {
    // Every refusal here gives the same message, whether the id is malformed or simply not listed.
    auto unknown = [&] { return HelperError::notFound("unknown capture source: " + sourceId); };
    auto parts = splitSourceId(sourceId);
    if (!parts) throw unknown();
    auto number = parseU32(parts->number);
    if (!number) throw unknown();

    // Applications belonging to the helper or its parent process, left out of the picture when a
    // whole display is captured.
    std::vector<platform::Application> excluded;
    for (const auto& app : content.applications) {
        if (isOwn(options, app)) excluded.push_back(app);
    }

    platform::ContentFilter request;
    if (parts->kind == "display") {
        const platform::Display* display = nullptr;
        for (const auto& d : content.displays) {
            if (d.id == *number) {
                display = &d;
                break;
            }
        }
        if (!display) throw unknown();
        request.kind = platform::ContentFilter::Kind::DisplayExcludingApplications;
        request.display = *display;
        request.applications = excluded;
    } else if (parts->kind == "window") {
        // Searches the filtered list, not the raw one, so a window the picker would not offer
        // (untitled, too small, the helper's own) cannot be captured by guessing its id.
        auto windows = sourceWindows(options, content);
        const platform::Window* window = nullptr;
        for (const auto& w : windows) {
            if (w.id == *number) {
                window = &w;
                break;
            }
        }
        if (!window) throw unknown();
        request.kind = platform::ContentFilter::Kind::DesktopIndependentWindow;
        request.window = *window;
    } else if (parts->kind == "app") {
        // Process ids are signed 32-bit. 2147483648 parses as a U32 but would turn negative in the
        // cast below, so it is refused first.
        if (*number > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) throw unknown();
        auto pid = static_cast<int32_t>(*number);
        auto apps = sourceApps(options, content);
        const platform::Application* app = nullptr;
        for (const auto& a : apps) {
            if (a.pid == pid) {
                app = &a;
                break;
            }
        }
        // An application is captured as a display showing only that application, so at least one
        // display must exist; the first listed one is used.
        if (!app || content.displays.empty()) throw unknown();
        request.kind = platform::ContentFilter::Kind::DisplayIncludingApplications;
        request.display = content.displays.front();
        request.applications = {*app};
    } else {
        throw unknown();
    }
    return options.platform->makeFilter(std::move(request));
}

// Points times scale, fraction dropped: 800 by 600 points at scale 2 give 1600 by 1200 pixels.
std::pair<int64_t, int64_t> pixelSize(const platform::ContentFilter& f) {
    auto side = [&](double points) -> int64_t {
        double v = points * f.pointPixelScale;
        if (!(v >= 2.0)) return 2;  // also NaN
        // Casting a double beyond the int64 range is undefined, so huge sizes are capped before
        // the cast.
        if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
        return static_cast<int64_t>(v);
    };
    return {side(f.contentRect.width), side(f.contentRect.height)};
}

platform::StreamConfiguration configuration(const std::string& audioMode, const platform::ContentFilter& f,
                                            bool excludeOwnAudio, const std::optional<Publish>& publish) {
    platform::StreamConfiguration config;
    auto [pw, ph] = pixelSize(f);
    int64_t fps = platform::kDefaultFrameRate;
    if (publish) {
        auto [w, h] = publish->fit(pw, ph);
        config.width = w;
        config.height = h;
        config.pixelFormat = platform::kPixelFormatNV12VideoRange;
        // The rate becomes the int32 denominator of the frame interval, so it is held between 1
        // and the int32 maximum: a request for 0 runs at 1/1, one frame a second.
        fps = std::max(publish->fps, kMinFrameRate);
        if (fps > std::numeric_limits<int32_t>::max()) fps = std::numeric_limits<int32_t>::max();
    } else {
        config.width = pw;
        config.height = ph;
    }
    config.minimumFrameInterval = {1, static_cast<int32_t>(fps)};
    config.queueDepth = kStreamQueueDepth;
    config.showsCursor = true;
    // Left without a value on purpose of the branches below: each one either sets it or throws.
    bool capturesAudio;
    if (audioMode == "none") {
        capturesAudio = false;
    } else if (audioMode == "system-mix" || audioMode == "application") {
        capturesAudio = true;
    } else {
        throw HelperError::badRequest("microphone audio is published by the app, not the helper: " + audioMode);
    }
    config.capturesAudio = capturesAudio;
    config.sampleRate = audio::kSampleRate;
    config.channelCount = audio::kChannels;
    config.excludesCurrentProcessAudio = excludeOwnAudio;
    return config;
}

}  // namespace quorvix
