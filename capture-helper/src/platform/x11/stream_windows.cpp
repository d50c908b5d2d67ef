#include "content.h"
#include "x11_stream.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace quorvix::x11 {

using platform::ContentFilter;

namespace {

// Whether a window, border included, overlaps an area of the root.
bool overlaps(const XWindowAttributes& a, const platform::Rect& r) {
    return a.x < r.x + r.width && a.x + a.width + 2 * a.border_width > r.x && a.y < r.y + r.height &&
           a.y + a.height + 2 * a.border_width > r.y;
}

}  // namespace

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
bool X11Stream::trackTree() {
    if (!treeDirty_) return false;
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
    return true;
}

// An application capture whose application has no window left has nothing more to show.
bool X11Stream::applicationGone() const {
    if (filter_.kind != ContentFilter::Kind::DisplayIncludingApplications) return false;
    return std::none_of(tops_.begin(), tops_.end(), [&](const auto& entry) {
        int32_t pid = entry.second.pid;
        return pid > 0 && std::any_of(filter_.applications.begin(), filter_.applications.end(),
                                      [&](const platform::Application& a) { return a.pid == pid; });
    });
}

// While the display is built from some windows only, those of them that show on it are kept off
// screen (so that what covers them can be left out); otherwise none is.
void X11Stream::keepIncluded(bool composed) {
    if (!composed) {
        kept_.clear();
        return;
    }
    Display* d = conn_->dpy();
    std::map<::Window, std::unique_ptr<WindowRedirect>> next;
    for (::Window w : stacking_) {
        const Top& t = tops_[w];
        if (!included(t.pid, t.client)) continue;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.c_class == InputOnly) continue;
        if (!overlaps(a, region_)) continue;  // not on this display
        if (auto it = kept_.find(w); it != kept_.end()) {
            next[w] = std::move(it->second);
        } else if (auto r = WindowRedirect::begin(*conn_, w)) {
            next[w] = std::move(r);
        }
    }
    kept_ = std::move(next);  // the rest are released
}

bool X11Stream::keptReady() const {
    auto ready = [](const WindowRedirect& r) { return r.ready() || r.age() >= kRepaintWait; };
    if (keptWindow_ && !ready(*keptWindow_)) return false;
    return std::all_of(kept_.begin(), kept_.end(), [&](const auto& e) { return ready(*e.second); });
}

// A compositing manager that kept windows for this stream can end (or be restarted) at any time:
// what it let go is redirected by the stream itself, so that covered parts stay readable.
void X11Stream::retakeLost() {
    if (keptWindow_ && keptWindow_->lost()) keptWindow_ = WindowRedirect::begin(*conn_, keptWindow_->window());
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (!it->second->lost()) {
            ++it;
        } else if (auto r = WindowRedirect::begin(*conn_, it->first)) {
            it->second = std::move(r);
            ++it;
        } else {
            it = kept_.erase(it);  // gone meanwhile
        }
    }
}

bool X11Stream::routeDamage(const XEvent& ev) {
    if (keptWindow_ && keptWindow_->handle(ev)) return true;
    for (auto& [w, r] : kept_)
        if (r->handle(ev)) return true;
    return false;
}

bool X11Stream::excludedVisible() {
    for (::Window w : stacking_) {
        const Top& t = tops_[w];
        if (included(t.pid, t.client)) continue;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(conn_->dpy(), w, &a) || a.map_state != IsViewable) continue;
        if (overlaps(a, region_)) return true;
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
        // A kept window reads as its own contents, wherever it is covered.
        int bw = a.border_width;
        std::optional<BgrxView> v = grabber_->grab(w, a.depth, x0 - a.x - bw, y0 - a.y - bw, x1 - x0, y1 - y0);
        if (!v) continue;
        for (int y = 0; y < v->height; ++y)
            std::memcpy(compose_.data() + size_t(y0 - ry + y) * stride + size_t(x0 - rx) * 4,
                        v->data + size_t(y) * v->stride, size_t(v->width) * 4);
    }
    return BgrxView{compose_.data(), rw, rh, int(stride)};
}

}  // namespace quorvix::x11
