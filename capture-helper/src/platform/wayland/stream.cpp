#include "stream.h"

#include "platform/linux/frames.h"
#include "platform/linux/pulse.h"
#include "platform/linux/sample_stream.h"
#include "platform/stage_timing.h"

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

bool sameSize(const PortalStream& s, const Monitor& o) {
    if (!s.size) return false;
    auto [w, h] = *s.size;
    return (w == o.width && h == o.height) || (w == o.pixelWidth && h == o.pixelHeight);
}

const char* const kNoWindowCapture =
    "this desktop cannot share a single window or application: its screen capture portal offers whole "
    "screens only";
const char* const kNoApplicationCapture =
    "this desktop cannot share an application: its screen capture portal shares whole screens or single "
    "windows; share one of the application's windows";

class WaylandStream final : public linuxdesk::SampleStream {
public:
    WaylandStream(CastContext& ctx, const ContentFilter& f, const platform::StreamConfiguration& cfg,
                  platform::StreamOutput& delegate)
        : ctx_(ctx), filter_(f), cfg_(cfg), delegate_(delegate) {}

    ~WaylandStream() override { halt(); }

private:
    // Audio follows the filter: a display hears everything but the excluded applications (and
    // the helper itself, unless asked otherwise). The host app is left out even where the
    // desktop lists no window of it (only sway lists windows), with everything it starts.
    linuxdesk::AudioRule audioRule() const {
        auto rule = linuxdesk::audioRuleFor(filter_, cfg_.excludesCurrentProcessAudio);
        rule.pids.push_back(int32_t(getppid()));
        return rule;
    }

    void run(platform::StartCompletion completion) override;

    CastContext& ctx_;
    ContentFilter filter_;
    platform::StreamConfiguration cfg_;
    platform::StreamOutput& delegate_;
};

void WaylandStream::run(platform::StartCompletion completion) {
    if (filter_.kind == ContentFilter::Kind::DisplayIncludingApplications) {
        // The portal shares a screen or one window the user picks, never all of an application's
        // windows: never send a screen or a single window where an application was chosen.
        completion(platform::Error{portalSharesWindows() ? kNoApplicationCapture : kNoWindowCapture});
        return;
    }
    const double interval = linuxdesk::frameInterval(cfg_);
    const int maxFps = std::max(1, int(std::lround(1.0 / interval)));
    std::string error;
    auto asked = [this](bool waiting) { delegate_.startWaitsForUser(waiting); };
    auto cast =
        filter_.kind == ContentFilter::Kind::DesktopIndependentWindow
            ? openWindowCast(ctx_, filter_.window, cfg_.showsCursor, maxFps, cfg_.chooseAgain, error, haltFlag(), asked)
            : openDisplayCast(ctx_, filter_.display, cfg_.showsCursor, maxFps,
                              cfg_.chooseAgain ? Ask::Always : Ask::IfNeeded, error, haltFlag(), asked);
    if (!cast) {
        completion(platform::Error{error.empty() ? "the screen share could not start" : error});
        return;
    }
    if (cfg_.capturesAudio && hasOutput(platform::OutputType::Audio)) {
        if (!startAudio(audioRule(), error)) {
            completion(platform::Error{error});
            return;
        }
    }
    completion(std::nullopt);

    const bool wantVideo = hasOutput(platform::OutputType::Screen);
    const bool nv12 = cfg_.pixelFormat && *cfg_.pixelFormat == platform::kPixelFormatNV12VideoRange;
    const int depthLimit = std::max(1, cfg_.queueDepth);
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
    const int tw = int(std::max<int64_t>(2, cfg_.width)), th = int(std::max<int64_t>(2, cfg_.height));
    std::vector<uint8_t> scratch;
    Picture picture;
    bool pending = false;  // a picture taken but not yet sent (every frame was in flight)
    // A picture is sent when the stream delivers it; the tick sends idle frames while nothing
    // changes.
    linuxdesk::ReadPacer pacer(period);
    const int ready = cast->frames->readyFd();
    std::string why;
    while (wantVideo) {
        if (!waitInput(ready, pacer.nextTick())) break;
        const bool periodic = pacer.ticked(Clock::now());
        if (cast->portal->closedByDesktop()) {
            delegate_.didStopWithError({"the desktop ended the screen share"});
            break;
        }
        if (cast->frames->failed(why)) {
            delegate_.didStopWithError({why});
            break;
        }
        if (cast->frames->takeLatest(picture)) pending = true;
        if (!pending && !periodic) continue;
        if (pending && Clock::now() < pacer.earliestRead()) {
            // Too early for the rate: send when it allows, the newest picture by then.
            if (!waitTick(pacer.earliestRead())) break;
            cast->frames->takeLatest(picture);
        }
        auto frame = newFrame(depthLimit);
        if (!frame) continue;  // the next picture or tick tries again
        if (pending) pacer.reading(Clock::now());
        // The compositor sends a picture only when the screen changed: otherwise the frame is idle.
        if (pending) {
            const double t0 = timing::stageTimingOn() ? timing::nowSeconds() : 0;
            frame->fill(linuxdesk::BgrxView{picture.data.data(), picture.width, picture.height, picture.stride}, tw, th,
                        nv12, scratch);
            if (timing::stageTimingOn()) {
                timing::record("video.picture_wait", (t0 - picture.arrivedAt) * 1000);
                timing::record("video.convert", timing::msSince(t0));
            }
            pending = false;
        }
        deliverFrame(frame);
    }
    cast.reset();  // closes the portal session and the PipeWire stream
}

}  // namespace

