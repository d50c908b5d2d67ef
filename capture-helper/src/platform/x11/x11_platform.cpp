// The x11 backend: a real Linux desktop behind the helper's platform interface.
#include "content.h"
#include "grab.h"
#include "platform/linux/pulse.h"
#include "redirect.h"
#include "stream.h"
#include "xconn.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <thread>

namespace quorvix::platform {
namespace {

using namespace quorvix::x11;
using namespace quorvix::linuxdesk;

class X11Platform final : public Platform {
public:
    // Nothing on the X server changes while the helper only lists and waits: windows are
    // redirected off screen only while one is read (redirect.h).
    X11Platform() { initXlib(); }

    // X11 and PulseAudio meet every capability: audio per playing stream makes application
    // audio and own-audio exclusion possible.
    Capabilities capabilities() const override { return Capabilities{}; }

    // X11 has no consent prompt: being able to reach the server is the permission.
    bool preflightScreenCaptureAccess() override { return XConn::open() != nullptr; }
    bool requestScreenCaptureAccess() override { return preflightScreenCaptureAccess(); }
    std::string permissionHelp() const override {
        return "Screen sharing is unavailable: Quorvix cannot reach the X server of your desktop. "
               "Start Quorvix from within your desktop session (DISPLAY names its X server) and "
               "try again.";
    }

    void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                             ContentCompletion completion) override {
        // Off the caller's thread, so a stalled X server meets the caller's time-out.
        std::thread([=, completion = std::move(completion)] {
            auto c = XConn::open();
            if (!c) {
                completion({std::nullopt, Error{"cannot reach the X server"}});
                return;
            }
            ShareableContent content = listContent(*c, excludeDesktopWindows, onScreenWindowsOnly);
            if (c->dead()) {
                completion({std::nullopt, Error{"lost the connection to the X server"}});
                return;
            }
            completion({std::move(content), std::nullopt});
        }).detach();
    }

    ContentFilter makeFilter(ContentFilter request) override {
        if (request.kind == ContentFilter::Kind::DesktopIndependentWindow) {
            request.contentRect = {0, 0, request.window.frame.width, request.window.frame.height};
        } else {
            request.contentRect = {0, 0, request.display.frame.width, request.display.frame.height};
        }
        request.pointPixelScale = 1.0;  // one point per pixel
        return request;
    }

    std::unique_ptr<Stream> createStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                         StreamOutput& delegate) override {
        return makeStream(filter, configuration, delegate);
    }

    std::optional<Image> snapshotDisplay(uint32_t displayId) override { return display(displayId, 0); }
    std::optional<Image> snapshotWindow(uint32_t windowId) override { return window(windowId, 0); }
    std::optional<Image> previewDisplay(uint32_t displayId, size_t maxSide) override {
        return display(displayId, maxSide);
    }
    std::optional<Image> previewWindow(uint32_t windowId, size_t maxSide) override { return window(windowId, maxSide); }

    ToneStart startTone(ToneRender render) override { return startPulseTone(std::move(render)); }

    std::optional<AudioDevice> defaultAudioDevice(DefaultDeviceKind kind) override { return pulseDefaultDevice(kind); }

private:
    // Reads the area of `drawable` at full size (maxSide 0) or at preview size, scaled by the
    // server where it can.
    static std::optional<Image> read(XConn& c, ::Window drawable, int depth, Rect area, size_t maxSide) {
        int x = int(area.x), y = int(area.y), w = int(area.width), h = int(area.height);
        if (maxSide > 0 && w > 0 && h > 0) {
            auto [tw, th] = previewSize(size_t(w), size_t(h), maxSide);
            if (auto img = readScaled(c, drawable, x, y, w, h, int(tw), int(th))) return img;
        }
        Grabber g(c);
        auto v = g.grab(drawable, depth, x, y, w, h);
        if (!v) return std::nullopt;
        return toImage(*v);
    }

    std::optional<Image> display(uint32_t displayId, size_t maxSide) {
        auto c = XConn::open();
        if (!c) return std::nullopt;
        auto displays = listDisplays(*c);
        auto it = std::find_if(displays.begin(), displays.end(), [&](const Display& d) { return d.id == displayId; });
        if (it == displays.end()) return std::nullopt;
        return read(*c, c->root(), DefaultDepth(c->dpy(), DefaultScreen(c->dpy())), it->frame, maxSide);
    }

    // A window's own pixels: read from the screen where all of it shows; otherwise its top-level
    // window is redirected off screen for this one read, once its covered parts are repainted.
    std::optional<Image> window(uint32_t windowId, size_t maxSide) {
        auto c = XConn::open();
        if (!c) return std::nullopt;
        ::Window client = windowId;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(c->dpy(), client, &a) || a.map_state != IsViewable) return std::nullopt;
        ::Window top = topLevelOf(*c, client);
        if (!top) return std::nullopt;
        std::unique_ptr<WindowRedirect> kept;
        if (!fullyVisible(*c, top)) {
            kept = WindowRedirect::begin(*c, top);
            if (kept) kept->await(kRepaintWait);
        }
        return read(*c, client, a.depth, Rect{0, 0, double(a.width), double(a.height)}, maxSide);
    }
};

}  // namespace

std::unique_ptr<Platform> makeNativePlatform() { return std::make_unique<X11Platform>(); }

}  // namespace quorvix::platform
