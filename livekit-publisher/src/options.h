// Session settings derived from the caller's arguments and the environment: size and bit-rate
// caps, the video layers and publish options, the screencast flag and degradation preference.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lk_publisher.h"

namespace lkpub {

inline constexpr uint32_t kMaxWidth = LK_PUBLISHER_MAX_WIDTH;
inline constexpr uint32_t kMaxHeight = LK_PUBLISHER_MAX_HEIGHT;
inline constexpr uint32_t kMaxBitrateKbps = 8000;
inline constexpr uint32_t kLowMaxWidth = 1280;
inline constexpr uint32_t kLowMaxHeight = 720;
inline constexpr uint32_t kLowMaxBitrateKbps = 2500;
// The engine derives the screen-share low layer's frame rate by dividing by fps/3: below this
// rate it would divide by zero, so such sessions publish one layer.
inline constexpr uint32_t kMinSimulcastFps = 3;

// The engine aborts the process on a frame cropped to 0 (a side below 4) and its H.264 encoder
// sends nothing below 16 pixels on a side (measured): smaller sessions are refused at start.
inline constexpr uint32_t kMinSide = LK_PUBLISHER_MIN_SIDE;

// The longest a caller may hold pictures back to meet the sound: a second is far beyond any
// recording's latency, and a hold that long would read as a frozen share.
inline constexpr uint32_t kMaxVideoDelayMs = LK_PUBLISHER_MAX_VIDEO_DELAY_MS;

// Why a session of this size (as the caller asked for it) cannot be published, or none.
std::optional<std::string> size_error(uint32_t width, uint32_t height);

struct Capped {
    uint32_t width, height, fps, bitrate_kbps;
};
Capped cap_request(uint32_t width, uint32_t height, uint32_t fps, uint32_t max_bitrate_kbps);

// WebRTC's own numbering.
enum class Degradation : int { MaintainFramerate = 1, MaintainResolution = 2, Balanced = 3 };
Degradation degradation_from(const char* value);  // value of Z445_DEGRADATION or null
bool screencast_from(const char* value);          // value of Z445_SCREENCAST or null

// What the environment asks of every session; read once, at the first start, and handed to each
// session, which keeps its copy: nothing below the start reads the environment.
struct EnvSettings {
    bool screencast = true;
    Degradation degradation = Degradation::MaintainResolution;
    bool simulcast = true;  // Z445_SIMULCAST=0: the top layer alone (a benchmark switch)
    // Z445_OWN_ENCODER=0: one-layer shares go through the engine's encoder too (a benchmark switch).
    bool own_encoder = true;
    // Z445_TRACE=1: the engine's degradation log lines, encryption states and a line per layer on
    // every figures call.
    bool trace = false;
    // QUORVIX_CAPTURE_TIMING=1: the push stages' timing report.
    bool push_timing = false;
    // Z445_RATE_TRACE=1: time-stamped lines of what the link sees (a benchmark switch): each own
    // access unit, the engine's feedback to our encoder, and its bandwidth estimate per figures call.
    bool rate_trace = false;
};
bool switch_on(const char* value);  // a switch set to 1 (null: unset)
const EnvSettings& env_settings();

struct VideoOptions {
    std::vector<LkVideoLayerConfig> layers;  // lower layer first
    bool simulcast = false;
    uint64_t max_bitrate_bps = 0;  // top encoding
    double max_framerate = 0;
    // With simulcast: the preset we would like for the low layer. The engine cannot take it; see
    // sent_layers().
    std::optional<LkVideoLayerConfig> low_preset;
    Degradation degradation = Degradation::MaintainResolution;
    // One layer coded by our own encoder (encoded_video.h) instead of the engine's.
    bool own_encoder = false;
};

// Layers and publish options for an already capped request. Pure apart from the degradation
// value passed in.
VideoOptions video_options(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps,
                           Degradation degradation);

// What the engine really publishes for `opts` when the caller pushes frames of width x height,
// lower layer first. The engine sends the pushed size (also above the caps), cropped to
// multiples of 4. With simulcast its screen-share default replaces our low layer: the top layer
// scaled down by about 2 (see options.cpp) at 3 fps, with max(150 kbit/s, B / (4 * floor(F / 3))).
std::vector<LkVideoLayerConfig> sent_layers(const VideoOptions& opts, uint32_t width, uint32_t height);

// The options we publish with after guarding the engine's inputs: simulcast only when the
// frame rate is high enough for the engine's low layer (and when `simulcast` allows it).
VideoOptions engine_safe(VideoOptions opts, bool simulcast = true);

// How many layers the caller asked for: the size decides (today's rule), one layer at the
// share's size, or two where the size allows them.
enum class LayerRequest : uint32_t { BySize = 0, One = 1, Two = 2 };

// The options a session publishes with: video_options, then the caller's layer request (one
// layer keeps the share's size and the top layer's bit-rate ceiling), engine_safe, and the
// encoder: every one-layer share is coded by our own encoder unless the environment says not.
VideoOptions publish_options(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps, LayerRequest layers,
                             const EnvSettings& env);

}  // namespace lkpub
