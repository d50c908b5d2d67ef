// The session's figures: bytes sent and the video layers' statistics, asked of the engine.
#include <chrono>
#include <exception>

#include "diag.h"
#include "requests.h"
#include "session.h"
#include "stats.h"
#include "text.h"

namespace lkpub {

namespace {

constexpr auto kStatsWait = std::chrono::seconds(10);

std::optional<proto::GetStatsCallback> track_stats(uint64_t track) {
    Engine &e = Engine::get();
    uint64_t id = e.new_async_id();
    auto ev = e.call(id, get_stats_request(track, id), kStatsWait);
    if (!ev || !ev->has_get_stats() || ev->get_stats().has_error()) return std::nullopt;
    return ev->get_stats();
}

}  // namespace

uint64_t bytes_sent(const LkPublisher &p) {
    uint64_t sum = 0;
    try {
        for (const auto &t : p.tracks)
            if (auto st = track_stats(t.handle.id())) sum += sum_bytes_sent(st->stats());
    } catch (const std::exception &) {
        return sum;
    }
    return sum;
}

size_t video_layers(const LkPublisher &p, LkVideoLayerStats *out, size_t capacity) {
    try {
        auto st = track_stats(p.tracks[0].handle.id());
        if (!st) return 0;
        std::optional<EncoderFigures> own;
        if (p.own_video) {
            auto st_own = p.own_video->stats();
            own = EncoderFigures{p.own_video->encoder_name(), st_own.frames, st_own.key_frames, st_own.qp_sum,
                                 st_own.encode_seconds};
        }
        return fill_layers(
            st->stats(), out, capacity,
            [](std::string_view line) {
                if (trace_enabled()) write_stderr(line);
            },
            own ? &*own : nullptr);
    } catch (const std::exception &) {
        return 0;
    }
}

}  // namespace lkpub
