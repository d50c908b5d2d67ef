#include "wayland_platform.h"

#include "outputs.h"
#include "kwin.h"
#include "platform/linux/display_ids.h"
#include "platform/linux/frames.h"
#include "platform/linux/pulse.h"
#include "stream.h"
#include "sway.h"

#include <map>
#include <set>
#include <thread>

namespace quorvix::platform {
namespace {

using namespace quorvix::wayland;

std::vector<Display> displaysOf(const std::vector<Monitor>& outputs) {
    std::vector<Display> out;
    linuxdesk::DisplayIds ids;
    for (const auto& o : outputs) {
        Display d;
        d.id = ids.assign(o.name, out.size());
        d.width = o.width;
        d.height = o.height;
        d.frame = {double(o.x), double(o.y), double(o.width), double(o.height)};
        out.push_back(d);
    }
    return out;
}

class WaylandPlatform final : public Platform {
public:
    WaylandPlatform() {
        ctx_.outputs = [] {
            std::string error;
            return listOutputs(error);
        };
    }

    // Sound goes through PipeWire's Pulse server, per playing stream: every capability holds.
    Capabilities capabilities() const override { return Capabilities{}; }

    // The portal asks the user at the first share; what needs no prompt is reaching the
    // compositor and a portal that can ask.
    bool preflightScreenCaptureAccess() override {
        std::string error;
        return listOutputs(error).has_value() && portalReachable();
    }
    bool requestScreenCaptureAccess() override { return preflightScreenCaptureAccess(); }
    std::string permissionHelp() const override {
        return "Screen sharing is unavailable: the desktop's screen-cast portal cannot be reached. "
               "Install xdg-desktop-portal with the backend of your desktop (GNOME, KDE or "
               "wlroots), log in again and try again.";
    }

    void getShareableContent(bool, bool onScreenWindowsOnly, ContentCompletion completion) override {
        // Off the caller's thread, so a stalled compositor meets the caller's time-out.
        std::thread([onScreenWindowsOnly, completion = std::move(completion)] {
            std::string error;
            auto outputs = listOutputs(error);
            if (!outputs) {
                completion({std::nullopt, Error{error}});
                return;
            }
            ShareableContent content;
            content.displays = displaysOf(*outputs);
            // Windows where the compositor tells (sway's IPC; KWin through a script), and where
            // the portal shares windows without the desktop listing them (GNOME), one entry
            // that stands for the window the user picks in the desktop's dialog.
            auto sway = swayWindows();
            if (!sway) {
                if (portalSharesWindows()) {
                    if (auto kwin = kwinWindows()) {
                        for (const auto& kw : *kwin) {
                            if (onScreenWindowsOnly && kw.minimized) continue;
                            Window w;
                            w.id = kw.id;
                            w.frame = kw.rect;
                            if (!kw.title.empty()) w.title = kw.title;
                            w.owner = Application{kw.pid, kw.appClass};
                            w.onScreen = !kw.minimized;
                            content.windows.push_back(w);
                        }
                    } else if (!content.displays.empty()) {
                        Window w;
                        w.id = kDesktopChosenWindowId;
                        // The share is sent at this size at most (GNOME's window stream is
                        // monitor-sized); the window's own size is known only once it is shared.
                        w.frame = {0, 0, content.displays.front().frame.width, content.displays.front().frame.height};
                        w.title = "A window chosen in the desktop's dialog";
                        w.chosenInDesktopDialog = true;
                        content.windows.push_back(w);
                    }
                }
                // No applications: the portal shares one window the user picks, not an application.
                completion({std::move(content), std::nullopt});
                return;
            }
            std::map<int32_t, Application> apps;
            for (const auto& sw : *sway) {
                if (onScreenWindowsOnly && !sw.visible) continue;
                Window w;
                w.id = sw.id;
                w.frame = sw.rect;
                if (!sw.title.empty()) w.title = sw.title;
                w.owner = Application{sw.pid, sw.appId};
                w.onScreen = sw.visible;
                content.windows.push_back(w);
                apps.emplace(sw.pid, *w.owner);
            }
            for (auto& [pid, app] : apps) content.applications.push_back(app);
            completion({std::move(content), std::nullopt});
        }).detach();
    }

    ContentFilter makeFilter(ContentFilter request) override {
        if (request.kind == ContentFilter::Kind::DesktopIndependentWindow)
            request.contentRect = {0, 0, request.window.frame.width, request.window.frame.height};
        else request.contentRect = {0, 0, request.display.frame.width, request.display.frame.height};
        request.pointPixelScale = 1.0;
        std::string error;
        if (request.kind != ContentFilter::Kind::DesktopIndependentWindow) {
            if (auto outputs = listOutputs(error)) {
                for (const auto& o : *outputs)
                    if (o.width == request.display.frame.width && o.x == request.display.frame.x &&
                        o.y == request.display.frame.y && o.width > 0 && o.pixelWidth > 0)
                        request.pointPixelScale = double(o.pixelWidth) / o.width;
            }
        }
        return request;
    }

    std::unique_ptr<Stream> createStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                         StreamOutput& delegate) override {
        return makeStream(ctx_, filter, configuration, delegate);
    }

    // Only from a saved choice: a thumbnail must never make the desktop ask the user.
    std::optional<Image> snapshotDisplay(uint32_t displayId) override {
        std::string error;
        auto outputs = listOutputs(error);
        if (!outputs) return std::nullopt;
        for (const auto& d : displaysOf(*outputs)) {
            if (d.id != displayId) continue;
            auto cast = openDisplayCast(ctx_, d, false, 5, Ask::NeverPrompt, error, nullptr);
            if (!cast || !cast->frames->waitForPicture(std::chrono::seconds(2))) return std::nullopt;
            wayland::Picture p;
            if (!cast->frames->takeLatest(p)) return std::nullopt;
            return linuxdesk::toImage(linuxdesk::BgrxView{p.data.data(), p.width, p.height, p.stride});
        }
        return std::nullopt;
    }

    // Wayland shows no client another client's window.
    std::optional<Image> snapshotWindow(uint32_t) override { return std::nullopt; }

    ToneStart startTone(ToneRender render) override { return linuxdesk::startPulseTone(std::move(render)); }

    std::optional<AudioDevice> defaultAudioDevice(DefaultDeviceKind kind) override {
        return linuxdesk::pulseDefaultDevice(kind);
    }

private:
    CastContext ctx_;
};

}  // namespace

std::unique_ptr<Platform> makeWaylandPlatform() { return std::make_unique<WaylandPlatform>(); }

}  // namespace quorvix::platform
