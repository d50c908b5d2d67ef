// The own-encoder path of a session's video: pictures are coded by our encoder (video_encoder.h)
// and handed to the engine as access units. What the engine asks for (key frames, a target bit
// rate and frame rate) is polled and followed here.
//
// - A picture that does not change costs nothing: it is not coded again.
// - Each picture's quantiser is ours (QpControl): a change is coded at once, sized to reach the
//   viewer fast (coarse for a page turned after stillness), then the same picture again at finer
//   quantisers, each pass within the link budget, until it is sharp; then nothing.
// - Key frames are coded only when the engine asks (a viewer joined, lost a picture, the sender
//   switched), at the next picture or at once on a still screen, and no more often than the link
//   can carry them (EncodePacing). While one is asked for nothing else goes: the engine's sender
//   asks after losing a unit and holds every delta frame until a key frame comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "frame_copy.h"
#include "video_encoder.h"

namespace lkpub {

struct RateTarget {
    uint32_t bitrate_bps = 0;
    double fps = 0;
};

// The engine's target bit rate capped by what the session was started with (a zero or missing
// target leaves the cap), never below a floor the encoder can work with. The frame rate stays the
// session's: the engine's is the rate it measures of the units we hand it, so following it would
// ratchet down and never up (seen on a capped uplink: 30, 20, 6, then 2 fps, at a target that
// carried ten times that; the link budget is what bounds the pictures on a narrow link).
RateTarget follow_rate(const RateTarget& engine, const RateTarget& cap);

// What has been coded and not yet carried by the link at the target rate, in bits (a leaky
// bucket). The engine's sender queues what we hand it and its bandwidth estimate collapses when
// the queue grows (measured: a 1 Mbit/s uplink fell to 0.2 Mbit/s and 1.5 frames a second), so a
// new picture waits while more than `limit` seconds of the target are queued.
class LinkBudget {
public:
    using Clock = std::chrono::steady_clock;
    explicit LinkBudget(std::chrono::milliseconds limit = std::chrono::milliseconds(1000)) : limit_(limit) {}
    void coded(Clock::time_point now, size_t bytes, uint32_t target_bps);
    // When a new picture may be coded (now, or once enough has drained); with `need_bits`, once
    // that much more fits under `share` of the limit.
    Clock::time_point free_at(Clock::time_point now, uint32_t target_bps, double need_bits = 0, double share = 1.0);
    // What may still be coded now before the queue reaches `share` of the limit (negative when
    // it is past it), in bits.
    double room(Clock::time_point now, uint32_t target_bps, double share = 1.0);
    std::chrono::milliseconds limit() const { return limit_; }

private:
    void drain(Clock::time_point now, uint32_t target_bps);
    const std::chrono::milliseconds limit_;
    double bits_ = 0;
    Clock::time_point at_{};
};

// Whether the screen shows moving content (a video, a game, a long scroll) or text and stills.
// Moving content is coded with the encoder's camera tools (a third less CPU for a fully changing
// picture); text keeps the screen-content tools. Each switch starts a new encoder, whose first
// picture is a key frame, so it takes a sustained run of large changes, and a mode is kept for a
// while before the next switch. Pure, on a clock given by the caller.
struct MotionRules {
    double share = 0.25;  // of the picture's rows changed: a large change
    // Large changes within the window that make moving content: at least 10 a second for 1.5 s
    // (a burst of ten, a scroll of a few lines, is not).
    std::chrono::milliseconds window{1500};
    unsigned pictures = 15;
    std::chrono::milliseconds quiet{1500};  // without a large change: moving no more
    std::chrono::milliseconds dwell{3000};  // in a mode at least, between switches
};

class MotionSense {
public:
    using Clock = std::chrono::steady_clock;
    using Rules = MotionRules;
    explicit MotionSense(Rules rules = {}) : rules_(rules) {}
    // A changed picture, `share` (0..1) of its rows changed.
    void changed(Clock::time_point now, double share);
    // Whether the content counts as moving now.
    bool moving(Clock::time_point now);
    void reset();

private:
    Rules rules_;
    std::vector<Clock::time_point> large_;  // the large changes within the window, ascending
    std::optional<Clock::time_point> last_large_;
    bool moving_ = false;
    std::optional<Clock::time_point> switched_at_;
};

// The quantiser a picture a viewer sees sharp is refined to: finer where the link carries it.
int refine_goal_qp(uint32_t bitrate_bps);
// The coarsest quantiser a change is coded at: coarse enough to reach the viewer fast, fine
// enough that the encoder codes the change rather than keeping the old blocks (at QP 51 a
// changed page of text came out as 72 bytes of skipped blocks). Below 1 Mbit/s none: a picture
// must fit the link.
int coarsest_qp_for(uint32_t bitrate_bps);

// The quantiser of each picture, from a model of its size: bits = complexity * changed pixels *
// 2^(-QP/6), the complexity learnt from the pictures just coded. Pure.
class QpControl {
public:
    static constexpr int kMinQp = 18;  // finer buys nothing a viewer sees
    static constexpr int kMaxQp = 51;
    // A refinement lowers the quantiser by at least this much: what a smaller step would add
    // falls below the finer quantiser's threshold, and the encoder codes next to nothing.
    static constexpr int kMinStep = 6;
    enum class Kind {
        Moving,  // a change in a run of changes: motion-compensated, cheap per pixel
        Turn,    // a change after stillness, or a key frame: new content, costly per pixel
        Refine,  // the picture on screen again, finer
    };
    // The quantiser for a new picture that changed `share` (0..1) of its `pixels`, to come out
    // within `budget_bits`.
    int change_qp(Kind kind, double pixels, double share, double budget_bits) const;
    // The next refinement of the picture on screen within `budget_bits`: the finest quantiser
    // down to `goal` that fits, at least kMinStep finer than the picture's (past the goal when
    // the picture is closer to it than that); none when the picture is within half a step of
    // the goal, or no step
    // fits and `budget_bits` is short of `full_bits` (the link has more to give later; with the
    // whole of it a step goes, whatever it costs).
    std::optional<int> refine_qp(int goal, double budget_bits, double full_bits) const;
    // What a picture at `qp` is expected to cost (a refinement: from the picture's quantiser).
    double predict(Kind kind, int qp, double pixels, double share) const;
    // A picture was coded: its size teaches the model.
    void coded(Kind kind, int qp, double pixels, double share, double bits);
    // The quantiser of the picture on screen: where its refinement starts.
    int picture_qp() const { return picture_qp_; }

private:
    static double scale(int qp);  // 2^(-qp/6)
    // Bits * 2^(QP/6) per changed pixel; a text page costs about this much (learnt after one).
    double complexity_[2] = {60.0, 60.0};  // Moving, Turn
    // Refinement bits against the model's difference of the picture's content at two quantisers.
    double refine_factor_ = 0.5;
    double content_ = 0;  // the picture on screen: bits * 2^(QP/6) of its change
    int picture_qp_ = kMaxQp;
};

// When to code: the refinements after a change and the spacing of key frames. Pure, on a clock
// given by the caller.
class EncodePacing {
public:
    using Clock = std::chrono::steady_clock;
    struct Plan {
        // After a change (or a key frame), the same picture again this long after it.
        std::vector<std::chrono::milliseconds> refine_after;
        // Key frames at most this often...
        std::chrono::milliseconds min_key_gap{500};
        // ... and spaced so that they take at most this share of the target bit rate: a large key
        // frame on a narrow link waits longer (answering every request at once is a storm that
        // never lets the link recover).
        double key_share = 0.5;
        // ... but never longer than this: a viewer that lost a picture sees nothing until then.
        std::chrono::milliseconds max_key_gap{3000};
        // On a still screen, the last picture again (coded as skipped blocks, a few bytes) this
        // often: the engine learns of a viewer's key-frame request only when it is handed a frame,
        // so without these a viewer joining a still screen would wait for the next change.
        std::chrono::milliseconds keep_alive{500};
        // When moving content gets the encoder's camera tools.
        MotionSense::Rules motion{};
        // A request this soon after a key frame that answered one says that key frame was lost in
        // front of the engine's sender (its congestion window drops every n-th unit, and the sender
        // then holds delta frames until a key frame): the answer is two key frames in a row, of
        // which any drop pattern but "all" lets one through. 0: one key frame per request.
        std::chrono::milliseconds spare_within{6000};
        // ... and for this long every new picture is a key frame (no refinements, no repeats):
        // while the window drops units, a delta frame after a lost one shows nothing, a key frame
        // always does. Each time the drops come back soon after (within five times the period), it
        // doubles, up to eight times this. 0: none.
        std::chrono::milliseconds keys_only{2000};
    };
    static Plan default_plan();

