/*
 * Runs the common part of a capture stream: a video thread that executes the derived class's run,
 * and sample delivery onto the callers' queues. Pictures go from newFrame through Frame::fill to
 * deliverFrame, audio from PulseCapture to deliverAudio, and both reach the outputs through post.
 * A FrameBook shared by the stream, its frames and its posted tasks counts what is in flight and
 * recycles pixel memory. Outputs must be added before start; halt ends the producers and then
 * waits for the tasks.
 */
#include "sample_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace quorvix::linuxdesk {
namespace {

// Presents a Frame as a PixelBuffer and shares its ownership. Locking has nothing to do, as the
// pixels sit in ordinary memory; for NV12 both planes are in one vector, the second at offset1.
class FramePixels final : public platform::PixelBuffer {
public:
    explicit FramePixels(std::shared_ptr<const Frame> frame) : frame_(std::move(frame)), f_(*frame_) {}
    size_t planeCount() const override { return f_.info.nv12 ? 2 : 1; }
    size_t width() const override { return size_t(f_.info.width); }
    size_t height() const override { return size_t(f_.info.height); }
    size_t dataSize() const override { return f_.data.size(); }
    bool lockReadOnly() override { return true; }
    void unlockReadOnly() override {}
    const uint8_t* planeBaseAddress(size_t plane) const override {
        if (plane == 0) return f_.data.data();
        if (plane == 1 && f_.info.nv12) return f_.data.data() + f_.info.offset1;
        return nullptr;
    }
    size_t planeBytesPerRow(size_t plane) const override {
        if (plane == 0) return f_.info.stride0;
        if (plane == 1 && f_.info.nv12) return f_.info.stride1;
        return 0;
    }
    // A kept frame counts as in flight: its memory goes back to the pool when the last owner
    // lets go.
    std::shared_ptr<platform::PixelBuffer> retain() override { return std::make_shared<FramePixels>(frame_); }

private:
    std::shared_ptr<const Frame> frame_;
    // Refers into *frame_, so frame_ must stay declared first: members are initialized in
    // declaration order.
    const Frame& f_;
};

}  // namespace

double frameInterval(const platform::StreamConfiguration& cfg) {
    const auto& mi = cfg.minimumFrameInterval;
    // 1/60 gives about 16.7 ms, and a zero or negative part falls back to the default rate. The
    // clamp then turns 1/1000 into 1/240 s and 30/1 into 10 s.
    double s = mi.timescale > 0 && mi.value > 0 ? double(mi.value) / mi.timescale : 1.0 / platform::kDefaultFrameRate;
    return std::clamp(s, 1.0 / platform::kMaxDisplayFrameRate, 10.0);
}

Frame::~Frame() {
    // Runs on whichever thread drops the last reference, and needs book to be set. It frees a slot
    // for newFrame and returns the pixel memory; an idle frame has none to return.
    std::lock_guard<std::mutex> g(book->m);
    --book->framesInFlight;
    if (!data.empty()) book->pool.push_back(std::move(data));
    book->cv.notify_all();
}

bool Frame::fill(const BgrxView& view, int tw, int th, bool nv12, std::vector<uint8_t>& scratch) {
    {
        std::lock_guard<std::mutex> g(book->m);
        if (!book->pool.empty()) {
            data = std::move(book->pool.back());
            book->pool.pop_back();
        }
    }
    if (!convertFrame(view, tw, th, nv12, scratch, data, info)) return false;
    status = platform::FrameStatus::Complete;
    hasImage = true;
    return true;
}

SampleStream::SampleStream() : book_(std::make_shared<FrameBook>()), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SampleStream::~SampleStream() {
    halt();
    // The last owner can let go on the stream's own thread (a start that failed at once, whose
    // completion held the source): that thread ends right after, it cannot join itself.
    if (video_.joinable()) video_.detach();
    if (stopper_.joinable()) {
        if (stopper_.get_id() == std::this_thread::get_id()) stopper_.detach();
        else stopper_.join();
    }
    // A detached video thread has returned from its waits (halt saw to that) before this runs.
    if (wakeFd_ >= 0) close(wakeFd_);
}

std::optional<platform::Error> SampleStream::addOutput(platform::OutputType type, platform::StreamOutput& output,
                                                       std::shared_ptr<platform::SerialQueue> queue) {
    if (!queue) return platform::Error{"no sample queue given"};
    if (started_) return platform::Error{"the stream has already started"};
    outputs_.push_back({type, &output, std::move(queue)});
    return std::nullopt;
}

void SampleStream::start(platform::StartCompletion completion) {
    if (started_.exchange(true)) {
        completion(platform::Error{"the stream has already started"});
        return;
    }
    video_ = std::thread([this, completion = std::move(completion)]() mutable { run(std::move(completion)); });
}

