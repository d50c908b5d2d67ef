#include "encoded_video.h"

#include <algorithm>
#include <cstring>

namespace lkpub {

namespace {
// Below this an encoder's rate control has nothing to work with; the engine asks for 0 while it
// has no link, and frames coded then are dropped by the sender anyway.
constexpr uint32_t kMinBitrateBps = 50000;
constexpr double kMinFps = 1;
}  // namespace

RateTarget follow_rate(const RateTarget& engine, const RateTarget& cap) {
    RateTarget r = cap;
    if (engine.bitrate_bps > 0) r.bitrate_bps = std::min(engine.bitrate_bps, cap.bitrate_bps);
    r.bitrate_bps = std::max(r.bitrate_bps, kMinBitrateBps);
    r.fps = std::max(r.fps, kMinFps);
    return r;
}

void LinkBudget::drain(Clock::time_point now, uint32_t target_bps) {
    if (at_ != Clock::time_point{} && now > at_)
        bits_ = std::max(0.0, bits_ - std::chrono::duration<double>(now - at_).count() * double(target_bps));
    at_ = now;
}

void LinkBudget::coded(Clock::time_point now, size_t bytes, uint32_t target_bps) {
    drain(now, target_bps);
    bits_ += double(bytes) * 8.0;
}

LinkBudget::Clock::time_point LinkBudget::free_at(Clock::time_point now, uint32_t target_bps) {
    drain(now, target_bps);
    const double limit = std::chrono::duration<double>(limit_).count() * double(target_bps);
    if (bits_ <= limit || target_bps == 0) return now;
    return now +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((bits_ - limit) / target_bps));
}

void MotionSense::changed(Clock::time_point now, double share) {
    if (share < rules_.share) return;
    large_.push_back(now);
    last_large_ = now;
}

bool MotionSense::moving(Clock::time_point now) {
    large_.erase(large_.begin(), std::lower_bound(large_.begin(), large_.end(), now - rules_.window));
    if (switched_at_ && now - *switched_at_ < rules_.dwell) return moving_;
    // Moving content ends with stillness or small changes (typing, a cursor) for `quiet`.
    const bool next = moving_ ? last_large_ && now - *last_large_ < rules_.quiet : large_.size() >= rules_.pictures;
    if (next != moving_) {
        moving_ = next;
        switched_at_ = now;
    }
    return moving_;
}

void MotionSense::reset() {
    large_.clear();
    last_large_.reset();
    moving_ = false;
    switched_at_.reset();
}

EncodePacing::Plan EncodePacing::default_plan() {
    using std::chrono::milliseconds;
    // No repeats of a changed picture: OpenH264's screen-content mode codes an unchanged input
    // as skipped blocks (16 bytes for a 1080p frame, nothing refined), and with its luma nudged
    // the rate control's per-frame budget refines it by about 0.1 dB a frame. The quantiser cap
    // (max_qp_for) makes the first frame of a change the sharp one instead.
    return Plan{{}, milliseconds(500), 0.5, milliseconds(3000), milliseconds(500)};
}

void EncodePacing::coded(Clock::time_point now, bool key, size_t bytes, uint32_t target_bps) {
    if (!key) return;
    key_pending_ = false;
    auto gap = std::chrono::duration_cast<Clock::duration>(plan_.min_key_gap);
    if (target_bps > 0 && plan_.key_share > 0) {
        // The link carries this key frame in bits / target seconds; keep it to the share.
        auto carry = std::chrono::duration<double>(double(bytes) * 8.0 / (double(target_bps) * plan_.key_share));
        gap = std::max(gap, std::chrono::duration_cast<Clock::duration>(carry));
    }
    if (plan_.max_key_gap.count() > 0)
        gap = std::min(gap, std::chrono::duration_cast<Clock::duration>(plan_.max_key_gap));
    next_key_at_ = now + gap;
}

void EncodePacing::changed(Clock::time_point now) {
    refine_at_.clear();
    for (auto d : plan_.refine_after) refine_at_.push_back(now + d);
}

