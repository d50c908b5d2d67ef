#include "stream.h"

#include "platform/x11/grab.h"
#include "platform/x11/pulse.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>

namespace quorvix::wayland {
namespace {

using platform::ContentFilter;
using Clock = std::chrono::steady_clock;

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool sameSize(const PortalStream& s, const Output& o) {
    if (!s.size) return false;
    auto [w, h] = *s.size;
    return (w == o.width && h == o.height) || (w == o.pixelWidth && h == o.pixelHeight);
}

// Bookkeeping shared by the stream and the samples it has handed out.
struct Shared {
    std::mutex m;
    std::condition_variable cv;
    int framesInFlight = 0;
    int tasksInFlight = 0;
    std::vector<std::vector<uint8_t>> pool;
};

struct Frame {
    std::shared_ptr<Shared> shared;
    platform::FrameStatus status = platform::FrameStatus::Idle;
    std::vector<uint8_t> data;
    x11::Converted info;
    bool hasImage = false;
    double pts = 0;
    ~Frame() {
        std::lock_guard<std::mutex> g(shared->m);
        --shared->framesInFlight;
        if (!data.empty()) shared->pool.push_back(std::move(data));
        shared->cv.notify_all();
    }
};

class FramePixels final : public platform::PixelBuffer {
public:
    explicit FramePixels(const Frame& f) : f_(f) {}
    size_t planeCount() const override { return f_.info.nv12 ? 2 : 1; }
    size_t width() const override { return size_t(f_.info.width); }
    size_t height() const override { return size_t(f_.info.height); }
    size_t dataSize() const override { return f_.data.size(); }
    bool lockReadOnly() override { return true; }
    void unlockReadOnly() override {}
    const uint8_t* planeBaseAddress(size_t plane) const override {
        if (plane == 0) return f_.data.data();
        return plane == 1 && f_.info.nv12 ? f_.data.data() + f_.info.offset1 : nullptr;
    }
    size_t planeBytesPerRow(size_t plane) const override {
        if (plane == 0) return f_.info.stride0;
        return plane == 1 && f_.info.nv12 ? f_.info.stride1 : 0;
    }

private:
    const Frame& f_;
};

class VideoSample final : public platform::SampleBuffer {
public:
    explicit VideoSample(Frame& f) : f_(f), pixels_(f) {}
    bool isValid() const override { return true; }
    platform::FrameStatusAttachment frameStatus() const override {
        return {platform::FrameStatusAttachment::Presence::Integer, int64_t(f_.status)};
    }
    platform::PixelBuffer* imageBuffer() const override {
        return f_.hasImage ? const_cast<FramePixels*>(&pixels_) : nullptr;
    }
    platform::PresentationTime presentationTime() const override { return {true, f_.pts}; }
    std::optional<platform::AudioFormat> formatDescription() const override { return std::nullopt; }
    bool audioBufferList(platform::AudioBufferList&) const override { return false; }

private:
    Frame& f_;
    FramePixels pixels_;
};

class AudioSample final : public platform::SampleBuffer {
public:
    AudioSample(const std::vector<float>& pcm, double pts) : pcm_(pcm), pts_(pts) {}
    bool isValid() const override { return true; }
    platform::FrameStatusAttachment frameStatus() const override { return {}; }
    platform::PixelBuffer* imageBuffer() const override { return nullptr; }
    platform::PresentationTime presentationTime() const override { return {true, pts_}; }
    std::optional<platform::AudioFormat> formatDescription() const override {
        // Interleaved, packed 32-bit float stereo at 48 kHz.
        return platform::AudioFormat{double(x11::kAudioRate), platform::kAudioFormatFlagIsFloat | 0x8u, 32,
                                     uint32_t(x11::kAudioChannels)};
    }
    bool audioBufferList(platform::AudioBufferList& out) const override {
        out.assign(1, platform::AudioBuffer{pcm_.data(), uint32_t(pcm_.size() * sizeof(float)),
                                            uint32_t(x11::kAudioChannels)});
        return true;
    }

private:
    const std::vector<float>& pcm_;
    double pts_;
};

struct Registration {
    platform::OutputType type;
    platform::StreamOutput* output;
    std::shared_ptr<platform::SerialQueue> queue;
};

const char* const kNoWindowCapture =
    "this desktop cannot share a single window or application: its screen capture portal offers whole "
    "screens only";

class WaylandStream final : public platform::Stream {
public:
    WaylandStream(CastContext& ctx, const ContentFilter& f, const platform::StreamConfiguration& cfg,
                  platform::StreamOutput& delegate)
        : ctx_(ctx), filter_(f), cfg_(cfg), delegate_(delegate), shared_(std::make_shared<Shared>()) {}

    ~WaylandStream() override {
        halt();
        if (stopper_.joinable()) {
            if (stopper_.get_id() == std::this_thread::get_id())
                stopper_.detach();
            else
                stopper_.join();
        }
    }