std::optional<Cast> openDisplayCast(CastContext& ctx, const platform::Display& display, bool cursor, int maxFps,
                                    Ask ask, std::string& error, const std::atomic<bool>* cancel,
                                    const std::function<void(bool)>& waitsForUser) {
    std::unique_lock<std::timed_mutex> one(ctx.portalLock, std::defer_lock);
    if (ask == Ask::NeverPrompt) {
        // A share may be waiting for the user: a thumbnail does without rather than wait for it.
        if (!one.try_lock_for(std::chrono::seconds(3))) return std::nullopt;
    } else {
        one.lock();
    }
    std::string token = ask == Ask::Always ? std::string() : ctx.tokens.get(display.id);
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
    if (!cast.portal->start(kSourceMonitor, cursor ? kCursorEmbedded : kCursorHidden, token, streams, newToken, error,
                            cancel, waitsForUser)) {
        if (!token.empty()) ctx.tokens.put(display.id, "");  // a stale choice: ask next time
        return std::nullopt;
    }
    // The user (or a saved choice) picks in the portal; make sure it is the display asked for.
    const PortalStream& s = streams.front();
    std::optional<Monitor> output;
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

bool portalSharesWindows() {
    std::string error;
    auto portal = ScreenCast::connect(error);
    return portal && (portal->sourceTypes() & kSourceWindow);
}

std::optional<Cast> openWindowCast(CastContext& ctx, const platform::Window& window, bool cursor, int maxFps,
                                   bool chooseAgain, std::string& error, const std::atomic<bool>* cancel,
                                   const std::function<void(bool)>& waitsForUser) {
    std::lock_guard<std::timed_mutex> one(ctx.portalLock);
    Cast cast;
    cast.portal = ScreenCast::connect(error);
    if (!cast.portal) return std::nullopt;
    if (!(cast.portal->sourceTypes() & kSourceWindow)) {
        // The portal would answer with a whole screen: never send a screen where one window was chosen.
        error = kNoWindowCapture;
        return std::nullopt;
    }
    const std::string key = "window:" + std::to_string(window.id);
    std::string token = chooseAgain ? std::string() : ctx.tokens.get(key);
    std::vector<PortalStream> streams;
    std::string newToken;
    if (!cast.portal->start(kSourceWindow, cursor ? kCursorEmbedded : kCursorHidden, token, streams, newToken, error,
                            cancel, waitsForUser)) {
        if (!token.empty()) ctx.tokens.put(key, "");  // a stale choice: ask next time
        return std::nullopt;
    }
    const PortalStream& s = streams.front();
    if (s.sourceType != 0 && s.sourceType != kSourceWindow) {
        error = "the desktop shared something else than a window";
        return std::nullopt;
    }
    int fd = cast.portal->openPipeWireRemote(error);
    if (fd < 0) return std::nullopt;
    cast.frames = FrameReceiver::start(fd, s.node, maxFps, error);
    if (!cast.frames) return std::nullopt;
    // The user picks in the desktop's dialog: the choice is kept only once it is checked.
    if (!window.chosenInDesktopDialog &&
        checkFirstPicture(*cast.frames, window.frame, cancel, error) != WindowCheck::Passed)
        return std::nullopt;
    ctx.tokens.put(key, newToken);
    return cast;
}

WindowCheck checkFirstPicture(FrameReceiver& frames, const platform::Rect& listed, const std::atomic<bool>* cancel,
                              std::string& error) {
    const auto bound = Clock::now() + kFirstPictureBound;
    while (!frames.waitForPicture(std::chrono::milliseconds(200))) {
        if (frames.failed(error)) return WindowCheck::NoPicture;
        if ((cancel && cancel->load()) || Clock::now() >= bound) {
            error = "the desktop sent no picture of the window";
            return WindowCheck::NoPicture;
        }
    }
    Picture first;
    if (!frames.takeLatest(first)) {
        error = "the desktop sent no picture of the window";
        return WindowCheck::NoPicture;
    }
    auto within = [](double got, double size, double decoration) {
        return got <= size + 2 && got >= size - decoration - 2;
    };
    if (!within(first.width, listed.width, 16) || !within(first.height, listed.height, 64)) {
        error = "the desktop shared another window than the one chosen";
        return WindowCheck::Refused;
    }
    frames.putBack(std::move(first));
    return WindowCheck::Passed;
}

std::unique_ptr<platform::Stream> makeStream(CastContext& ctx, const platform::ContentFilter& filter,
                                             const platform::StreamConfiguration& configuration,
                                             platform::StreamOutput& delegate) {
    return std::make_unique<WaylandStream>(ctx, filter, configuration, delegate);
}

}  // namespace quorvix::wayland
