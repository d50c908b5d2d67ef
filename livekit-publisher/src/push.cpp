// The media paths: pictures (through the hold, our own encoder or straight to the engine's
// source) and sound, cut into the engine's 10 ms blocks.
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "diag.h"
#include "frame_copy.h"
#include "requests.h"
#include "session.h"

namespace lkpub {

using Clock = std::chrono::steady_clock;

// Our encoder feeding the engine's pre-encoded source, capped by what the session publishes with.
void Session::start_own_video(const VideoOptions& vo) {
    const uint64_t source = video_source.id();
    RateTarget cap{uint32_t(std::min<uint64_t>(vo.max_bitrate_bps, UINT32_MAX)),
                   vo.max_framerate > 0 ? vo.max_framerate : 30};
    const bool trace = switches.rate_trace;
    auto send = [source, trace](const AccessUnit& au, uint32_t w, uint32_t h, int64_t ts) {
        thread_local proto::FfiRequest req;
        fill_capture_encoded_video_frame(req, source, au.data.data(), au.data.size(), au.key, w, h, ts);
        Engine::get().send(req);
        if (trace)
            rate_trace("unit bytes=" + std::to_string(au.data.size()) + " key=" + (au.key ? "1" : "0") +
                       " qp=" + std::to_string(au.qp) + " ts_us=" + std::to_string(ts));
    };
    auto poll = [source, trace]() {
        EncodedVideo::Feedback f;
        auto res = Engine::get().request(take_encoded_video_source_feedback_request(source));
        if (!res || !res->has_take_encoded_video_source_feedback()) return f;
        const auto& fb = res->take_encoded_video_source_feedback();
        f.key_requested = fb.keyframe_requested();
        if (fb.has_rate_control())
            f.rate = RateTarget{uint32_t(std::min<uint64_t>(fb.rate_control().target_bitrate_bps(), UINT32_MAX)),
                                fb.rate_control().framerate_fps()};
        if (trace && (f.key_requested || f.rate)) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "feedback key_request=%d target_bps=%u fps=%.2f", f.key_requested ? 1 : 0,
                          f.rate ? f.rate->bitrate_bps : 0u, f.rate ? f.rate->fps : 0.0);
            rate_trace(buf);
        }
        return f;
    };
    own_video = std::make_unique<EncodedVideo>(
        cap, [](const EncoderConfig& c) { return make_encoder(c); }, send, poll);
}

// Hands one picture to the engine, which copies both planes into its own frame buffer.
void Session::send_nv12(const Nv12View& view, uint32_t width, uint32_t height, int64_t timestamp_us) {
    if (own_video) {
        own_video->push({view.y.data, view.y.stride, view.uv.data, view.uv.stride, width, height}, timestamp_us);
        return;
    }
    const bool timing = switches.push_timing;
    thread_local proto::FfiRequest req;
    auto t0 = timing ? Clock::now() : Clock::time_point();
    fill_capture_video_frame(req, video_source.id(), view.y.data, view.y.stride, view.y.size, view.uv.data,
                             view.uv.stride, view.uv.size, width, height, timestamp_us);
    Engine::get().send(req);
    if (timing) t597_push_record("capture_frame", Clock::now() - t0);
}

void Session::push_nv12(const uint8_t* y, uint32_t y_stride, const uint8_t* uv, uint32_t uv_stride, uint32_t width,
                        uint32_t height, int64_t timestamp_us) {
    const bool timing = switches.push_timing;
    thread_local std::vector<uint8_t> staging;
    const bool direct = ordinary_strides(width, y_stride, uv_stride);
    std::shared_ptr<VideoHold> hold;
    {
        std::lock_guard lock(hold_mu);
        hold = video_hold;
    }
    // A tight copy (ours or the hold's) whose planes the engine's 32-bit fields cannot describe.
    if ((!direct || hold) && uint64_t(width + 1) * height * 2 > UINT32_MAX) return;
    if (hold) {
        hold->push(y, y_stride, uv, uv_stride, width, height, timestamp_us);
        return;
    }
    if (own_video) {
        // Our encoder reads the caller's planes as they are and keeps its own copy.
        auto t0 = timing ? Clock::now() : Clock::time_point();
        own_video->push({y, y_stride, uv, uv_stride, width, height}, timestamp_us);
        if (timing) t597_push_record("own_encode", Clock::now() - t0);
        return;
    }
    auto t0 = timing ? Clock::now() : Clock::time_point();
    if (!direct) staging.reserve(size_t(width + 1) * height * 2);
    auto t1 = timing ? Clock::now() : Clock::time_point();
    if (timing) t597_push_record("publisher_alloc", t1 - t0);
    std::optional<Nv12View> view;
    if (direct) view = direct_view(y, y_stride, uv, uv_stride, height);
    else view = copy_nv12(y, y_stride, uv, uv_stride, width, height, staging);
    if (timing) t597_push_record("publisher_copy", Clock::now() - t1);
    if (view) send_nv12(*view, width, height, timestamp_us);
}

void Session::set_video_delay(std::chrono::microseconds delay) {
    std::shared_ptr<VideoHold> next;
    if (delay.count() > 0)
        next = std::make_shared<VideoHold>(
            delay, [this](const Nv12View& v, uint32_t w, uint32_t h, int64_t ts) { send_nv12(v, w, h, ts); });
    std::shared_ptr<VideoHold> old;
    {
        std::lock_guard lock(hold_mu);
        old = std::exchange(video_hold, std::move(next));
    }
    if (old) old->stop();
}

void Session::push_audio(const int16_t* pcm, uint32_t samples_per_channel) {
    const uint64_t source = audio_source.id();
    // Sent from the caller's thread, in order (tasks on the runtime's two workers could swap two
    // blocks). The engine copies the samples before returning and submits them on its own
    // runtime; its answer (taken or dropped) is not needed.
    const bool timing = switches.push_timing;
    auto submit = [source, timing](const int16_t* block) {
        thread_local proto::FfiRequest req;
        uint64_t id = 0;
        if (timing) {
            // How long the engine's source takes to accept a block (a full queue holds it back).
            id = Engine::get().new_async_id();
            auto sent = Clock::now();
            Engine::get().expect(
                id, [sent](const proto::FfiEvent&) { t597_push_record("audio_accept", Clock::now() - sent); });
        }
        fill_capture_audio_frame(req, source, block, kAudioChannels, kAudioRate, kAudioBlockFrames, id);
        Engine::get().send(req);
    };
    const size_t block = size_t(kAudioBlockFrames) * kAudioChannels;
    const size_t total = size_t(samples_per_channel) * kAudioChannels;
    std::lock_guard lock(audio_mu);
    auto& rest = audio_rest;
    size_t at = 0;
    while (at < total) {
        if (rest.empty() && total - at >= block) {
            submit(pcm + at);
            at += block;
            continue;
        }
        size_t take = std::min(block - rest.size(), total - at);
        rest.insert(rest.end(), pcm + at, pcm + at + take);
        at += take;
        if (rest.size() == block) {
            submit(rest.data());
            rest.clear();
        }
    }
}

}  // namespace lkpub