void SampleStream::stop(platform::StopCompletion completion) {
    if (stopper_.joinable()) {  // a second stop: answer once the first is done
        stopper_.join();
        completion(std::nullopt);
        return;
    }
    stopper_ = std::thread([this, completion = std::move(completion)] {
        halt();
        completion(std::nullopt);
    });
}

void SampleStream::halt() {
    // The flag and both wakeups come before the join, or it could be left waiting on a sleeping
    // video thread. Producers end before the final wait, since a sample posted after it would
    // escape the count. A sample task must not call this: it is itself still counted, so the wait
    // would not end.
    halting_ = true;
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    }
    {
        std::lock_guard<std::mutex> g(book_->m);
        book_->stopping = true;
        book_->cv.notify_all();
    }
    if (video_.joinable() && video_.get_id() != std::this_thread::get_id()) video_.join();
    if (audio_) audio_->stop();
    std::unique_lock<std::mutex> g(book_->m);
    book_->cv.wait(g, [&] { return book_->tasksInFlight == 0; });
}

bool SampleStream::hasOutput(platform::OutputType t) const {
    return std::any_of(outputs_.begin(), outputs_.end(), [&](const Registration& r) { return r.type == t; });
}

bool SampleStream::waitTick(Clock::time_point until) {
    std::unique_lock<std::mutex> g(book_->m);
    return !book_->cv.wait_until(g, until, [&] { return book_->stopping; });
}

bool SampleStream::waitInput(int fd, Clock::time_point until) {
    if (wakeFd_ < 0) return waitTick(until);
    for (;;) {
        if (halting_) return false;
        auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) return true;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // The remaining time is split for ppoll: 1.5 s becomes 1 s and 500000000 ns. Each pass
        // computes it afresh, so an interrupted call does not lengthen the wait.
        timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int r = ppoll(fds, 2, &ts, nullptr);
        // A stop wins over input that arrived with it. The eventfd is not read back, so it stays
        // readable and later waits end at once too.
        if (r > 0 && fds[1].revents) return false;
        if (r > 0 && fds[0].revents) return true;
    }
}

std::shared_ptr<Frame> SampleStream::newFrame(int depthLimit) {
    {
        std::lock_guard<std::mutex> g(book_->m);
        // Check and increment share one lock, so callers cannot pass the limit together: at
        // depthLimit 3, a fourth frame is refused until one is destroyed.
        if (book_->framesInFlight >= depthLimit) return nullptr;
        ++book_->framesInFlight;
    }
    auto frame = std::make_shared<Frame>();
    frame->book = book_;
    frame->pts = monotonicSeconds();
    return frame;
}

void SampleStream::post(const Registration& r, std::function<void()> task) {
    {
        std::lock_guard<std::mutex> g(book_->m);
        // Counted before it is queued, so halt cannot see zero while this task is on its way.
        ++book_->tasksInFlight;
    }
    // The task holds the book rather than the stream, which may be destroyed as soon as the count
    // reaches zero.
    auto book = book_;
    r.queue->post([book, task = std::move(task)] {
        task();
        std::lock_guard<std::mutex> g(book->m);
        --book->tasksInFlight;
        book->cv.notify_all();
    });
}

void SampleStream::deliverFrame(const std::shared_ptr<Frame>& frame) {
    for (const auto& r : outputs_) {
        if (r.type != platform::OutputType::Screen) continue;
        platform::StreamOutput* out = r.output;
        post(r, [frame, out] {
            FramePixels pixels(frame);
            platform::VideoFrame f{frame->status, frame->hasImage ? &pixels : nullptr, frame->pts};
            out->didOutputFrame(f);
        });
    }
}

void SampleStream::deliverAudio(const float* pcm, size_t frames, double age) {
    // The tasks run later, so the samples are copied once and the audio outputs share that copy.
    auto data = std::make_shared<std::vector<float>>(pcm, pcm + frames * kAudioChannels);
    // With an age of 0.02 at 100.00 s, the stamp is 99.98 s.
    double pts = monotonicSeconds() - age;
    for (const auto& r : outputs_) {
        if (r.type != platform::OutputType::Audio) continue;
        platform::StreamOutput* out = r.output;
        post(r, [data, out, pts] {
            // Interleaved, packed 32-bit float stereo at 48 kHz.
            platform::AudioSamples s{platform::AudioSamples::Format{double(kAudioRate), uint32_t(kAudioChannels), true},
                                     platform::AudioPlanes{std::span<const float>(*data)}, pts};
            out->didOutputAudio(s);
        });
    }
}

bool SampleStream::startAudio(const AudioRule& rule, std::string& error) {
    // The callback captures this, so recording has to stop before the stream goes; halt sees to
    // it.
    audio_ = PulseCapture::start(
        rule, [this](const float* pcm, size_t n, double age) { deliverAudio(pcm, n, age); }, error);
    return audio_ != nullptr;
}

}  // namespace quorvix::linuxdesk