    explicit EncodePacing(Plan plan = default_plan()) : plan_(std::move(plan)) {}

    void key_requested(Clock::time_point now);
    bool key_pending() const { return key_pending_; }
    // When a pending key frame may be coded.
    Clock::time_point key_turn() const { return next_key_at_; }
    // Whether every new picture is to be a key frame now, and until when.
    bool keys_only(Clock::time_point now) const { return now < keys_until_; }
    // Whether delta frames of the picture on screen (refinements, repeats) wait now: while a key
    // frame is asked for, and while every picture is a key frame.
    bool deltas_wait(Clock::time_point now) const { return key_pending_ || keys_only(now); }
    Clock::time_point keys_until() const { return keys_until_; }
    // Whether the picture coded now is to be a key frame.
    bool key_due(Clock::time_point now) const { return key_pending_ && now >= next_key_at_; }
    // A picture was coded: a key frame answers the request and spaces the next one.
    void coded(Clock::time_point now, bool key, size_t bytes, uint32_t target_bps);
    // A new picture (or a key frame, which the rate control codes coarser) to refine.
    void changed(Clock::time_point now);
    // True when a refinement is due now; refinements whose time passed unseen are folded into
    // this one.
    bool refine_due(Clock::time_point now);
    // When something is due next (a refinement, a pending key frame's turn, the end of the
    // key frames only), if anything.
    std::optional<Clock::time_point> next_wake(Clock::time_point now) const;

private:
    Plan plan_;
    bool key_pending_ = false;
    bool spare_ = false;  // the key frame coded next is followed by another one at once
    Clock::time_point next_key_at_{};
    std::optional<Clock::time_point> answered_at_;  // of the last key frame that answered a request
    Clock::time_point keys_until_{};
    std::chrono::milliseconds keys_for_{0};     // the last period of key frames only
    std::vector<Clock::time_point> refine_at_;  // ascending
};

class EncodedVideo {
public:
    using Clock = std::chrono::steady_clock;
    struct Feedback {
        bool key_requested = false;
        std::optional<RateTarget> rate;
    };
    struct Stats {
        uint64_t frames = 0, key_frames = 0, qp_sum = 0;
        double encode_seconds = 0;
    };
    // Hands one access unit to the engine.
    using Send = std::function<void(const AccessUnit&, uint32_t width, uint32_t height, int64_t timestamp_us)>;
    // Takes what the engine asked for since the last call.
    using Poll = std::function<Feedback()>;
    using MakeEncoder = std::function<std::unique_ptr<VideoEncoder>(const EncoderConfig&)>;

