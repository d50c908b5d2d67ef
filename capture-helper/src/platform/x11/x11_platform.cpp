// The x11 backend: a real Linux desktop behind the helper's platform interface.
#include "content.h"
#include "grab.h"
#include "pulse.h"
#include "stream.h"
#include "xconn.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <thread>

namespace quorvix::platform {
namespace {

using namespace quorvix::x11;

class X11Platform final : public Platform {
public:
    X11Platform() {
        initXlib();
        // Start keeping window contents now, long before a picture is asked for: windows that
        // are covered at this moment repaint once, and are readable from then on.
        ensureComposited();
    }

    // X11 and PulseAudio meet every capability: audio per playing stream makes application
    // audio and own-audio exclusion possible.
    Capabilities capabilities() const override { return Capabilities{}; }

    // X11 has no consent prompt: being able to reach the server is the permission.
    bool preflightScreenCaptureAccess() override { return XConn::open() != nullptr; }
    bool requestScreenCaptureAccess() override { return preflightScreenCaptureAccess(); }

    void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                             ContentCompletion completion) override {
        // Off the caller's thread, so a stalled X server meets the caller's time-out.
        std::thread([=, completion = std::move(completion)] {
            auto c = XConn::open();
            if (!c) {
                completion({std::nullopt, Error{"cannot reach the X server"}});
                return;
            }
            ensureComposited();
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

    std::optional<Image> snapshotDisplay(uint32_t displayId) override {
        auto c = XConn::open();
        if (!c) return std::nullopt;
        auto displays = listDisplays(*c);
        auto it = std::find_if(displays.begin(), displays.end(), [&](const Display& d) { return d.id == displayId; });
        if (it == displays.end()) return std::nullopt;
        Grabber g(*c);
        auto v = g.grab(c->root(), DefaultDepth(c->dpy(), DefaultScreen(c->dpy())), int(it->frame.x),
                        int(it->frame.y), int(it->frame.width), int(it->frame.height));
        if (!v) return std::nullopt;
        return toImage(*v);
    }

    std::optional<Image> snapshotWindow(uint32_t windowId) override {
        auto c = XConn::open();
        if (!c) return std::nullopt;
        ensureComposited();
        Grabber g(*c);
        auto v = grabWindow(*c, g, ::Window(windowId));
        if (!v) return std::nullopt;
        return toImage(*v);
    }

    ToneStart startTone(ToneRender render) override { return startPulseTone(std::move(render)); }

    std::optional<AudioDevice> defaultAudioDevice(DefaultDeviceKind kind) override {
        return pulseDefaultDevice(kind);
    }
};

}  // namespace

std::unique_ptr<Platform> makeNativePlatform() { return std::make_unique<X11Platform>(); }

}  // namespace quorvix::platform
