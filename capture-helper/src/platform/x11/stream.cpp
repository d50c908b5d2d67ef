#include "stream.h"

#include "content.h"
#include "grab.h"
#include "platform/linux/pulse.h"
#include "redirect.h"
#include "platform/linux/sample_stream.h"
#include "platform/stage_timing.h"
#include "x11_stream.h"
#include "xconn.h"

#include <X11/Xutil.h>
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

using namespace quorvix::linuxdesk;

using platform::ContentFilter;
using Clock = std::chrono::steady_clock;

// May fail with part of the state in place; run() then calls releaseX(), which copes with that.
bool X11Stream::setUpX(std::string& error) {
    conn_ = XConn::open();
    if (!conn_) {
        error = "cannot reach the X server";
        return false;
    }
    Display* d = conn_->dpy();
    grabber_ = std::make_unique<Grabber>(*conn_);
    std::string format = unsupportedScreenFormat(*conn_);
    if (!format.empty()) {
        error = format;
        return false;
    }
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
        // Selected on the window itself, not its top-level window, so that its own DestroyNotify
        // arrives even when it sits inside a frame.
        XSelectInput(d, w, StructureNotifyMask);
        // NonEmpty reports once, when the damage stops being empty. Nothing more comes until it is
        // subtracted, which is why each read clears it first.
        if (haveDamage_) damages_.push_back(XDamageCreate(d, top, XDamageReportNonEmpty));
        // Only this window is kept off screen, so that it can be read wherever it is covered.
        keptWindow_ = WindowRedirect::begin(*conn_, top);
    } else {
        region_ = filter_.display.frame;
        if (haveDamage_) damages_.push_back(XDamageCreate(d, conn_->root(), XDamageReportNonEmpty));
    }
    if (haveFixes_ && cfg_.showsCursor) XFixesSelectCursorInput(d, conn_->root(), XFixesDisplayCursorNotifyMask);
    // Creation, mapping, moves and restacking of top-level windows arrive through this mask and
    // set treeDirty_.
    XSelectInput(d, conn_->root(), SubstructureNotifyMask);
    XSync(d, False);
    // A window that vanished during the setup leaves only errors here; the geometry check in run()
    // notices it and ends the stream.
    takeXErrors();
    return true;
}

void X11Stream::run(platform::StartCompletion completion) {
    if (!setUp(completion)) return;
    if (hasOutput(platform::OutputType::Screen)) {
        Loop loop = makeLoop();
        while (pass(loop)) {}
    }
    releaseX();
}

// Set-up: the X state, then the sound when it is asked for. `completion` is answered either way;
// false when the stream cannot start (nothing of it is then left on the connection).
bool X11Stream::setUp(platform::StartCompletion& completion) {
    std::string error;
    if (!setUpX(error)) {
        releaseX();
        completion(platform::Error{error});
        return false;
    }
    if (cfg_.capturesAudio && hasOutput(platform::OutputType::Audio)) {
        if (!startAudio(audioRuleFor(filter_, cfg_.excludesCurrentProcessAudio), error)) {
            releaseX();
            completion(platform::Error{error});
            return false;
        }
    }
    completion(std::nullopt);
    return true;
}

X11Stream::Loop X11Stream::makeLoop() const {
    Display* d = conn_->dpy();
    const bool isWindow = filter_.kind == ContentFilter::Kind::DesktopIndependentWindow;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frameInterval(cfg_)));
    // A change is read when its damage arrives (after a still spell, once its repaint is quiet:
    // RepaintSettle); the tick reads the pointer and window geometry.
    return Loop{
        .d = d,
        .isWindow = isWindow,
        .someWindows = !isWindow && (filter_.kind == ContentFilter::Kind::DisplayIncludingApplications ||
                                     !filter_.applications.empty()),
        .nv12 = cfg_.pixelFormat && *cfg_.pixelFormat == platform::kPixelFormatNV12VideoRange,
        .depthLimit = std::max(1, cfg_.queueDepth),
        .rootDepth = DefaultDepth(d, DefaultScreen(d)),
        .tw = int(std::max<int64_t>(2, cfg_.width)),
        .th = int(std::max<int64_t>(2, cfg_.height)),
        .xfd = ConnectionNumber(d),
        .pacer = ReadPacer(period),
        .settle = RepaintSettle(),
    };
}

