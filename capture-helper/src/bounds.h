// The helper's fixed figures: each limit or default lives here once, and every check uses it.
#ifndef QUORVIX_CAPTURE_BOUNDS_H
#define QUORVIX_CAPTURE_BOUNDS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/platform.h"

namespace quorvix {

inline constexpr int kProtocolVersion = 1;

// "stats" events come this often; their per-second figures are scaled by it.
inline constexpr std::chrono::milliseconds kStatsInterval{500};

// Thumbnails: at most this many ids a request, each picture at most this many pixels a side.
inline constexpr size_t kThumbnailPageSize = 5;
inline constexpr size_t kThumbnailMaxSide = 320;

// Frame rates a capture runs at: a request below the floor runs at the floor; the lab canvas and
// the scripted streams stop at the display cap.
inline constexpr int64_t kMinFrameRate = 1;
inline constexpr int64_t kMaxDisplayFrameRate = platform::kMaxDisplayFrameRate;
// Frames the platform may hold for us before it drops one.
inline constexpr int kStreamQueueDepth = 5;

// The lab canvas: its id, its default size and the sizes --lab-canvas may ask for.
inline constexpr std::string_view kLabCanvasId = "lab:canvas";
inline constexpr int64_t kLabCanvasWidth = 640;
inline constexpr int64_t kLabCanvasHeight = 360;
inline constexpr int64_t kLabCanvasMinSide = 16;
inline constexpr int64_t kLabCanvasMaxWidth = 7680;
inline constexpr int64_t kLabCanvasMaxHeight = 4320;

// Publisher connects running at once. A connect to a server that never answers holds its thread
// (and the library's own) for about half a minute after its start was stopped; starts and stops
// sent in a burst queue behind these instead of each taking threads of their own.
inline constexpr size_t kMaxConnectsInFlight = 8;

// The own-audio probe's tone: loud enough to find, high enough not to be heard.
inline constexpr double kToneHz = 18500.0;
inline constexpr double kToneAmplitude = 0.05;

// How long a share with sound holds each picture before the engine gets it, so that both carry
// the same instants (the engine stamps a picture when it gets it and sound when it sends it): the
// sound's way there, the audio server's 10 ms fragments, the mixer's 20 ms prime and the
// encoder's 20 ms packets. QUORVIX_AV_HOLD_MS overrides it for benchmarks.
inline constexpr uint32_t kPictureHoldForSoundMs = 40;

}  // namespace quorvix

#endif