    // Polls are made at every picture and at least this often in between.
    static constexpr auto kPollEvery = std::chrono::milliseconds(100);
    // A change after this much stillness is a page turn: its first picture takes at most
    // kTurnSeconds of the target, so that the engine's pacer hands it to the viewer fast.
    static constexpr auto kStillAfter = std::chrono::milliseconds(250);
    static constexpr double kTurnSeconds = 0.2;
    // A moving run's pictures wait while more than this share of the link budget's limit is
    // queued: on a narrow link the frame rate gives way before the queue (and the delay) grows.
    static constexpr double kMovingQueue = 0.25;
    // Refinements start this many frame times after the last picture (a moving run goes on
    // without them), while at most kRefineStart of the link budget's limit is queued, and each
    // fills it up to kRefineUpTo of the limit (kRefineUpToWide from kWideBps on: there the
    // engine's pacer sends faster than the target, and a 1080p page of text sharp within a second
    // takes more than a second of a 3 Mbit/s target; a narrow link's queue stays at the limit).
    static constexpr double kRefineFrames = 2;
    static constexpr double kRefineStart = 0.5;
    static constexpr double kRefineUpTo = 1.0;
    static constexpr double kRefineUpToWide = 1.5;
    static constexpr uint32_t kWideBps = 2000000;
    // For an encoder with its own rate control: a finer quantiser cap (a wider link) is taken up
    // only this long after the last change of cap, and only with this much room above its bound:
    // each change starts a new encoder, whose first picture is a key frame.
    static constexpr auto kFinerCapAfter = std::chrono::seconds(5);
    static constexpr double kFinerCapRoom = 1.25;