// One pass of the video loop: wait, take in what changed, read it when due, hand a frame over.
// False once the stream ends.
bool X11Stream::pass(Loop& loop) {
    if (!awaitWake(loop)) return false;
    Pass p;
    auto now = Clock::now();
    const auto lateBy = now - loop.pacer.nextTick();
    p.periodic = loop.pacer.ticked(now);
    if (p.periodic && timing::stageTimingOn())
        timing::record("video.tick_late", std::chrono::duration<double, std::milli>(lateBy).count());
    p.timed = timing::stageTimingOn();
    if (conn_->dead()) {
        delegate_.didStopWithError({"lost the connection to the X server"});
        return false;
    }
    if (!takeEvents(loop, p) || !followWindow(loop, p)) return false;
    if (cfg_.showsCursor) watchPointer(loop);
    if (!refreshWindows(loop)) return false;
    if (loop.dirty) retakeLost();
    switch (paceRead(loop, p)) {
        case Step::Stop: return false;
        case Step::Skip: return true;
        case Step::Read: break;
    }
    handOver(loop, p);
    return true;
}

// The wait for damage, another event or the tick (or the end of a repaint's settling); false
// when the stream stops.
bool X11Stream::awaitWake(const Loop& loop) {
    const auto wake =
        loop.settle.settling() ? std::min(loop.pacer.nextTick(), loop.settle.readAt()) : loop.pacer.nextTick();
    return XEventsQueued(loop.d, QueuedAfterFlush) != 0 || waitInput(loop.xfd, wake);
}

// Takes every queued event: what it changes is marked dirty. False (the stream ended) when the
// captured window was closed.
bool X11Stream::takeEvents(Loop& loop, Pass& p) {
    bool closed = false;
    while (XPending(loop.d)) {
        XEvent ev;
        XNextEvent(loop.d, &ev);
        if (routeDamage(ev)) {
            loop.dirty = p.damaged = true;
        } else if (haveDamage_ && ev.type == damageEvent_ + XDamageNotify) {
            loop.dirty = p.damaged = true;
        } else if (haveFixes_ && ev.type == fixesEvent_ + XFixesCursorNotify) {
            loop.dirty = true;
        } else if (ev.type == DestroyNotify && loop.isWindow && ev.xdestroywindow.window == filter_.window.id) {
            closed = true;
        } else if (ev.type == CreateNotify || ev.type == DestroyNotify || ev.type == ReparentNotify ||
                   ev.type == MapNotify || ev.type == UnmapNotify || ev.type == ConfigureNotify) {
            treeDirty_ = true;
            loop.dirty = true;
        }
    }
    if (closed) delegate_.didStopWithError({"the captured window was closed"});
    return !closed;
}

// Where the picture's origin is on the root; a captured window that moved or changed size is
// read again. False (the stream ended) when the window is gone.
bool X11Stream::followWindow(Loop& loop, Pass& p) {
    p.originX = int(region_.x);
    p.originY = int(region_.y);
    if (!loop.isWindow) return true;
    auto g = rootGeometry(*conn_, filter_.window.id);
    if (!g) {
        delegate_.didStopWithError({"the captured window was closed"});
        return false;
    }
    if (g->x != region_.x || g->y != region_.y || g->width != region_.width || g->height != region_.height)
        loop.dirty = true;
    region_ = *g;
    p.originX = int(g->x);
    p.originY = int(g->y);
    return true;
}

// A pointer that moved on (or off) the picture is read again.
void X11Stream::watchPointer(Loop& loop) {
    ::Window r = 0, ch = 0;
    int px = 0, py = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(loop.d, conn_->root(), &r, &ch, &px, &py, &wx, &wy, &mask) ||
        (px == loop.lastPx && py == loop.lastPy))
        return;
    auto inside = [&](int x, int y) {
        return x >= region_.x - 64 && y >= region_.y - 64 && x < region_.x + region_.width &&
               y < region_.y + region_.height;
    };
    if (inside(px, py) || inside(loop.lastPx, loop.lastPy)) loop.dirty = true;
    loop.lastPx = px;
    loop.lastPy = py;
}

// A display built from some windows only: the windows it shows, and whether it is composed from
// them. False (the stream ended) when the captured application has no window left.
bool X11Stream::refreshWindows(const Loop& loop) {
    if (!loop.someWindows || !(loop.dirty || treeDirty_)) return true;
    bool changed = trackTree();
    if (applicationGone()) {
        delegate_.didStopWithError({"the captured application has no windows left"});
        return false;
    }
    bool composed = filter_.kind == ContentFilter::Kind::DisplayIncludingApplications || excludedVisible();
    if (changed || composed != composed_) keepIncluded(composed);
    composed_ = composed;
    return true;
}

