// The "stats" event: per-second figures from the counters of two ticks.
#ifndef QUORVIX_CAPTURE_STATS_H
#define QUORVIX_CAPTURE_STATS_H

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bounds.h"

namespace quorvix {

using Json = nlohmann::json;

// Figures of one statistics tick, kept apart from the timer so the arithmetic can be checked.
struct StatsBaseline {
    int64_t lastFrames = 0;
    uint64_t lastBytes = 0;
    std::map<std::string, uint64_t> lastLayerBytes;
    double lastLayerSampleAt = 0;
    // The time between two ticks: frame and byte counts are scaled by it to per-second figures.
    double intervalSeconds = std::chrono::duration<double>(kStatsInterval).count();
};

// Builds the "stats" data and advances the baseline. `layers` is null when not publishing.
Json statsTick(StatsBaseline& baseline, int64_t frames, uint64_t byteCount, int64_t dropped, double now,
               const std::optional<std::pair<int64_t, int64_t>>& size, const Json* layers);

}  // namespace quorvix

#endif
