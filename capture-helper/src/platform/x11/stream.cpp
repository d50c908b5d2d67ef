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
        XSelectInput(d, w, StructureNotifyMask);
        if (haveDamage_) damages_.push_back(XDamageCreate(d, top, XDamageReportNonEmpty));
        // Only this window is kept off screen, so that it can be read wherever it is covered.
        keptWindow_ = WindowRedirect::begin(*conn_, top);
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

void X11Stream::run(platform::StartCompletion completion) {
    std::string error;
    if (!setUpX(error)) {
        releaseX();
        completion(platform::Error{error});
        return;
    }
    if (cfg_.capturesAudio && hasOutput(platform::OutputType::Audio)) {
        if (!startAudio(audioRuleFor(filter_, cfg_.excludesCurrentProcessAudio), error)) {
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
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frameInterval(cfg_)));
    const int rootDepth = DefaultDepth(d, DefaultScreen(d));
    const int tw = int(std::max<int64_t>(2, cfg_.width)), th = int(std::max<int64_t>(2, cfg_.height));
    std::vector<uint8_t> scratch;
    bool dirty = true;
    int lastPx = INT32_MIN, lastPy = INT32_MIN;
    // A change is read when its damage arrives (after a still spell, once its repaint is quiet:
    // RepaintSettle); the tick reads the pointer and window geometry.
    ReadPacer pacer(period);
    RepaintSettle settle;
    const int xfd = ConnectionNumber(d);
    auto clearDamage = [&] {
        for (Damage dm : damages_) XDamageSubtract(d, dm, None, None);
        for (auto& [w, t] : tops_)
            if (t.damage) XDamageSubtract(d, t.damage, None, None);
    };

    while (wantVideo) {
        const auto wake = settle.settling() ? std::min(pacer.nextTick(), settle.readAt()) : pacer.nextTick();
        if (XEventsQueued(d, QueuedAfterFlush) == 0 && !waitInput(xfd, wake)) break;
        auto now = Clock::now();
        const auto lateBy = now - pacer.nextTick();
        const bool periodic = pacer.ticked(now);
        if (periodic && timing::stageTimingOn())
            timing::record("video.tick_late", std::chrono::duration<double, std::milli>(lateBy).count());
        const bool timed = timing::stageTimingOn();
        if (conn_->dead()) {
            delegate_.didStopWithError({"lost the connection to the X server"});
            break;
        }
        bool closed = false, damaged = false;
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (routeDamage(ev)) {
                dirty = damaged = true;
            } else if (haveDamage_ && ev.type == damageEvent_ + XDamageNotify) {
                dirty = damaged = true;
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
        const bool someWindows = !isWindow && (filter_.kind == ContentFilter::Kind::DisplayIncludingApplications ||
                                               !filter_.applications.empty());
        if (someWindows && (dirty || treeDirty_)) {
            bool changed = trackTree();
            if (applicationGone()) {
                delegate_.didStopWithError({"the captured application has no windows left"});
                break;
            }
            bool composed = filter_.kind == ContentFilter::Kind::DisplayIncludingApplications || excludedVisible();
            if (changed || composed != composed_) keepIncluded(composed);
            composed_ = composed;
        }
        if (dirty) retakeLost();
        if (!keptReady()) continue;  // a just-redirected window has not repainted yet
        if (!dirty && !periodic) continue;  // an event that changed nothing shown
        if (damaged) {
            settle.damaged(Clock::now());
            // Cleared while settling, so that the rest of the repaint reports itself.
            if (settle.settling()) clearDamage();
        }
        if (dirty && settle.settling() && Clock::now() < settle.readAt()) continue;
        if (dirty && Clock::now() < pacer.earliestRead()) {
            // Too early for the rate: read when it allows (what arrives meanwhile is read with it).
            if (!waitTick(pacer.earliestRead())) break;
            timing::count("video.read_held_by_rate");
        }
        if (dirty) {
            pacer.reading(Clock::now());
            settle.reading(Clock::now());
        }
        auto frame = newFrame(depthLimit);
        if (!frame) {
            timing::count("video.no_free_frame");
            continue;
        }
        if (!dirty) timing::count("video.tick_unchanged");
        if (dirty) {
            double t0 = timed ? timing::nowSeconds() : 0;
            // Clear the damage before reading, so changes made while reading show next time.
            std::optional<BgrxView> view;
            if (isWindow) {
                for (Damage dm : damages_) XDamageSubtract(d, dm, None, None);
                view = grabWindow(*conn_, *grabber_, filter_.window.id);
            } else {
                clearDamage();
                view = composed_ ? grabComposed()
                                : grabber_->grab(conn_->root(), rootDepth, int(region_.x), int(region_.y),
                                                 int(region_.width), int(region_.height));
            }
            if (view) {
                if (cfg_.showsCursor) drawCursor(*conn_, *view, originX, originY);
                double t1 = timed ? timing::nowSeconds() : 0;
                if (timed) timing::record("video.grab", (t1 - t0) * 1000);
                if (frame->fill(*view, tw, th, nv12, scratch)) dirty = false;
                if (timed) timing::record("video.convert", timing::msSince(t1));
            }
        }
        deliverFrame(frame);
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
    kept_.clear();
    keptWindow_.reset();
    grabber_.reset();
    conn_.reset();
}

std::unique_ptr<platform::Stream> makeStream(const platform::ContentFilter& filter,
                                             const platform::StreamConfiguration& configuration,
                                             platform::StreamOutput& delegate) {
    return std::make_unique<X11Stream>(filter, configuration, delegate);
}

}  // namespace quorvix::x11
