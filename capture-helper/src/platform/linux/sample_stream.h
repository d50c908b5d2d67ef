// What every Linux capture stream shares, whatever gives it pictures (X11 reads, a PipeWire cast):
// the outputs and their sample queues, frames converted and handed out with a bound on how many
// are in flight, audio chunks, a paced video thread, and a stop that waits for every posted sample.
#ifndef QUORVIX_LINUX_SAMPLE_STREAM_H
#define QUORVIX_LINUX_SAMPLE_STREAM_H

#include "frames.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "pulse.h"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvix::linuxdesk {

// Bookkeeping shared by a stream and the samples it has handed out.
struct FrameBook {
    std::mutex m;
    std::condition_variable cv;
    int framesInFlight = 0;
    int tasksInFlight = 0;
    bool stopping = false;
    std::vector<std::vector<uint8_t>> pool;
};

// One video sample: a converted picture, or an idle frame without one.
struct Frame {
    std::shared_ptr<FrameBook> book;
    platform::FrameStatus status = platform::FrameStatus::Idle;
    std::vector<uint8_t> data;
    Converted info;
    bool hasImage = false;
    double pts = 0;
    ~Frame();
    // Converts `view` into this frame (tw x th, NV12 or BGRA); false for an empty picture.
    bool fill(const BgrxView& view, int tw, int th, bool nv12, std::vector<uint8_t>& scratch);
};

class SampleStream : public platform::Stream {
public:
    using Clock = std::chrono::steady_clock;

    SampleStream();
    ~SampleStream() override;

    std::optional<platform::Error> addOutput(platform::OutputType type, platform::StreamOutput& output,
                                             std::shared_ptr<platform::SerialQueue> queue) override;
    void start(platform::StartCompletion completion) override;
    void stop(platform::StopCompletion completion) override;

protected:
    // On the stream's own thread: set up, answer `completion` once, then produce until halted.
    virtual void run(platform::StartCompletion completion) = 0;

    // Ends the video thread and the audio, and waits until every posted sample has been handled.
    // A derived stream calls it first thing in its destructor.
    void halt();
    // True once a stop has begun (the video thread should give up what it waits for).
    bool halting() const { return halting_; }
    const std::atomic<bool>* haltFlag() const { return &halting_; }

    bool hasOutput(platform::OutputType t) const;
    // Waits until `until`; false when the stream is stopping.
    bool waitTick(Clock::time_point until);
    // Waits until `fd` has input or `until`, whichever comes first; false when the stream is
    // stopping.
    bool waitInput(int fd, Clock::time_point until);
    // A new frame, or null while `depthLimit` frames are still being handled (a slow handler:
    // drop, no backlog).
    std::shared_ptr<Frame> newFrame(int depthLimit);
    void deliverFrame(const std::shared_ptr<Frame>& frame);
    // `age`: seconds since the first frame was recorded (the sample is stamped with that instant).
    void deliverAudio(const float* pcm, size_t frames, double age = 0);
    // Starts recording the audio the rule hears, delivered as audio samples.
    bool startAudio(const AudioRule& rule, std::string& error);

    std::shared_ptr<FrameBook> book_;

private:
    struct Registration {
        platform::OutputType type;
        platform::StreamOutput* output;
        std::shared_ptr<platform::SerialQueue> queue;
    };
    void post(const Registration& r, std::function<void()> task);

    std::vector<Registration> outputs_;
    std::atomic<bool> started_{false}, halting_{false};
    int wakeFd_ = -1;  // readable once a stop has begun: ends a wait for input
    std::thread video_, stopper_;
    std::unique_ptr<PulseCapture> audio_;
};

// The stream's pacing: the interval between frames asked for, within sane bounds.
double frameInterval(const platform::StreamConfiguration& cfg);

// When a capture loop reads the screen. A change is read as soon as it is known, not at the next
// tick of a clock of our own: that would add up to a whole period of waiting, and a clock beating
// against an application's own frame clock merges two of its frames into one whenever either is
// a little late. Reads stay within the frame rate: each moves a due time a period on (from the
// read, or from the previous due time when reads come early), and a read may start at most half a
// period before it is due, the leeway the engine's own frame-rate limiter gives. The periodic
// tick remains for what sends no event: idle frames, the pointer, a window's geometry.
class ReadPacer {
public:
    using Clock = std::chrono::steady_clock;
    explicit ReadPacer(Clock::duration period, Clock::time_point start = Clock::now())
        : period_(period), tick_(start), due_(start) {}
    Clock::time_point nextTick() const { return tick_; }
    // Whether the tick has come by `now`; the next one is then a period on (after a stall, a
    // period from now: no burst).
    bool ticked(Clock::time_point now) {
        if (now < tick_) return false;
        tick_ += period_;
        if (now > tick_ + period_ * 2) tick_ = now;
        return true;
    }
    // The earliest a read of a change may start.
    Clock::time_point earliestRead() const { return due_ - period_ / 2; }
    // A read of a change starts at `now`.
    void reading(Clock::time_point now) { due_ = std::max(due_, now) + period_; }

private:
    Clock::duration period_;
    Clock::time_point tick_, due_;
};

// When the first change after a still spell is read. An X client draws a repaint in many
// requests, each on screen at once: a terminal redrawing its page, a toolkit its widgets, over
// tens of milliseconds. Read at its first damage, the change is the previous picture with a few
// strokes of the new one, and that is what the viewer gets for a second or two: the engine codes
// a change after a still spell as one large key frame and then drops the complete picture and
// the repeats after it until its rate budget recovers. So a change after a still spell is read
// once its damage has been quiet for a moment (bounded); a moving screen is read as before, at
// once.
class RepaintSettle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kStill = std::chrono::milliseconds(500);
    static constexpr Clock::duration kQuiet = std::chrono::milliseconds(20);
    static constexpr Clock::duration kLongest = std::chrono::milliseconds(100);

    // Damage seen at `now`.
    void damaged(Clock::time_point now) {
        if (!settling_ && (!read_ || now - lastRead_ >= kStill)) {
            settling_ = true;
            first_ = now;
        }
        lastDamage_ = now;
    }
    // Whether a change waits for its damage to go quiet; it may then be read from readAt().
    bool settling() const { return settling_; }
    Clock::time_point readAt() const { return std::min(lastDamage_ + kQuiet, first_ + kLongest); }
    // A change was read at `now`.
    void reading(Clock::time_point now) {
        settling_ = false;
        read_ = true;
        lastRead_ = now;
    }

private:
    bool settling_ = false, read_ = false;
    Clock::time_point first_{}, lastDamage_{}, lastRead_{};
};

}  // namespace quorvix::linuxdesk

#endif
