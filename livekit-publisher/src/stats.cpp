/*
 * Reduces an engine statistics report to a total of sent bytes and to fixed-size layer records,
 * keeping nothing between calls. fill_layers walks the report twice: first for one outgoing
 * bitrate estimate, which goes into each record it writes, then for the outbound-rtp entries. For
 * each of those it settles the limitation reason once, so the trace line and the record agree on
 * it, then traces, then writes the record if there is room.
 */
#include "stats.h"

#include <algorithm>
#include <cstring>

#include "diag.h"

namespace lkpub {

namespace {

std::string_view reason_name(livekit::proto::QualityLimitationReason r) {
    // The engine's enum carries WebRTC's reason; name it as WebRTC does before mapping.
    switch (r) {
        case livekit::proto::LIMITATION_NONE: return "none";
        case livekit::proto::LIMITATION_CPU: return "cpu";
        case livekit::proto::LIMITATION_BANDWIDTH: return "bandwidth";
        case livekit::proto::LIMITATION_OTHER: return "other";
        // A value this switch doesn't know becomes empty text, which reason_mapping turns into
        // "other", so an enum value added later still gets a valid reason.
        default: return "";
    }
}

}  // namespace

// Entries of other kinds add nothing, so a report without outbound-rtp gives 0, just like one
// whose streams have sent nothing yet.
uint64_t sum_bytes_sent(const StatsList& report) {
    uint64_t sum = 0;
    for (const auto& s : report)
        if (s.has_outbound_rtp()) sum += s.outbound_rtp().sent().bytes_sent();  // wraps
    return sum;
}

size_t fill_layers(const StatsList& report, LkVideoLayerStats* out, size_t capacity,
                   const std::function<void(std::string_view)>& trace, const EncoderFigures* own) {
    double available = 0;
    for (const auto& s : report) {
        if (!s.has_candidate_pair()) continue;
        const auto& cp = s.candidate_pair().candidate_pair();
        // The first nominated pair with an estimate wins. A nominated pair at 0 is passed over:
        // with pairs (nominated, 0), (not nominated, 5000000), (nominated, 2000000) the records
        // get 2000000. Without a match they get 0.
        if (cp.nominated() && cp.available_outgoing_bitrate() > 0) {
            available = cp.available_outgoing_bitrate();
            break;
        }
    }
    size_t written = 0;
    for (const auto& s : report) {
        if (!s.has_outbound_rtp()) continue;
        const auto& o = s.outbound_rtp().outbound();
        // Only a view is kept, and it is read again at the end of the loop body, so the text
        // behind it must outlive this statement; reason_name hands out string literals.
        const std::string_view reason = reason_mapping(reason_name(o.quality_limitation_reason()));
        if (trace) {
            TraceFields f;
            f.rid = o.rid();
            f.width = o.frame_width();
            f.height = o.frame_height();
            f.fps = o.frames_per_second();
            f.frames_encoded = o.frames_encoded();
            f.huge_frames = o.huge_frames_sent();
            f.key_frames = o.key_frames_encoded();
            f.reason = std::string(reason);
            for (const auto& d : o.quality_limitation_durations()) f.durations.emplace_back(d.first, d.second);
            f.resolution_changes = o.quality_limitation_resolution_changes();
            f.encoder = o.encoder_implementation();
            f.encode_seconds = o.total_encode_time();
            f.qp_sum = o.qp_sum();
            f.bytes_sent = s.outbound_rtp().sent().bytes_sent();
            f.pli = o.pli_count();
            f.fir = o.fir_count();
            if (own) {
                // The engine's counter has 32 bits and ours 64. Clamping holds a larger count at
                // UINT32_MAX, where a plain cast would turn 2^32 + 5 into 5.
                f.frames_encoded = uint32_t(std::min<uint64_t>(own->frames, UINT32_MAX));
                f.key_frames = uint32_t(std::min<uint64_t>(own->key_frames, UINT32_MAX));
                f.encoder = own->name;
                f.encode_seconds = own->encode_seconds;
                f.qp_sum = own->qp_sum;
            }
            trace(trace_line(f));
        }
        // Tested after the trace and before any write, so `out` is not touched when capacity is 0.
        // With capacity 2 and four entries, the third is still traced and the fourth is not
        // reached.
        if (written == capacity) break;
        LkVideoLayerStats& r = out[written++];
        // Cleared first because the copies below add no NUL. A rid as long as the field or longer
        // fills it completely, so readers must bound their read by the field's size.
        std::memset(r.rid, 0, sizeof r.rid);
        if (o.rid().empty()) std::memcpy(r.rid, "single", 6);
        else std::memcpy(r.rid, o.rid().data(), std::min(o.rid().size(), sizeof r.rid));
        r.bytes_sent = s.outbound_rtp().sent().bytes_sent();
        r.width = o.frame_width();
        r.height = o.frame_height();
        r.fps = o.frames_per_second();
        r.active = o.active();
        r.available_outgoing_bitrate = available;
        r.frames_encoded = o.frames_encoded();
        r.total_encode_time = o.total_encode_time();
        // Only these two record fields have a counterpart in `own`; size, rate, bytes and the
        // limitation reason stay the engine's.
        if (own) {
            r.frames_encoded = uint32_t(std::min<uint64_t>(own->frames, UINT32_MAX));
            r.total_encode_time = own->encode_seconds;
        }
        std::memset(r.quality_limitation_reason, 0, sizeof r.quality_limitation_reason);
        // The copy is not bounded by the field, so the field must hold the longest text
        // reason_mapping can return; "bandwidth" already takes 9 bytes.
        std::memcpy(r.quality_limitation_reason, reason.data(), reason.size());
    }
    return written;
}

}  // namespace lkpub