bool EncodePacing::refine_due(Clock::time_point now) {
    auto end = std::upper_bound(refine_at_.begin(), refine_at_.end(), now);
    if (end == refine_at_.begin()) return false;
    refine_at_.erase(refine_at_.begin(), end);
    return true;
}

std::optional<EncodePacing::Clock::time_point> EncodePacing::next_wake() const {
    std::optional<Clock::time_point> at;
    if (!refine_at_.empty()) at = refine_at_.front();
    if (key_pending_ && (!at || next_key_at_ < *at)) at = next_key_at_;
    return at;
}

EncodedVideo::EncodedVideo(RateTarget cap, MakeEncoder make, Send send, Poll poll, EncodePacing::Plan plan)
    : cap_(cap),
      make_(std::move(make)),
      send_(std::move(send)),
      poll_(std::move(poll)),
      pacing_(plan),
      motion_(plan.motion),
      keep_alive_(plan.keep_alive),
      rate_(follow_rate({}, cap)) {
    worker_ = std::thread([this] { run(); });
}

EncodedVideo::~EncodedVideo() { stop(); }

void EncodedVideo::stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

EncodedVideo::Stats EncodedVideo::stats() const {
    std::lock_guard lock(mu_);
    return stats_;
}

std::string EncodedVideo::encoder_name() const {
    std::lock_guard lock(mu_);
    return encoder_ ? encoder_->name() : "";
}

void EncodedVideo::poll_locked(Clock::time_point now) {
    if (!poll_) return;
    Feedback f = poll_();
    if (f.key_requested) pacing_.key_requested();
    if (f.rate) {
        RateTarget next = follow_rate(*f.rate, cap_);
        if (next.bitrate_bps != rate_.bitrate_bps || next.fps != rate_.fps) {
            rate_ = next;
            if (encoder_) encoder_->set_rate(rate_.bitrate_bps, rate_.fps);
            follow_cap_locked(now);
        }
    }
}

bool EncodedVideo::reconfigure_locked(Clock::time_point now, uint32_t w, uint32_t h, bool motion) {
    config_ = EncoderConfig{w, h, rate_.bitrate_bps, rate_.fps, max_qp_for(rate_.bitrate_bps), motion};
    encoder_ = make_ ? make_(config_) : nullptr;
    cap_changed_at_ = now;
    return encoder_ != nullptr;
}

void EncodedVideo::follow_cap_locked(Clock::time_point now) {
    if (!encoder_) return;
    const int want = max_qp_for(rate_.bitrate_bps);
    if (want == config_.max_qp) return;
    // Coarser at once (the link narrowed); finer only with room to spare and not too often.
    if (want < config_.max_qp &&
        (now - cap_changed_at_ < kFinerCapAfter || max_qp_for(uint32_t(rate_.bitrate_bps / kFinerCapRoom)) != want))
        return;
    if (!reconfigure_locked(now, width_, height_, config_.motion)) return;
    // The new encoder's stream starts with a key frame: the last picture, at once.
    if (!last_.empty()) encode_locked(now, repeat_timestamp(now), true);
    pending_ = false;
}

void EncodedVideo::follow_motion_locked(Clock::time_point now) {
    if (!encoder_ || !config_.motion || last_.empty() || motion_.moving(now)) return;
    if (!reconfigure_locked(now, width_, height_, false)) return;
    encode_locked(now, repeat_timestamp(now), true);
    pacing_.changed(now);
    pending_ = false;
}

int64_t EncodedVideo::repeat_timestamp(Clock::time_point now) const {
    auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - last_pushed_at_).count();
    return last_pushed_ts_ + since;
}

void EncodedVideo::encode_locked(Clock::time_point now, int64_t timestamp_us, bool force_key) {
    if (!encoder_ || last_.empty()) return;
    last_sent_at_ = now;  // also when nothing comes out: the keep-alive waits its turn again
    // The engine's sender needs rising timestamps.
    if (timestamp_us <= last_sent_ts_) timestamp_us = last_sent_ts_ + 1000;
    I420Picture pic{last_.y(), width_, last_.u(), last_.v(), width_ / 2, width_, height_};
    auto t0 = Clock::now();
    if (!encoder_->encode_planar(pic, timestamp_us, force_key, unit_)) return;
    stats_.encode_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    ++stats_.frames;
    if (unit_.key) ++stats_.key_frames;
    stats_.qp_sum += uint64_t(std::max(unit_.qp, 0));
    pacing_.coded(now, unit_.key, unit_.data.size(), rate_.bitrate_bps);
    budget_.coded(now, unit_.data.size(), rate_.bitrate_bps);
    last_sent_ts_ = timestamp_us;
    send_(unit_, width_, height_, timestamp_us);
}

