// The session's figures: bytes sent and the video layers' statistics, asked of the engine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

#include "diag.h"
#include "requests.h"
#include "session.h"
#include "stats.h"
#include "text.h"

namespace lkpub {

namespace {

// The limit applies to each track's request. bytes_sent asks one track after another, so two
// silent tracks can hold its caller for about 20 seconds.
constexpr auto kStatsWait = std::chrono::seconds(10);

// The id is drawn first and put in both the request and the call, which ties the answer to this
// question. No answer, another kind of event and a reported error all give nullopt.
std::optional<proto::GetStatsCallback> track_stats(uint64_t track) {
    Engine& e = Engine::get();
    uint64_t id = e.new_async_id();
    auto ev = e.call(id, get_stats_request(track, id), kStatsWait);
    if (!ev || !ev->has_get_stats() || ev->get_stats().has_error()) return std::nullopt;
    return ev->get_stats();
}

}  // namespace

bool Session::is_connected() const {
    // The flag alone is not enough: a liveness watch, where there is one, can still report the
    // link lost.
    if (!connected->load(std::memory_order_acquire)) return false;
    return !liveness || !liveness->lost();
}

size_t Session::video_config(LkVideoLayerConfig* out, size_t capacity) const {
    size_t n = std::min(capacity, layers.size());
    std::copy_n(layers.begin(), n, out);
    return n;
}

uint64_t Session::bytes_sent() const {
    uint64_t sum = 0;
    try {
        // A track without an answer adds nothing and an exception keeps the sum so far, so the
        // total can come out lower than in an earlier call.
        for (const auto& t : tracks)
            if (auto st = track_stats(t.handle.id())) sum += sum_bytes_sent(st->stats());
    } catch (const std::exception&) {
        return sum;
    }
    return sum;
}

size_t Session::video_layers(LkVideoLayerStats* out, size_t capacity) const {
    try {
        auto st = track_stats(tracks[0].handle.id());
        if (!st) return 0;
        // Stays empty when the engine encodes. It must outlive fill_layers, which is given a
        // pointer to its contents.
        std::optional<EncoderFigures> own;
        if (own_video) {
            auto st_own = own_video->stats();
            own = EncoderFigures{own_video->encoder_name(), st_own.frames, st_own.key_frames, st_own.qp_sum,
                                 st_own.encode_seconds};
        }
        const size_t n = fill_layers(
            st->stats(), out, capacity,
            [trace = switches.trace](std::string_view line) {
                if (trace) write_stderr(line);
            },
            own ? &*own : nullptr);
        if (switches.rate_trace) {
            // Bounded by capacity as well as n, because out has no entries beyond it.
            for (size_t i = 0; i < std::min(n, capacity); ++i) {
                const auto& l = out[i];
                char buf[160];
                // The precision from strnlen keeps the print inside rid even if the name fills the
                // array with no terminator.
                std::snprintf(buf, sizeof buf, "layer rid=%.*s %ux%u fps=%.1f bytes=%llu bwe_bps=%.0f",
                              int(strnlen(l.rid, sizeof l.rid)), l.rid, l.width, l.height, l.fps,
                              static_cast<unsigned long long>(l.bytes_sent), l.available_outgoing_bitrate);
                rate_trace(buf);
            }
        }
        return n;
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace lkpub
