/*
 * Turns running totals into the figures of one tick by subtracting what the previous call left in
 * the baseline, then stores the new totals there for the next call.
 */
#include "stats.h"

#include <algorithm>

namespace quorvix {

Json statsTick(StatsBaseline& b, int64_t frames, uint64_t byteCount, int64_t dropped, double now,
               const std::optional<std::pair<int64_t, int64_t>>& size, const Json* layers) {
    double elapsed = now - b.lastLayerSampleAt;
    if (!(elapsed > 0)) elapsed = 0;
    b.lastLayerSampleAt = now;

    Json d = Json::object();
    const double perSecond = 1.0 / b.intervalSeconds;
    d["fps"] = static_cast<double>(frames - b.lastFrames) * perSecond;
    // Bytes per second over 125 give kbit/s: 250000 bytes in 2 s are 1000. The min makes a total
    // that fell back yield 0, where the unsigned subtraction would wrap.
    d["bitrateKbps"] = static_cast<double>(byteCount - std::min(b.lastBytes, byteCount)) * perSecond / 125.0;
    d["droppedFrames"] = dropped;
    if (size) {
        d["width"] = size->first;
        d["height"] = size->second;
        Json list = Json::array();
        if (layers) {
            for (const auto& layer : *layers) {
                Json entry = layer;
                std::string rid = layer.value("rid", std::string());
                uint64_t sent = layer.value("bytesSent", uint64_t{0});
                auto found = b.lastLayerBytes.find(rid);
                // A layer seen for the first time is its own baseline and reports 0, not its whole
                // history as one tick's rate.
                uint64_t previous = found == b.lastLayerBytes.end() ? sent : found->second;
                double rate = 0;
                if (elapsed > 0) {
                    rate = static_cast<double>(sent - std::min(previous, sent)) * 8.0 / elapsed / 1000.0;
                }
                b.lastLayerBytes[rid] = sent;
                entry["bitrateKbps"] = rate;
                list.push_back(std::move(entry));
            }
        }
        d["videoLayers"] = std::move(list);
    }
    b.lastFrames = frames;
    b.lastBytes = byteCount;
    return d;
}

}  // namespace quorvix
