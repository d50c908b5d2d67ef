// The scriptable platform: the scene file (platform/sim/scene.h) says what it lists, shows and
// streams.
#include "platform/sim/sim_platform.h"

#include "platform/sim/samples.h"
#include "platform/sim/scene.h"
#include "platform/sim/stream.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace quorvix::sim {

using Json = nlohmann::json;
using namespace platform;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Answers platform calls from a JSON scene. The loaders check the scene's root and build its table
// of display scales first, so a platform object exists only once both steps succeeded. Queries
// then read their members from the scene and fill gaps with defaults; nothing here changes the
// scene after loading, so the platform and the streams it creates can share it. Listings are
// answered from a detached thread, and a tone runs on its own thread, which calls the render
// callback until it is stopped.
class SimTone : public ToneEngine {
public:
    explicit SimTone(ToneRender render) : render_(std::move(render)) {
        thread_ = std::thread([this] {
            std::vector<float> buffer(audio::kBlockFrames);
            float* buffers[1] = {buffer.data()};
            while (!stopped_.load()) {
                // One mono buffer is reused for every call; the samples are played nowhere, and
                // the pause comes on top of the render time.
                render_(buffers, 1, buffer.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~SimTone() override { stop(); }
    // Waits for a render call or pause in progress, so the callback does not run after this
    // returns. The joinable check lets the destructor call it again after an explicit stop. Call
    // it from outside the render callback, since a thread cannot join itself.
    void stop() override {
        stopped_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    ToneRender render_;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

class SimPlatform : public Platform {
public:
    explicit SimPlatform(std::shared_ptr<Scene> scene) : scene_(std::move(scene)) {}

    Capabilities capabilities() const override { return Capabilities{}; }

    bool preflightScreenCaptureAccess() override { return permission() == "granted"; }
    // The outcome is not stored: with "prompt-grants" this returns true while the preflight goes
    // on returning false.
    bool requestScreenCaptureAccess() override {
        auto p = permission();
        return p == "granted" || p == "prompt-grants";
    }

    // Both flags are ignored, so the whole scene is listed. The answer is built on the caller's
    // thread, and "error" wins over "empty".
    void getShareableContent(bool, bool, ContentCompletion completion) override {
        Json listing = scene_->json.value("listing", Json::object());
        int delay = listing.value("delayMs", 0);
        ContentAnswer answer;
        if (listing.contains("error")) {
            answer.error = Error{listing["error"].get<std::string>()};
        } else if (!listing.value("empty", false)) {
            answer.content = content();
        }
        // Captures copies and not the platform, which may therefore be destroyed during the delay.
        // Even a delay of 0 answers from another thread.
        std::thread([completion, answer, delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            completion(answer);
        }).detach();
    }

    ContentFilter makeFilter(ContentFilter request) override {
        if (request.kind == ContentFilter::Kind::DesktopIndependentWindow) {
            // The rectangle starts at the window's own corner, so its place on the desktop is
            // dropped. A window has no scale in the scene and takes that of the first display.
            request.contentRect = {0, 0, request.window.frame.width, request.window.frame.height};
            request.pointPixelScale = scaleOf(firstDisplayId());
        } else {
            request.contentRect = {0, 0, request.display.frame.width, request.display.frame.height};
            request.pointPixelScale = scaleOf(request.display.id);
        }
        return request;
    }

    // The filter has no effect: the scene and the configuration decide what is streamed. The
    // stream keeps a reference to the delegate, which must outlive it.
    std::unique_ptr<Stream> createStream(const ContentFilter&, const StreamConfiguration& config,
                                         StreamOutput& delegate) override {
        return std::make_unique<SimStream>(scene_, config, delegate);
    }

    std::optional<Image> snapshotDisplay(uint32_t displayId) override {
        for (const auto& d : scene_->json.value("displays", Json::array())) {
            if (d.value("id", 0u) != displayId) continue;
            double scale = d.value("scale", 1.0);
            // Scene sizes are in points and images in pixels: 1512 x 982 at scale 2 gives 3024 x
            // 1964.
            return snapshot(d, static_cast<size_t>(d.value("width", 0.0) * scale),
                            static_cast<size_t>(d.value("height", 0.0) * scale), displayId);
        }
        return std::nullopt;
    }

    std::optional<Image> snapshotWindow(uint32_t windowId) override {
        for (const auto& w : scene_->json.value("windows", Json::array())) {
            if (w.value("id", 0u) != windowId) continue;
            auto frame = w.value("frame", std::vector<double>{0, 0, 0, 0});
            double scale = scaleOf(firstDisplayId());
            // Needs a frame of four numbers, as at() throws on a shorter one.
            return snapshot(w, static_cast<size_t>(frame.at(2) * scale), static_cast<size_t>(frame.at(3) * scale),
                            windowId);
        }
        return std::nullopt;
    }

    ToneStart startTone(ToneRender render) override {
        Json tone = scene_->json.value("tone", Json::object());
        if (tone.contains("error")) return {nullptr, Error{tone["error"].get<std::string>()}};
        return {std::make_unique<SimTone>(std::move(render)), std::nullopt};
    }

    std::optional<AudioDevice> defaultAudioDevice(DefaultDeviceKind kind) override {
        Json devices = scene_->json.value("devices", Json::object());
        const char* key = kind == DefaultDeviceKind::Output ? "output" : "input";
        // A missing key means a built-in device, while an explicit null means there is no such
        // device.
        if (!devices.contains(key)) {
            return kind == DefaultDeviceKind::Output ? AudioDevice{"Sim Output", "sim-output", 1, 0}
                                                     : AudioDevice{"Sim Input", "sim-input", 0, 1};
        }
        const Json& d = devices[key];
        if (d.is_null()) return std::nullopt;
        return AudioDevice{d.value("label", std::string()), d.value("uid", std::string()), d.value("outputStreams", 0L),
                           d.value("inputStreams", 0L)};
    }

private:
    std::string permission() const { return scene_->json.value("permission", std::string("granted")); }

    uint32_t firstDisplayId() const {
        auto displays = scene_->json.value("displays", Json::array());
        // Without displays the id is 0, which has no entry in the scale table, so scaleOf answers
        // 1.0.
        return displays.empty() ? 0 : displays[0].value("id", 0u);
    }

    double scaleOf(uint32_t id) const {
        auto it = scene_->displayScale.find(id);
        return it == scene_->displayScale.end() ? 1.0 : it->second;
    }

    // False means the snapshot fails. An object replaces the given size member by member, so one
    // with only "width" keeps the computed height. The id as seed tells sources apart: id 1 gives
    // a red value of 37, id 10 gives 370 mod 256 = 114.
    std::optional<Image> snapshot(const Json& entry, size_t width, size_t height, uint32_t seed) {
        if (entry.contains("snapshot")) {
            const Json& s = entry["snapshot"];
            if (s.is_boolean() && !s.get<bool>()) return std::nullopt;
            if (s.is_object()) {
                width = s.value("width", width);
                height = s.value("height", height);
            }
        }
        return makeImage(width, height, seed);
    }

    ShareableContent content() const {
        ShareableContent c;
        for (const auto& d : scene_->json.value("displays", Json::array())) {
            Display display;
            display.id = d.value("id", 0u);
            display.width = d.value("width", 0L);
            display.height = d.value("height", 0L);
            display.frame = {d.value("x", 0.0), d.value("y", 0.0), d.value("width", 0.0), d.value("height", 0.0)};
            c.displays.push_back(display);
        }
        // Filled before the windows are read, since they look up their owners here by pid. Of
        // applications with the same pid the last one owns the windows, though all are listed.
        std::map<int32_t, Application> apps;
        for (const auto& a : scene_->json.value("applications", Json::array())) {
            Application app{pidOf(a.value("pid", Json(0))), a.value("name", std::string())};
            apps[app.pid] = app;
            c.applications.push_back(app);
        }
        for (const auto& w : scene_->json.value("windows", Json::array())) {
            Window window;
            window.id = w.value("id", 0u);
            auto frame = w.value("frame", std::vector<double>{0, 0, 0, 0});
            // A frame of any other length leaves the window's default frame in place.
            if (frame.size() == 4) window.frame = {frame[0], frame[1], frame[2], frame[3]};
            window.layer = w.value("layer", 0L);
            window.chosenInDesktopDialog = w.value("chosenInDesktopDialog", false);
            if (w.contains("title") && w["title"].is_string()) window.title = w["title"];
            if (w.contains("pid") && !w["pid"].is_null()) {
                int32_t pid = pidOf(w["pid"]);
                auto it = apps.find(pid);
                // A pid that no listed application has still gives the window an owner, with an
                // empty name.
                window.owner = it != apps.end() ? it->second : Application{pid, ""};
            }
            c.windows.push_back(window);
        }
        return c;
    }

    std::shared_ptr<Scene> scene_;
};

}  // namespace

std::unique_ptr<Platform> makeSimPlatform(const Json& json, std::string& error) {
    if (!json.is_object()) {
        error = "the scene is not a JSON object";
        return nullptr;
    }
    auto scene = std::make_shared<Scene>();
    scene->json = json;
    // Only the displays' ids and scales are checked here, for example a "scale" given as text.
    // Wrong types elsewhere in the scene throw later, when a call reads them.
    try {
        for (const auto& d : json.value("displays", Json::array())) {
            scene->displayScale[d.value("id", 0u)] = d.value("scale", 1.0);
        }
    } catch (const Json::exception& e) {
        error = e.what();
        return nullptr;
    }
    return std::make_unique<SimPlatform>(scene);
}

std::unique_ptr<Platform> makeSimPlatform(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return nullptr;
    }
    // With exceptions off, a syntax error yields a discarded value, which the next check turns
    // into an error text.
    Json json = Json::parse(in, nullptr, false);
    if (json.is_discarded()) {
        error = "not JSON: " + path;
        return nullptr;
    }
    return makeSimPlatform(json, error);
}

}  // namespace quorvix::sim
