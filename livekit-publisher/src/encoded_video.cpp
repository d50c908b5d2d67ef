#include "encoded_video.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace lkpub {

namespace {
using Clock_duration = std::chrono::steady_clock::duration;
// Below this an encoder's rate control has nothing to work with; the engine asks for 0 while it
// has no link, and frames coded then are dropped by the sender anyway.
constexpr uint32_t kMinBitrateBps = 50000;
constexpr double kMinFps = 1;
// A change smaller than this share of the picture is sized as this share (a cursor, a digit).
constexpr double kMinShare = 0.002;
// How long a refinement that did not fit waits before it looks at the link budget again.
constexpr auto kRefineRetry = std::chrono::milliseconds(50);

Clock_duration seconds(double s) {
    return std::chrono::duration_cast<Clock_duration>(std::chrono::duration<double>(s));
}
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

LinkBudget::Clock::time_point LinkBudget::free_at(Clock::time_point now, uint32_t target_bps, double need_bits,
                                                  double share) {
    drain(now, target_bps);
    const double limit = std::chrono::duration<double>(limit_).count() * double(target_bps) * share;
    // Whatever it needs, a picture goes once the queue is empty.
    const double over = bits_ - std::max(limit - std::max(need_bits, 0.0), 0.0);
    if (over <= 0 || bits_ <= 0 || target_bps == 0) return now;
    return now + seconds(std::min(over, bits_) / target_bps);
}

double LinkBudget::room(Clock::time_point now, uint32_t target_bps, double share) {
    drain(now, target_bps);
    return std::chrono::duration<double>(limit_).count() * double(target_bps) * share - bits_;
}

int coarsest_qp_for(uint32_t bitrate_bps) {
    if (bitrate_bps >= 2000000) return 44;
    if (bitrate_bps >= 1000000) return 47;
    return QpControl::kMaxQp;
}

int refine_goal_qp(uint32_t bitrate_bps) {
    // A 1080p page of 8 pt text read 0.988 SSIM at QP 30, 0.993 and more at 26.
    if (bitrate_bps >= 6000000) return 22;
    if (bitrate_bps >= 2000000) return 26;
    if (bitrate_bps >= 1000000) return 32;
    return 36;
}

double QpControl::scale(int qp) { return std::exp2(-double(qp) / 6.0); }

double QpControl::predict(Kind kind, int qp, double pixels, double share) const {
    if (kind == Kind::Refine)
        return qp >= picture_qp_ ? 0 : refine_factor_ * content_ * (scale(qp) - scale(picture_qp_));
    return complexity_[kind == Kind::Turn] * pixels * std::clamp(share, kMinShare, 1.0) * scale(qp);
}

int QpControl::change_qp(Kind kind, double pixels, double share, double budget_bits) const {
    const double at_zero = predict(kind, 0, pixels, share);
    if (budget_bits <= 0 || at_zero <= 0) return budget_bits <= 0 ? kMaxQp : kMinQp;
    // at_zero * 2^(-qp/6) <= budget
    const double qp = std::ceil(6.0 * std::log2(at_zero / budget_bits));
    return int(std::clamp(qp, double(kMinQp), double(kMaxQp)));
}

std::optional<int> QpControl::refine_qp(int goal, double budget_bits, double full_bits) const {
    goal = std::max(goal, kMinQp);
    // Within half a step of the goal is done: the next step would take it far past.
    if (picture_qp_ - goal < (kMinStep + 1) / 2 || content_ <= 0) return std::nullopt;
    const int coarsest = std::max(kMinQp, picture_qp_ - kMinStep);
    for (int qp = std::min(goal, coarsest); qp <= coarsest; ++qp)
        if (predict(Kind::Refine, qp, 0, 0) <= budget_bits) return qp;
    if (budget_bits >= full_bits) return coarsest;
    return std::nullopt;
}

void QpControl::coded(Kind kind, int qp, double pixels, double share, double bits) {
    if (kind == Kind::Refine) {
        const double want = predict(kind, qp, 0, 0);
        // Half-way towards what was seen, in proportion, and by at most a factor of two: a pass
        // of a step too small to code anything (all blocks skipped) must not make the next one huge.
        if (want > 0 && bits > 0)
            refine_factor_ = std::clamp(refine_factor_ * std::clamp(std::sqrt(bits / want), 0.5, 2.0), 0.02, 50.0);
        picture_qp_ = std::min(picture_qp_, qp);
        return;
    }
    if (pixels <= 0 || bits <= 0) return;
    share = std::clamp(share, kMinShare, 1.0);
    double& c = complexity_[kind == Kind::Turn];
    // At most a factor of eight away from what was expected: a picture whose blocks were all
    // skipped (a change too fine for its quantiser) says little about the next.
    const double seen = std::clamp(bits / (pixels * share * scale(qp)), c / 8, c * 8);
    // Page turns are rare, so one teaches more; a moving run has many.
    const double w = kind == Kind::Turn ? 0.7 : 0.5;
    c = std::clamp(std::exp((1 - w) * std::log(c) + w * std::log(seen)), 0.5, 1e6);
    const double content = bits / scale(qp);
    if (share >= 0.5 || qp > picture_qp_) {
        // The picture is now mostly this change: its refinement starts from here.
        picture_qp_ = qp;
        content_ = content;
    } else {
        content_ = std::max(content_, content);
    }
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
    // No timed repeats of a changed picture: the same input at the same quantiser comes out as
    // skipped blocks (a few bytes, nothing refined). Refinements are passes at finer quantisers
    // (EncodedVideo, QpControl); an encoder with its own rate control gets a quantiser cap
    // (max_qp_for) that makes the first frame of a change the sharp one instead.
    return Plan{{}, milliseconds(500), 0.5, milliseconds(3000), milliseconds(500)};
}

void EncodePacing::key_requested(Clock::time_point now) {
    if (!key_pending_ && answered_at_ && plan_.spare_within.count() > 0 && now - *answered_at_ < plan_.spare_within) {
        spare_ = true;
        if (plan_.keys_only.count() > 0) {
            const bool again = keys_for_.count() > 0 && now < keys_until_ + 5 * keys_for_;
            keys_for_ = again ? std::min(keys_for_ * 2, plan_.keys_only * 8) : plan_.keys_only;
            keys_until_ = now + keys_for_;
        }
    }
    key_pending_ = true;
}

void EncodePacing::coded(Clock::time_point now, bool key, size_t bytes, uint32_t target_bps) {
    if (!key) return;
    if (key_pending_) answered_at_ = now;
    if (std::exchange(spare_, false) && key_pending_) {
        next_key_at_ = now;  // the spare, at once
        return;
    }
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

std::optional<EncodePacing::Clock::time_point> EncodePacing::next_wake(Clock::time_point now) const {
    std::optional<Clock::time_point> at;
    // Refinements wait for a pending key frame and for the end of the key frames only.
    if (keys_only(now)) at = keys_until_;
    else if (!refine_at_.empty() && !key_pending_) at = refine_at_.front();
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
    if (f.key_requested) pacing_.key_requested(now);
    if (f.rate) {
        RateTarget next = follow_rate(*f.rate, cap_);
        if (next.bitrate_bps != rate_.bitrate_bps || next.fps != rate_.fps) {
            rate_ = next;
            // Our quantisers follow the new target from the next picture on, without a key frame.
            if (encoder_) encoder_->set_rate(rate_.bitrate_bps, rate_.fps);
            if (own_qp_ && qp_.picture_qp() > refine_goal_qp(rate_.bitrate_bps)) refining_ = true;
            if (!own_qp_) follow_cap_locked(now);
        }
    }
}

bool EncodedVideo::reconfigure_locked(Clock::time_point now, uint32_t w, uint32_t h, bool motion) {
    config_ =
        EncoderConfig{w, h, rate_.bitrate_bps, rate_.fps, max_qp_for(rate_.bitrate_bps), QpControl::kMaxQp, motion};
    encoder_ = make_ ? make_(config_) : nullptr;
    own_qp_ = encoder_ && encoder_->set_picture_qp(QpControl::kMaxQp);
    refining_ = false;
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
    if (!last_.empty()) encode_locked(now, repeat_timestamp(now), true, QpControl::Kind::Turn, 0, 1.0);
    pending_ = false;
}

void EncodedVideo::follow_motion_locked(Clock::time_point now) {
    if (!encoder_ || !config_.motion || last_.empty() || motion_.moving(now)) return;
    if (!reconfigure_locked(now, width_, height_, false)) return;
    encode_key_locked(now, repeat_timestamp(now));
    pending_ = false;
}

int64_t EncodedVideo::repeat_timestamp(Clock::time_point now) const {
    auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - last_pushed_at_).count();
    return last_pushed_ts_ + since;
}

QpControl::Kind EncodedVideo::change_kind(Clock::time_point now, bool key) const {
    const bool still = last_change_at_ == Clock::time_point{} || now - last_change_at_ >= kStillAfter;
    return key || still ? QpControl::Kind::Turn : QpControl::Kind::Moving;
}

EncodedVideo::Clock::time_point EncodedVideo::change_at_locked(Clock::time_point now) {
    // A delta frame coded while a key frame is asked for is likely held by the engine's sender
    // (it asks after losing a unit): the picture waits for the key frame's turn and is that.
    // (While every picture is a key frame anyway, the next one answers it.)
    const bool keys = pacing_.keys_only(now);
    if (pacing_.key_pending() && !keys) return std::max(now, pacing_.key_turn());
    if (!own_qp_) return std::max(next_code_at_, budget_.free_at(now, rate_.bitrate_bps));
    const auto kind = change_kind(now, keys);
    const double need = qp_.predict(kind, QpControl::kMaxQp, pixels(), keys ? 1.0 : pending_share_);
    const double share = kind == QpControl::Kind::Moving ? kMovingQueue : 1.0;
    return std::max(next_code_at_, budget_.free_at(now, rate_.bitrate_bps, need, share));
}

void EncodedVideo::encode_locked(Clock::time_point now, int64_t timestamp_us, bool force_key, QpControl::Kind kind,
                                 int qp, double share) {
    if (!encoder_ || last_.empty()) return;
    last_sent_at_ = now;  // also when nothing comes out: the keep-alive waits its turn again
    next_refine_at_ = now + seconds(kRefineFrames / rate_.fps);
    // The engine's sender needs rising timestamps.
    if (timestamp_us <= last_sent_ts_) timestamp_us = last_sent_ts_ + 1000;
    if (own_qp_ && qp > 0 && !encoder_->set_picture_qp(qp)) qp = 0;
    I420Picture pic{last_.y(), width_, last_.u(), last_.v(), width_ / 2, width_, height_};
    auto t0 = Clock::now();
    if (!encoder_->encode_planar(pic, timestamp_us, force_key, unit_)) return;
    stats_.encode_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    ++stats_.frames;
    if (unit_.key) ++stats_.key_frames;
    stats_.qp_sum += uint64_t(std::max(unit_.qp, 0));
    // A new page is a key frame too (the encoder takes it for a scene change): new content all over.
    if (own_qp_ && qp > 0)
        qp_.coded(unit_.key && kind == QpControl::Kind::Moving ? QpControl::Kind::Turn : kind, qp, pixels(),
                  unit_.key ? 1.0 : share, double(unit_.data.size()) * 8.0);
    pacing_.coded(now, unit_.key, unit_.data.size(), rate_.bitrate_bps);
    budget_.coded(now, unit_.data.size(), rate_.bitrate_bps);
    last_sent_ts_ = timestamp_us;
    send_(unit_, width_, height_, timestamp_us);
}

int EncodedVideo::change_qp_locked(Clock::time_point now, QpControl::Kind kind, double share) {
    const double target = rate_.bitrate_bps;
    double budget = kTurnSeconds * target;
    if (kind == QpControl::Kind::Moving) {
        // What the target carries in the time since the last change: a moving run stays at it.
        const double since = std::chrono::duration<double>(now - last_change_at_).count();
        budget = target * std::clamp(since, 1.0 / rate_.fps, kTurnSeconds);
    }
    budget = std::min(budget, budget_.room(now, rate_.bitrate_bps));
    // Not coarser than what still shows the change: past that the encoder keeps old blocks
    // (skipping is cheaper than coding text at such a quantiser) and the viewer sees nothing new.
    return std::min(qp_.change_qp(kind, pixels(), share, budget), coarsest_qp_for(rate_.bitrate_bps));
}

void EncodedVideo::encode_new_locked(Clock::time_point now, int64_t timestamp_us) {
    const bool key = pacing_.key_due(now) || pacing_.keys_only(now);
    const auto kind = change_kind(now, key);
    const double share = key ? 1.0 : pending_share_;
    encode_locked(now, timestamp_us, key, kind, own_qp_ ? change_qp_locked(now, kind, share) : 0, share);
    pacing_.changed(now);
    pending_ = false;
    pending_share_ = 0;
    last_change_at_ = now;
    refining_ = own_qp_;
    // A little early is on time: pictures paced at the target rate arrive with some jitter.
    next_code_at_ = now + seconds(0.85 / rate_.fps);
}

void EncodedVideo::encode_key_locked(Clock::time_point now, int64_t timestamp_us) {
    // A key frame of the picture on screen is seen by every viewer: as fine as the link budget
    // has room for (never coarser than a page turn, nor finer than the goal), then refined again.
    const auto kind = QpControl::Kind::Turn;
    int qp = 0;
    if (own_qp_) {
        const double budget = std::max(budget_.room(now, rate_.bitrate_bps), kTurnSeconds * double(rate_.bitrate_bps));
        qp = std::clamp(qp_.change_qp(kind, pixels(), 1.0, budget), refine_goal_qp(rate_.bitrate_bps),
                        coarsest_qp_for(rate_.bitrate_bps));
    }
    encode_locked(now, timestamp_us, true, kind, qp, 1.0);
    pacing_.changed(now);
    refining_ = own_qp_;
}

bool EncodedVideo::refine_locked(Clock::time_point now) {
    if (!refining_ || pending_ || now < next_refine_at_ || pacing_.deltas_wait(now)) return false;
    const int goal = refine_goal_qp(rate_.bitrate_bps);
    const double limit = std::chrono::duration<double>(budget_.limit()).count() * rate_.bitrate_bps;
    const double up_to = rate_.bitrate_bps >= kWideBps ? kRefineUpToWide : kRefineUpTo;
    const double budget = budget_.room(now, rate_.bitrate_bps, up_to);
    // The whole of it (the queue about empty): a step goes whatever it costs.
    const double full = 0.95 * up_to * limit;
    const auto qp = budget >= (up_to - kRefineStart) * limit ? qp_.refine_qp(goal, budget, full) : std::optional<int>();
    if (!qp) {
        if (qp_.picture_qp() <= goal) refining_ = false;
        next_refine_at_ = now + kRefineRetry;
        return false;
    }
    encode_locked(now, repeat_timestamp(now), false, QpControl::Kind::Refine, *qp, 1.0);
    if (qp_.picture_qp() <= goal) refining_ = false;
    return true;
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
            if (pending_) encode_new_locked(now, timestamp_us);
            else encode_key_locked(now, timestamp_us);
        }
        lock.unlock();
        cv_.notify_all();
        return;
    }
    pending_share_ = std::max(pending_share_, fresh                  ? 1.0
                                              : change.luma_rows > 0 ? double(change.luma_rows) / double(h)
                                                                     : kMinShare);  // a chroma-only change
    if (!fresh && change_at_locked(now) > now && !pacing_.key_due(now)) {
        pending_ = true;  // the worker codes it (or a newer one) when its turn comes
    } else {
        encode_new_locked(now, timestamp_us);
    }
    lock.unlock();
    cv_.notify_all();
}

