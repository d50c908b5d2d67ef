#include "stream.h"

#include "content.h"
#include "grab.h"
#include "pulse.h"
#include "xconn.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace quorvix::x11 {
namespace {

using platform::ContentFilter;
using Clock = std::chrono::steady_clock;

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Bookkeeping shared by the stream and the samples it has handed out.
struct Shared {
    std::mutex m;
    std::condition_variable cv;
    int framesInFlight = 0;
    int tasksInFlight = 0;
    std::vector<std::vector<uint8_t>> pool;

    std::vector<uint8_t> takeBuffer() {
        std::lock_guard<std::mutex> g(m);
        if (pool.empty()) return {};
        auto b = std::move(pool.back());
        pool.pop_back();
        return b;
    }
};

struct Frame {
    std::shared_ptr<Shared> shared;
    platform::FrameStatus status = platform::FrameStatus::Idle;
    std::vector<uint8_t> data;
    Converted info;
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
        if (plane == 1 && f_.info.nv12) return f_.data.data() + f_.info.offset1;
        return nullptr;
    }
    size_t planeBytesPerRow(size_t plane) const override {
        if (plane == 0) return f_.info.stride0;
        if (plane == 1 && f_.info.nv12) return f_.info.stride1;
        return 0;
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
        return platform::AudioFormat{double(kAudioRate), platform::kAudioFormatFlagIsFloat | 0x8u, 32,
                                     uint32_t(kAudioChannels)};
    }
    bool audioBufferList(platform::AudioBufferList& out) const override {
        out.assign(1, platform::AudioBuffer{pcm_.data(), uint32_t(pcm_.size() * sizeof(float)),
                                            uint32_t(kAudioChannels)});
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

AudioRule audioRuleFor(const ContentFilter& f, bool excludeOwn) {
    AudioRule rule;
    rule.ownPid = int32_t(getpid());
    rule.excludeOwn = excludeOwn;
    switch (f.kind) {
        case ContentFilter::Kind::DisplayExcludingApplications:
            rule.kind = AudioRule::Kind::AllExcept;
            for (const auto& a : f.applications) rule.pids.push_back(a.pid);
            break;
        case ContentFilter::Kind::DesktopIndependentWindow:
            rule.kind = AudioRule::Kind::Only;
            if (f.window.owner) rule.pids.push_back(f.window.owner->pid);
            break;
        case ContentFilter::Kind::DisplayIncludingApplications:
            rule.kind = AudioRule::Kind::Only;
            for (const auto& a : f.applications) rule.pids.push_back(a.pid);
            break;
    }
    return rule;
}

class X11Stream final : public platform::Stream {
public:
    X11Stream(const ContentFilter& f, const platform::StreamConfiguration& cfg, platform::StreamOutput& delegate)
        : filter_(f), cfg_(cfg), delegate_(delegate), shared_(std::make_shared<Shared>()) {}

    // Owners never destroy a stream on its own threads (they hand their last reference to
    // another thread); a failed start's completion, the video thread's last act, is the one
    // place where it could still happen, and there the thread is let go.
    ~X11Stream() override {
        if (video_.joinable() && video_.get_id() == std::this_thread::get_id()) video_.detach();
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

private:
    // Ends both threads and waits until every posted sample has been handled.
    void halt() {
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

    void deliverFrame(std::shared_ptr<Frame> frame) {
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
        auto data = std::make_shared<std::vector<float>>(pcm, pcm + frames * kAudioChannels);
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

    void run(platform::StartCompletion completion);
    bool setUpX(std::string& error);
    void releaseX();
    void trackTree();
    bool included(int32_t pid, ::Window client) const;
    std::optional<BgrxView> grabComposed();
    bool excludedVisible();

    ContentFilter filter_;
    platform::StreamConfiguration cfg_;
    platform::StreamOutput& delegate_;
    std::shared_ptr<Shared> shared_;
    std::vector<Registration> outputs_;
    std::atomic<bool> started_{false};
    bool stopping_ = false;  // under shared_->m
    std::thread video_, stopper_;
    std::unique_ptr<PulseCapture> audio_;

    // Video thread state.
    std::unique_ptr<XConn> conn_;
    std::unique_ptr<Grabber> grabber_;
    int damageEvent_ = 0;
    bool haveDamage_ = false, haveFixes_ = false, composited_ = false;
    int fixesEvent_ = 0;
    std::vector<Damage> damages_;
    struct Top {
        int32_t pid = 0;
        ::Window client = 0;
        Damage damage = 0;
    };
    std::map<::Window, Top> tops_;
    std::vector<::Window> stacking_;
    bool treeDirty_ = true;
    std::vector<uint8_t> compose_;
    platform::Rect region_;
};

bool X11Stream::setUpX(std::string& error) {
    conn_ = XConn::open();
    if (!conn_) {
        error = "cannot reach the X server";
        return false;
    }
    Display* d = conn_->dpy();
    grabber_ = std::make_unique<Grabber>(*conn_);
    composited_ = ensureComposited();
    int err = 0;
    haveDamage_ = XDamageQueryExtension(d, &damageEvent_, &err);
    haveFixes_ = XFixesQueryExtension(d, &fixesEvent_, &err);
    if (filter_.kind == ContentFilter::Kind::DesktopIndependentWindow) {
        ::Window w = filter_.window.id;
        ::Window top = topLevelOf(*conn_, w);
        if (!top) {
            error = "the window to capture is gone";
            return false;
        }
        XSelectInput(d, w, StructureNotifyMask);
        if (haveDamage_) damages_.push_back(XDamageCreate(d, top, XDamageReportNonEmpty));
    } else {
        region_ = filter_.display.frame;
        if (haveDamage_) damages_.push_back(XDamageCreate(d, conn_->root(), XDamageReportNonEmpty));
    }
    if (haveFixes_ && cfg_.showsCursor) XFixesSelectCursorInput(d, conn_->root(), XFixesDisplayCursorNotifyMask);
    XSelectInput(d, conn_->root(), SubstructureNotifyMask);
    XSync(d, False);
    takeXErrors();
    return true;
}

bool X11Stream::included(int32_t pid, ::Window client) const {
    bool listed = std::any_of(filter_.applications.begin(), filter_.applications.end(),
                              [&](const platform::Application& a) { return a.pid == pid && pid > 0; });
    bool excepted = std::any_of(filter_.exceptingWindows.begin(), filter_.exceptingWindows.end(),
                                [&](const platform::Window& w) { return w.id == client; });
    if (filter_.kind == ContentFilter::Kind::DisplayIncludingApplications) return listed != excepted;
    return !listed || excepted;
}

// Keeps the list of top-level windows and, per window, its owner (and a damage watch for the
// windows that show), refreshed when the tree changes.
void X11Stream::trackTree() {
    if (!treeDirty_) return;
    treeDirty_ = false;
    Display* d = conn_->dpy();
    ::Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    stacking_.clear();
    if (XQueryTree(d, conn_->root(), &root, &parent, &kids, &n)) {
        stacking_.assign(kids, kids + n);
        if (kids) XFree(kids);
    }
    std::map<::Window, Top> next;
    for (::Window w : stacking_) {
        auto it = tops_.find(w);
        Top t;
        if (it != tops_.end()) {
            t = it->second;
            tops_.erase(it);
        } else {
            t.client = clientOf(*conn_, w);
            t.pid = windowPid(*conn_, t.client).value_or(windowPid(*conn_, w).value_or(0));
            if (haveDamage_ && included(t.pid, t.client)) t.damage = XDamageCreate(d, w, XDamageReportNonEmpty);
        }
        next[w] = t;
    }
    for (auto& [w, t] : tops_)
        if (t.damage) XDamageDestroy(d, t.damage);
    tops_ = std::move(next);
    takeXErrors();
}

bool X11Stream::excludedVisible() {
    for (::Window w : stacking_) {
        const Top& t = tops_[w];
        if (included(t.pid, t.client)) continue;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(conn_->dpy(), w, &a) || a.map_state != IsViewable) continue;
        if (a.x < region_.x + region_.width && a.x + a.width + 2 * a.border_width > region_.x &&
            a.y < region_.y + region_.height && a.y + a.height + 2 * a.border_width > region_.y)
            return true;
    }
    return false;
}

// The display region built from the windows the filter admits only, bottom to top, on black.
std::optional<BgrxView> X11Stream::grabComposed() {
    Display* d = conn_->dpy();
    int rw = int(region_.width), rh = int(region_.height);
    int rx = int(region_.x), ry = int(region_.y);
    size_t stride = size_t(rw) * 4;
    compose_.assign(stride * rh, 0);
    for (::Window w : stacking_) {
        const Top& t = tops_[w];
        if (!included(t.pid, t.client)) continue;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.c_class == InputOnly) continue;
        int ww = a.width + 2 * a.border_width, wh = a.height + 2 * a.border_width;
        int x0 = std::max(a.x, rx), y0 = std::max(a.y, ry);
        int x1 = std::min(a.x + ww, rx + rw), y1 = std::min(a.y + wh, ry + rh);
        if (x1 <= x0 || y1 <= y0) continue;
        std::optional<BgrxView> v;
        if (composited_) {
            if (Pixmap pm = namePixmap(*conn_, w)) {
                v = grabber_->grab(pm, a.depth, x0 - a.x, y0 - a.y, x1 - x0, y1 - y0);
                XFreePixmap(d, pm);
            }
        } else {
            int bw = a.border_width;
            v = grabber_->grab(w, a.depth, x0 - a.x - bw, y0 - a.y - bw, x1 - x0, y1 - y0);
        }
        if (!v) continue;
        for (int y = 0; y < v->height; ++y)
            std::memcpy(compose_.data() + size_t(y0 - ry + y) * stride + size_t(x0 - rx) * 4,
                        v->data + size_t(y) * v->stride, size_t(v->width) * 4);
    }
    return BgrxView{compose_.data(), rw, rh, int(stride)};
}

void X11Stream::run(platform::StartCompletion completion) {
    std::string error;
    if (!setUpX(error)) {
        releaseX();
        completion(platform::Error{error});
        return;
    }
    if (cfg_.capturesAudio && hasOutput(platform::OutputType::Audio)) {
        audio_ = PulseCapture::start(audioRuleFor(filter_, cfg_.excludesCurrentProcessAudio),
                                     [this](const float* pcm, size_t frames) { deliverAudio(pcm, frames); }, error);
        if (!audio_) {
            releaseX();
            completion(platform::Error{error});
            return;
        }
    }
    completion(std::nullopt);

    Display* d = conn_->dpy();
    const bool wantVideo = hasOutput(platform::OutputType::Screen);
    const bool isWindow = filter_.kind == ContentFilter::Kind::DesktopIndependentWindow;
    const bool nv12 = cfg_.pixelFormat && *cfg_.pixelFormat == platform::kPixelFormatNV12VideoRange;
    const int depthLimit = std::max(1, cfg_.queueDepth);
    double interval = cfg_.minimumFrameInterval.timescale > 0 && cfg_.minimumFrameInterval.value > 0
                          ? double(cfg_.minimumFrameInterval.value) / cfg_.minimumFrameInterval.timescale
                          : 1.0 / 60;
    interval = std::clamp(interval, 1.0 / 240, 10.0);
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
    const int rootDepth = DefaultDepth(d, DefaultScreen(d));
    const int tw = int(std::max<int64_t>(2, cfg_.width)), th = int(std::max<int64_t>(2, cfg_.height));
    std::vector<uint8_t> scratch;
    bool dirty = true;
    int lastPx = INT32_MIN, lastPy = INT32_MIN;
    auto next = Clock::now();

    while (wantVideo) {
        next += period;
        if (Clock::now() > next + period * 2) next = Clock::now();  // after a stall: no burst
        if (!waitTick(next)) break;
        if (conn_->dead()) {
            delegate_.didStopWithError({"lost the connection to the X server"});
            break;
        }
        bool closed = false;
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (haveDamage_ && ev.type == damageEvent_ + XDamageNotify) {
                dirty = true;
            } else if (haveFixes_ && ev.type == fixesEvent_ + XFixesCursorNotify) {
                dirty = true;
            } else if (ev.type == DestroyNotify && isWindow && ev.xdestroywindow.window == filter_.window.id) {
                closed = true;
            } else if (ev.type == CreateNotify || ev.type == DestroyNotify || ev.type == ReparentNotify ||
                       ev.type == MapNotify || ev.type == UnmapNotify || ev.type == ConfigureNotify) {
                treeDirty_ = true;
                dirty = true;
            }
        }
        if (closed) {
            delegate_.didStopWithError({"the captured window was closed"});
            break;
        }
        int originX = int(region_.x), originY = int(region_.y);
        if (isWindow) {
            auto g = rootGeometry(*conn_, filter_.window.id);
            if (!g) {
                delegate_.didStopWithError({"the captured window was closed"});
                break;
            }
            if (g->x != region_.x || g->y != region_.y || g->width != region_.width || g->height != region_.height)
                dirty = true;
            region_ = *g;
            originX = int(g->x);
            originY = int(g->y);
        }
        if (cfg_.showsCursor) {
            ::Window r = 0, ch = 0;
            int px = 0, py = 0, wx = 0, wy = 0;
            unsigned mask = 0;
            if (XQueryPointer(d, conn_->root(), &r, &ch, &px, &py, &wx, &wy, &mask) && (px != lastPx || py != lastPy)) {
                auto inside = [&](int x, int y) {
                    return x >= region_.x - 64 && y >= region_.y - 64 && x < region_.x + region_.width &&
                           y < region_.y + region_.height;
                };
                if (inside(px, py) || inside(lastPx, lastPy)) dirty = true;
                lastPx = px;
                lastPy = py;
            }
        }
        {
            std::lock_guard<std::mutex> g(shared_->m);
            if (shared_->framesInFlight >= depthLimit) continue;  // a slow handler: drop, no backlog
            ++shared_->framesInFlight;
        }
        auto frame = std::make_shared<Frame>();
        frame->shared = shared_;
        frame->pts = monotonicSeconds();
        if (dirty) {
            // Clear the damage before reading, so changes made while reading show next time.
            for (Damage dm : damages_) XDamageSubtract(d, dm, None, None);
            std::optional<BgrxView> view;
            if (isWindow) {
                view = grabWindow(*conn_, *grabber_, filter_.window.id);
            } else {
                bool composed = filter_.kind == ContentFilter::Kind::DisplayIncludingApplications;
                if (composed || !filter_.applications.empty()) {
                    trackTree();
                    for (auto& [w, t] : tops_)
                        if (t.damage) XDamageSubtract(d, t.damage, None, None);
                    if (!composed) composed = excludedVisible();
                }
                view = composed ? grabComposed()
                                : grabber_->grab(conn_->root(), rootDepth, int(region_.x), int(region_.y),
                                                 int(region_.width), int(region_.height));
            }
            if (view) {
                if (cfg_.showsCursor) drawCursor(*conn_, *view, originX, originY);
                frame->data = shared_->takeBuffer();
                if (convertFrame(*view, tw, th, nv12, scratch, frame->data, frame->info)) {
                    frame->status = platform::FrameStatus::Complete;
                    frame->hasImage = true;
                    dirty = false;
                }
            }
        }
        deliverFrame(std::move(frame));
    }
    releaseX();
}

// The connection is reused by others: leave nothing of this stream on it.
void X11Stream::releaseX() {
    if (!conn_) return;
    Display* d = conn_->dpy();
    if (!conn_->dead()) {
        for (Damage dm : damages_) XDamageDestroy(d, dm);
        for (auto& [w, t] : tops_)
            if (t.damage) XDamageDestroy(d, t.damage);
        XSelectInput(d, conn_->root(), NoEventMask);
        if (filter_.kind == ContentFilter::Kind::DesktopIndependentWindow)
            XSelectInput(d, filter_.window.id, NoEventMask);
        if (haveFixes_ && cfg_.showsCursor) XFixesSelectCursorInput(d, conn_->root(), 0);
    }
    damages_.clear();
    tops_.clear();
    grabber_.reset();
    conn_.reset();
}

}  // namespace

std::unique_ptr<platform::Stream> makeStream(const platform::ContentFilter& filter,
                                             const platform::StreamConfiguration& configuration,
                                             platform::StreamOutput& delegate) {
    return std::make_unique<X11Stream>(filter, configuration, delegate);
}

}  // namespace quorvix::x11