    std::optional<platform::Error> addOutput(platform::OutputType type, platform::StreamOutput& output,
                                             std::shared_ptr<platform::SerialQueue> queue) override {
        if (!queue) return platform::Error{"no sample queue given"};
        if (started_) return platform::Error{"the stream has already started"};
        outputs_.push_back({type, &output, std::move(queue)});
        return std::nullopt;
    }

    void start(platform::StartCompletion completion) override {
        if (started_.exchange(true)) {
            completion(platform::Error{"the stream has already started"});
            return;
        }
        video_ = std::thread([this, completion = std::move(completion)]() mutable { run(std::move(completion)); });
    }

    void stop(platform::StopCompletion completion) override {
        if (stopper_.joinable()) {
            stopper_.join();
            completion(std::nullopt);
            return;
        }
        stopper_ = std::thread([this, completion = std::move(completion)] {
            halt();
            completion(std::nullopt);
        });
    }

private:
    void halt() {
        cancel_ = true;
        {
            std::lock_guard<std::mutex> g(shared_->m);
            stopping_ = true;
            shared_->cv.notify_all();
        }
        if (video_.joinable() && video_.get_id() != std::this_thread::get_id()) video_.join();
        if (audio_) audio_->stop();
        std::unique_lock<std::mutex> g(shared_->m);
        shared_->cv.wait(g, [&] { return shared_->tasksInFlight == 0; });
    }

    bool hasOutput(platform::OutputType t) const {
        return std::any_of(outputs_.begin(), outputs_.end(), [&](const Registration& r) { return r.type == t; });
    }

    void post(const Registration& r, std::function<void()> task) {
        {
            std::lock_guard<std::mutex> g(shared_->m);
            ++shared_->tasksInFlight;
        }
        auto shared = shared_;
        r.queue->post([shared, task = std::move(task)] {
            task();
            std::lock_guard<std::mutex> g(shared->m);
            --shared->tasksInFlight;
            shared->cv.notify_all();
        });
    }

    void deliverFrame(const std::shared_ptr<Frame>& frame) {
        for (const auto& r : outputs_) {
            if (r.type != platform::OutputType::Screen) continue;
            platform::StreamOutput* out = r.output;
            post(r, [frame, out] {
                VideoSample s(*frame);
                out->didOutputSample(s, platform::OutputType::Screen);
            });
        }
    }

    void deliverAudio(const float* pcm, size_t frames) {
        auto data = std::make_shared<std::vector<float>>(pcm, pcm + frames * x11::kAudioChannels);
        double pts = monotonicSeconds();
        for (const auto& r : outputs_) {
            if (r.type != platform::OutputType::Audio) continue;
            platform::StreamOutput* out = r.output;
            post(r, [data, out, pts] {
                AudioSample s(*data, pts);
                out->didOutputSample(s, platform::OutputType::Audio);
            });
        }
    }

    bool waitTick(Clock::time_point until) {
        std::unique_lock<std::mutex> g(shared_->m);
        return !shared_->cv.wait_until(g, until, [&] { return stopping_; });
    }

    double interval() const {
        const auto& mi = cfg_.minimumFrameInterval;
        double s = mi.timescale > 0 && mi.value > 0 ? double(mi.value) / mi.timescale : 1.0 / 60;
        return std::clamp(s, 1.0 / 240, 10.0);
    }

    // Audio follows the filter: a display hears everything but the excluded applications (and
    // the helper itself, unless asked otherwise).
    x11::AudioRule audioRule() const {
        x11::AudioRule rule;
        rule.ownPid = int32_t(getpid());
        rule.excludeOwn = cfg_.excludesCurrentProcessAudio;
        rule.kind = x11::AudioRule::Kind::AllExcept;
        for (const auto& a : filter_.applications) rule.pids.push_back(a.pid);
        return rule;
    }

    void run(platform::StartCompletion completion);