void EncodedVideo::run() {
    std::unique_lock lock(mu_);
    auto next_poll = Clock::now() + kPollEvery;
    while (!stopped_) {
        auto wake = next_poll;
        const auto top = Clock::now();
        if (auto at = pacing_.next_wake(top)) wake = std::min(wake, *at);
        // While a key frame is asked for, only it goes (at its turn), and while every picture is
        // a key frame, only new pictures: no repeats, no refinements.
        const bool keyed = pacing_.deltas_wait(top);
        const bool alive = keep_alive_.count() > 0 && !last_.empty() && !pending_ && !keyed;
        if (alive) wake = std::min(wake, last_sent_at_ + keep_alive_);
        if (refining_ && !pending_ && !keyed) wake = std::min(wake, next_refine_at_);
        if (pending_) {
            const auto now = Clock::now();
            wake = std::min(wake, change_at_locked(now));
        }
        cv_.wait_until(lock, wake);
        if (stopped_) break;
        auto now = Clock::now();
        if (now >= next_poll) {
            poll_locked(now);
            follow_motion_locked(now);
            next_poll = now + kPollEvery;
        }
        if (!encoder_ || last_.empty()) continue;
        if (pending_ && now >= change_at_locked(now)) {
            encode_new_locked(now, repeat_timestamp(now));
        } else if (pacing_.key_due(now)) {
            // A picture waiting for its turn is the one a key frame shows.
            if (pending_) encode_new_locked(now, repeat_timestamp(now));
            else encode_key_locked(now, repeat_timestamp(now));
        } else if (refine_locked(now)) {
        } else if (!pending_ && !pacing_.deltas_wait(now) &&
                   (pacing_.refine_due(now) || (alive && now >= last_sent_at_ + keep_alive_))) {
            // (Not while a picture waits: last_ holds it, and it is not the one on screen; coded as
            // a repeat it would come out as a key frame at the wrong quantiser.)
            // The same picture again at its quantiser: unchanged blocks only.
            encode_locked(now, repeat_timestamp(now), false, QpControl::Kind::Refine, 0, 0);
        }
    }
}

}  // namespace lkpub