// Whether this pass hands a frame over: not before kept windows have repainted, not for an event
// that changed nothing shown, a change not before its repaint settles or the rate allows.
X11Stream::Step X11Stream::paceRead(Loop& loop, const Pass& p) {
    if (!keptReady()) return Step::Skip;                // a just-redirected window has not repainted yet
    if (!loop.dirty && !p.periodic) return Step::Skip;  // an event that changed nothing shown
    if (p.damaged) {
        loop.settle.damaged(Clock::now());
        // Cleared while settling, so that the rest of the repaint reports itself.
        if (loop.settle.settling()) clearDamage();
    }
    if (loop.dirty && loop.settle.settling() && Clock::now() < loop.settle.readAt()) return Step::Skip;
    if (loop.dirty && Clock::now() < loop.pacer.earliestRead()) {
        // Too early for the rate: read when it allows (what arrives meanwhile is read with it).
        if (!waitTick(loop.pacer.earliestRead())) return Step::Stop;
        timing::count("video.read_held_by_rate");
    }
    if (loop.dirty) {
        loop.pacer.reading(Clock::now());
        loop.settle.reading(Clock::now());
    }
    return Step::Read;
}

void X11Stream::clearDamage() {
    Display* d = conn_->dpy();
    for (Damage dm : damages_) XDamageSubtract(d, dm, None, None);
    for (auto& [w, t] : tops_)
        if (t.damage) XDamageSubtract(d, t.damage, None, None);
}

// The read of what is shown, pointer drawn in. The damage is cleared before reading, so that
// changes made while reading show next time.
std::optional<BgrxView> X11Stream::read(const Loop& loop, const Pass& p) {
    std::optional<BgrxView> view;
    if (loop.isWindow) {
        for (Damage dm : damages_) XDamageSubtract(loop.d, dm, None, None);
        view = grabWindow(*conn_, *grabber_, filter_.window.id);
    } else {
        clearDamage();
        view = composed_ ? grabComposed()
                         : grabber_->grab(conn_->root(), loop.rootDepth, int(region_.x), int(region_.y),
                                          int(region_.width), int(region_.height));
    }
    if (view && cfg_.showsCursor) drawCursor(*conn_, *view, p.originX, p.originY);
    return view;
}

// The hand-over: a frame to the outputs, holding what was read when something changed (an idle
// frame otherwise, or when the read failed: the change is then read again). None while the outputs
// still hold as many frames as they may (a slow handler: drop, no backlog).
void X11Stream::handOver(Loop& loop, const Pass& p) {
    auto frame = newFrame(loop.depthLimit);
    if (!frame) {
        timing::count("video.no_free_frame");
        return;
    }
    if (!loop.dirty) timing::count("video.tick_unchanged");
    if (loop.dirty) {
        double t0 = p.timed ? timing::nowSeconds() : 0;
        if (std::optional<BgrxView> view = read(loop, p)) {
            double t1 = p.timed ? timing::nowSeconds() : 0;
            if (p.timed) timing::record("video.grab", (t1 - t0) * 1000);
            if (frame->fill(*view, loop.tw, loop.th, loop.nv12, loop.scratch)) loop.dirty = false;
            if (p.timed) timing::record("video.convert", timing::msSince(t1));
        }
    }
    deliverFrame(frame);
}

// The connection is reused by others: leave nothing of this stream on it.
void X11Stream::releaseX() {
    // Nothing to undo if the connection never opened.
    if (!conn_) return;
    Display* d = conn_->dpy();
    // On a dead connection no requests are sent, and only the local state below is dropped.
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
    // The redirects and the grabber hold references to the connection, and the redirects send
    // requests when destroyed, so conn_ goes last.
    kept_.clear();
    keptWindow_.reset();
    grabber_.reset();
    conn_.reset();
}

std::unique_ptr<platform::Stream> makeStream(const platform::ContentFilter& filter,
                                             const platform::StreamConfiguration& configuration,
                                             platform::StreamOutput& delegate) {
    // The filter and configuration are copied, but the delegate is held by reference and must
    // outlive the stream.
    return std::make_unique<X11Stream>(filter, configuration, delegate);
}

}  // namespace quorvix::x11