void EncodedVideo::push(const Nv12Picture& in, int64_t timestamp_us) {
    const uint32_t w = in.width & ~1u, h = in.height & ~1u;
    if (w < 16 || h < 16 || !in.y || !in.uv) return;
    std::unique_lock lock(mu_);
    if (stopped_) return;
    const auto now = Clock::now();
    poll_locked(now);
    bool fresh = false;
    if (!encoder_ || w != width_ || h != height_) {
        if (!reconfigure_locked(now, w, h)) return;
        width_ = w;
        height_ = h;
        last_.clear();
        motion_.reset();
        fresh = true;  // a new encoder's first picture is a key frame
    }
    // Compared and kept in one pass; what waits for its turn is the latest picture either way.
    const KeptChange change = keep_i420(in.y, in.y_stride, in.uv, in.uv_stride, w, h, last_);
    const bool same = !change.any();
    if (!same && !fresh) {
        motion_.changed(now, double(change.luma_rows) / double(h));
        // Moving content from now on: a new encoder with the camera tools, this picture its key frame.
        if (motion_.moving(now) && !config_.motion) {
            if (!reconfigure_locked(now, w, h, true)) return;
            fresh = true;
        }
    }
    last_pushed_ts_ = timestamp_us;
    last_pushed_at_ = now;
    if (same) {
        // Nothing new to code; only a key frame whose turn it is goes out now.
        if (pacing_.key_due(now)) {
            encode_locked(now, timestamp_us, true);
            pacing_.changed(now);
        }
        lock.unlock();
        cv_.notify_all();
        return;
    }
    if (!fresh && std::max(next_code_at_, budget_.free_at(now, rate_.bitrate_bps)) > now && !pacing_.key_due(now)) {
        pending_ = true;  // the worker codes it (or a newer one) when its turn comes
    } else {
        encode_new_locked(now, timestamp_us);
    }
    lock.unlock();
    cv_.notify_all();
}

void EncodedVideo::encode_new_locked(Clock::time_point now, int64_t timestamp_us) {
    encode_locked(now, timestamp_us, pacing_.key_due(now));
    pacing_.changed(now);
    pending_ = false;
    // A little early is on time: pictures paced at the target rate arrive with some jitter.
    next_code_at_ = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(0.85 / rate_.fps));
}

void EncodedVideo::run() {
    std::unique_lock lock(mu_);
    auto next_poll = Clock::now() + kPollEvery;
    while (!stopped_) {
        auto wake = next_poll;
        if (auto at = pacing_.next_wake()) wake = std::min(wake, *at);
        const bool alive = keep_alive_.count() > 0 && !last_.empty();
        if (alive) wake = std::min(wake, last_sent_at_ + keep_alive_);
        if (pending_) wake = std::min(wake, std::max(next_code_at_, budget_.free_at(Clock::now(), rate_.bitrate_bps)));
        cv_.wait_until(lock, wake);
        if (stopped_) break;
        auto now = Clock::now();
        if (now >= next_poll) {
            poll_locked(now);
            follow_motion_locked(now);
            next_poll = now + kPollEvery;
        }
        if (!encoder_ || last_.empty()) continue;
        if (pending_ && now >= std::max(next_code_at_, budget_.free_at(now, rate_.bitrate_bps))) {
            encode_new_locked(now, repeat_timestamp(now));
        } else if (pacing_.key_due(now)) {
            encode_locked(now, repeat_timestamp(now), true);
            pacing_.changed(now);
        } else if (pacing_.refine_due(now) || (alive && now >= last_sent_at_ + keep_alive_)) {
            encode_locked(now, repeat_timestamp(now), false);
        }
    }
}

}  // namespace lkpub
