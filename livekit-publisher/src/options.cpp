#include "options.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace lkpub {

std::optional<std::string> size_error(uint32_t width, uint32_t height) {
    if (width >= kMinSide && height >= kMinSide) return std::nullopt;
    return "invalid video size " + std::to_string(width) + "x" + std::to_string(height) +
           ": each side must be at least " + std::to_string(kMinSide) + " pixels";
}

Capped cap_request(uint32_t width, uint32_t height, uint32_t fps, uint32_t max_bitrate_kbps) {
    return {std::min(width, kMaxWidth), std::min(height, kMaxHeight), fps, std::min(max_bitrate_kbps, kMaxBitrateKbps)};
}

Degradation degradation_from(const char* value) {
    if (value && std::strcmp(value, "maintain-framerate") == 0) return Degradation::MaintainFramerate;
    if (value && std::strcmp(value, "balanced") == 0) return Degradation::Balanced;
    return Degradation::MaintainResolution;
}

bool screencast_from(const char* value) { return !(value && std::strcmp(value, "0") == 0); }

bool switch_on(const char* value) { return value && std::strcmp(value, "1") == 0; }

const EnvSettings& env_settings() {
    static const EnvSettings settings{screencast_from(std::getenv("Z445_SCREENCAST")),
                                      degradation_from(std::getenv("Z445_DEGRADATION")),
                                      screencast_from(std::getenv("Z445_SIMULCAST")),
                                      screencast_from(std::getenv("Z445_OWN_ENCODER")),
                                      switch_on(std::getenv("Z445_TRACE")),
                                      switch_on(std::getenv("QUORVIX_CAPTURE_TIMING")),
                                      switch_on(std::getenv("Z445_RATE_TRACE"))};
    return settings;
}

VideoOptions video_options(uint32_t w, uint32_t h, uint32_t f, uint32_t k, Degradation degradation) {
    VideoOptions o;
    LkVideoLayerConfig low{std::min(w, kLowMaxWidth), std::min(h, kLowMaxHeight), f, std::min(k, kLowMaxBitrateKbps)};
    o.layers.push_back(low);
    if (w > kLowMaxWidth || h > kLowMaxHeight) {
        o.layers.push_back({std::min(w, kMaxWidth), std::min(h, kMaxHeight), f, std::min(k, kMaxBitrateKbps)});
        o.simulcast = true;
        o.low_preset = low;
    }
    o.max_bitrate_bps = uint64_t(o.layers.back().max_bitrate_kbps) * 1000;
    o.max_framerate = f;
    o.degradation = degradation;
    return o;
}

VideoOptions engine_safe(VideoOptions o, bool simulcast) {
    if (o.simulcast && (o.max_framerate < kMinSimulcastFps || !simulcast)) {
        // Publish the top layer alone rather than let the engine divide by zero.
        o.layers.erase(o.layers.begin());
        o.simulcast = false;
        o.low_preset.reset();
    }
    return o;
}

VideoOptions publish_options(uint32_t w, uint32_t h, uint32_t f, uint32_t k, LayerRequest layers,
                             const EnvSettings& env) {
    VideoOptions o = video_options(w, h, f, k, env.degradation);
    if (layers == LayerRequest::One && o.simulcast) {
        o.layers.erase(o.layers.begin());
        o.simulcast = false;
        o.low_preset.reset();
    }
    o = engine_safe(std::move(o), env.simulcast);
    o.own_encoder = !o.simulcast && env.own_encoder;
    return o;
}

std::vector<LkVideoLayerConfig> sent_layers(const VideoOptions& o, uint32_t width, uint32_t height) {
    // The engine sends the frames as they are pushed, whatever size the source was announced
    // with; the encoder takes sizes in multiples of 4 and the engine crops the rest off.
    LkVideoLayerConfig top = o.layers.back();
    if (o.own_encoder) {
        // Our encoder codes the pushed size, less an odd last column or row.
        top.width = width & ~1u;
        top.height = height & ~1u;
        return {top};
    }
    top.width = width & ~3u;
    top.height = height & ~3u;
    if (!o.simulcast) return {top};
    const LkVideoLayerConfig& asked = o.layers.back();
    uint32_t per = uint32_t(o.max_framerate) / 3;
    uint64_t b = uint64_t(asked.max_bitrate_kbps) * 1000;
    uint64_t low_bps = std::max<uint64_t>(150000, per ? b / (4 * uint64_t(per)) : 150000);
    // The low layer is the cropped top scaled down by short side / half the short side (of the
    // announced size, before cropping), rounded: 1001x999 is sent as 1000x996 and 499x498, and
    // 2560x1600 (announced as 1920x1080) as 2560x1600 and 1280x800.
    const uint32_t side = std::min(asked.width, asked.height);
    const double scale = side >= 2 ? double(side) / double(side / 2) : 1.0;
    auto down = [scale](uint32_t v) { return uint32_t(double(v) / scale + 0.5); };
    LkVideoLayerConfig low{down(top.width), down(top.height), 3, uint32_t(low_bps / 1000)};
    return {low, top};
}

}  // namespace lkpub