    CastContext& ctx_;
    ContentFilter filter_;
    platform::StreamConfiguration cfg_;
    platform::StreamOutput& delegate_;
    std::shared_ptr<Shared> shared_;
    std::vector<Registration> outputs_;
    std::atomic<bool> started_{false}, cancel_{false};
    bool stopping_ = false;  // under shared_->m
    std::thread video_, stopper_;
    std::unique_ptr<x11::PulseCapture> audio_;
};

void WaylandStream::run(platform::StartCompletion completion) {
    if (filter_.kind != ContentFilter::Kind::DisplayExcludingApplications) {
        // The portal would answer with a whole screen (or ask the user to pick any window): never
        // send a screen where one window or application was chosen.
        completion(platform::Error{kNoWindowCapture});
        return;
    }
    const int maxFps = std::max(1, int(std::lround(1.0 / interval())));
    std::string error;
    auto cast = openDisplayCast(ctx_, filter_.display, cfg_.showsCursor, maxFps, Ask::IfNeeded, error, &cancel_);
    if (!cast) {
        completion(platform::Error{error.empty() ? "the screen share could not start" : error});
        return;
    }
    if (cfg_.capturesAudio && hasOutput(platform::OutputType::Audio)) {
        audio_ = x11::PulseCapture::start(audioRule(), [this](const float* pcm, size_t n) { deliverAudio(pcm, n); },
                                          error);
        if (!audio_) {
            completion(platform::Error{error});
            return;
        }
    }
    completion(std::nullopt);

    const bool wantVideo = hasOutput(platform::OutputType::Screen);
    const bool nv12 = cfg_.pixelFormat && *cfg_.pixelFormat == platform::kPixelFormatNV12VideoRange;
    const int depthLimit = std::max(1, cfg_.queueDepth);
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval()));
    const int tw = int(std::max<int64_t>(2, cfg_.width)), th = int(std::max<int64_t>(2, cfg_.height));
    std::vector<uint8_t> scratch;
    Picture picture;
    bool pending = false;  // a picture taken but not yet sent (the queue was full)
    auto next = Clock::now();
    std::string why;
    while (wantVideo) {
        next += period;
        if (Clock::now() > next + period * 2) next = Clock::now();  // after a stall: no burst
        if (!waitTick(next)) break;
        if (cast->portal->closedByDesktop()) {
            delegate_.didStopWithError({"the desktop ended the screen share"});
            break;
        }
        if (cast->frames->failed(why)) {
            delegate_.didStopWithError({why});
            break;
        }
        {
            std::lock_guard<std::mutex> g(shared_->m);
            if (shared_->framesInFlight >= depthLimit) continue;  // a slow handler: drop, no backlog
            ++shared_->framesInFlight;
        }
        auto frame = std::make_shared<Frame>();
        frame->shared = shared_;
        frame->pts = monotonicSeconds();
        if (cast->frames->takeLatest(picture)) pending = true;
        // The compositor sends a picture only when the screen changed: otherwise the frame is idle.
        if (pending) {
            {
                std::lock_guard<std::mutex> g(shared_->m);
                if (!shared_->pool.empty()) {
                    frame->data = std::move(shared_->pool.back());
                    shared_->pool.pop_back();
                }
            }
            x11::BgrxView view{picture.data.data(), picture.width, picture.height, picture.stride};
            if (x11::convertFrame(view, tw, th, nv12, scratch, frame->data, frame->info)) {
                frame->status = platform::FrameStatus::Complete;
                frame->hasImage = true;
            }
            pending = false;
        }
        deliverFrame(frame);
    }
    cast.reset();  // closes the portal session and the PipeWire stream
}

}  // namespace

std::optional<Cast> openDisplayCast(CastContext& ctx, const platform::Display& display, bool cursor, int maxFps,
                                    Ask ask, std::string& error, const std::atomic<bool>* cancel) {
    std::unique_lock<std::timed_mutex> one(ctx.portalLock, std::defer_lock);
    if (ask == Ask::NeverPrompt) {
        // A share may be waiting for the user: a thumbnail does without rather than wait for it.
        if (!one.try_lock_for(std::chrono::seconds(3))) return std::nullopt;
    } else {
        one.lock();
    }
    std::string token = ctx.tokens.get(display.id);
    if (ask == Ask::NeverPrompt && token.empty()) return std::nullopt;
    Cast cast;
    cast.portal = ScreenCast::connect(error);
    if (!cast.portal) return std::nullopt;
    if (!(cast.portal->sourceTypes() & kSourceMonitor)) {
        error = "the desktop's screen capture portal offers no screens";
        return std::nullopt;
    }
    std::vector<PortalStream> streams;
    std::string newToken;
    if (!cast.portal->start(kSourceMonitor, cursor ? kCursorEmbedded : kCursorHidden, token, streams, newToken,
                            error, cancel)) {
        if (!token.empty()) ctx.tokens.put(display.id, "");  // a stale choice: ask next time
        return std::nullopt;
    }
    // The user (or a saved choice) picks in the portal; make sure it is the display asked for.
    const PortalStream& s = streams.front();
    std::optional<Output> output;
    if (auto outputs = ctx.outputs()) {
        for (const auto& o : *outputs)
            if (std::abs(o.x - display.frame.x) < 1 && std::abs(o.y - display.frame.y) < 1 &&
                std::abs(o.width - display.frame.width) < 1 && std::abs(o.height - display.frame.height) < 1)
                output = o;
    }
    if (!output || !sameSize(s, *output)) {
        error = "the desktop shared another screen than the one chosen";
        return std::nullopt;
    }
    ctx.tokens.put(display.id, newToken);
    int fd = cast.portal->openPipeWireRemote(error);
    if (fd < 0) return std::nullopt;
    cast.frames = FrameReceiver::start(fd, s.node, maxFps, error);
    if (!cast.frames) return std::nullopt;
    return cast;
}

std::unique_ptr<platform::Stream> makeStream(CastContext& ctx, const platform::ContentFilter& filter,
                                             const platform::StreamConfiguration& configuration,
                                             platform::StreamOutput& delegate) {
    return std::make_unique<WaylandStream>(ctx, filter, configuration, delegate);
}

}  // namespace quorvix::wayland
