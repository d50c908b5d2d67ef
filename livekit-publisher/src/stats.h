// Turning the engine's statistics report into our byte count and layer records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lk_publisher.h"
#include "stats.pb.h"

namespace lkpub {

using StatsList = google::protobuf::RepeatedPtrField<livekit::proto::RtcStats>;

uint64_t sum_bytes_sent(const StatsList& report);

// Fills at most `capacity` records in report order; `trace` (may be empty) receives the trace
// line of every outbound-rtp entry walked, including the one that finds the array full.
// With `own` (our encoder codes the single layer; the engine only passes the access units on),
// its figures replace the engine's in the records and the trace lines.
struct EncoderFigures {
    std::string name;
    uint64_t frames = 0, key_frames = 0, qp_sum = 0;
    double encode_seconds = 0;
};
size_t fill_layers(const StatsList& report, LkVideoLayerStats* out, size_t capacity,
                   const std::function<void(std::string_view)>& trace, const EncoderFigures* own = nullptr);

}  // namespace lkpub