    EncodedVideo(RateTarget cap, MakeEncoder make, Send send, Poll poll,
                 EncodePacing::Plan plan = EncodePacing::default_plan());
    ~EncodedVideo();
    EncodedVideo(const EncodedVideo&) = delete;
    EncodedVideo& operator=(const EncodedVideo&) = delete;

    // Codes the picture if it differs from the last one (or a key frame is due), at most at the
    // engine's target frame rate and while the link budget allows: a picture that comes sooner
    // waits for its turn, and is replaced by a newer one that comes in the meantime. Odd sizes
    // lose their last column or row.
    void push(const Nv12Picture& picture, int64_t timestamp_us);
    // No send starts after it returns, and one in progress has ended.
    void stop();
    Stats stats() const;
    // The encoder in use ("OpenH264", ...), empty before the first picture.
    std::string encoder_name() const;

private:
    void run();
    void poll_locked(Clock::time_point now);
    // Codes last_ at `qp` (0: the quantiser left as it is); `kind` and `share` teach the model.
    void encode_locked(Clock::time_point now, int64_t timestamp_us, bool force_key, QpControl::Kind kind, int qp,
                       double share);
    // Codes last_ as a new picture (or a key frame of it): a key frame if one is due, at the
    // quantiser its budget allows; the next may follow at the rate.
    void encode_new_locked(Clock::time_point now, int64_t timestamp_us);
    void encode_key_locked(Clock::time_point now, int64_t timestamp_us);
    // One refinement of the picture on screen if one is due and fits; true when coded.
    bool refine_locked(Clock::time_point now);
    // What a new picture's budget allows (a page turn: kTurnSeconds of the target; a moving run:
    // the target over the time since the last change), within the link budget.
    int change_qp_locked(Clock::time_point now, QpControl::Kind kind, double share);
    QpControl::Kind change_kind(Clock::time_point now, bool key) const;
    // When the pending picture may be coded: at the frame rate, and once what it needs at least
    // (at the coarsest quantiser) fits under the link budget's limit, a moving run's under
    // kMovingQueue of it.
    Clock::time_point change_at_locked(Clock::time_point now);
    // A new encoder for the current size, rate and cap; false when none could be made.
    bool reconfigure_locked(Clock::time_point now, uint32_t w, uint32_t h, bool motion = false);
    // Moving content ended while the camera tools code it: a new encoder for text, its key frame
    // the picture on screen.
    void follow_motion_locked(Clock::time_point now);
    // An encoder that keeps its own rate control gets a quantiser cap by the target (max_qp_for);
    // each change of cap starts a new encoder.
    void follow_cap_locked(Clock::time_point now);
    int64_t repeat_timestamp(Clock::time_point now) const;
    double pixels() const { return double(width_) * double(height_); }

    const RateTarget cap_;
    const MakeEncoder make_;
    const Send send_;
    const Poll poll_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
    EncodePacing pacing_;
    MotionSense motion_;
    LinkBudget budget_;
    const std::chrono::milliseconds keep_alive_;
    RateTarget rate_;
    std::unique_ptr<VideoEncoder> encoder_;
    EncoderConfig config_;
    I420Frame last_;  // the last picture, as the encoder reads it
    uint32_t width_ = 0, height_ = 0;
    int64_t last_pushed_ts_ = 0;
    Clock::time_point last_pushed_at_{};
    int64_t last_sent_ts_ = INT64_MIN;
    bool pending_ = false;              // last_ waits for its turn (the frame rate)
    double pending_share_ = 0;          // of the picture that changed since the last one coded
    Clock::time_point next_code_at_{};  // when the next new picture may be coded
    Clock::time_point cap_changed_at_{};
    Clock::time_point last_sent_at_{};
    Clock::time_point last_change_at_{};  // when the last new picture was coded
    QpControl qp_;
    bool own_qp_ = false;    // the encoder takes our quantisers
    bool refining_ = false;  // the picture on screen is to be refined
    Clock::time_point next_refine_at_{};
    AccessUnit unit_;
    Stats stats_;
    std::thread worker_;
};

}  // namespace lkpub
