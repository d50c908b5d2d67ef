// Scene format (every member optional):
// {
//   "permission": "granted" | "denied" | "prompt-grants" | "prompt-denies",
//   "listing": {"delayMs": 0, "error": "text", "empty": false},
//   "displays": [{"id": 1, "width": 1512, "height": 982, "x": 0, "y": 0, "scale": 2,
//                 "snapshot": {"width": w, "height": h} | false}],
//   "applications": [{"pid": 812 | "own" | "parent", "name": "Editor"}],
//   "windows": [{"id": 10, "frame": [x, y, w, h], "layer": 0, "title": "Doc" | null,
//                "pid": 812 | "own" | "parent" | null, "snapshot": ... | false}],
//   "stream": {"startError": "text", "startDelayMs": 0, "startNeverAnswers": false,
//              "stopAfterMs": 300,
//              "stopError": "text", "audioOutputError": "text",
//              "video": {"sequence": ["complete", "idle", "blank", "invalid", "noAttachment",
//                                     "nonInteger", "noImage"], "count": 10, "fps": 30},
//              "audio": {"format": "float32-planar" | "float32-interleaved" | "int16" |
//                                  "noFormat" | "noBufferList",
//                        "channels": 2, "frames": 480, "intervalMs": 10, "count": 5,
//                        "buffers": [[0.5, -0.5], [...]]}},
//   "tone": {"error": "text"},
//   "devices": {"output": {"label", "uid", "outputStreams", "inputStreams"} | null,
//               "input": ... | null}
// }
// Video frames are NV12 when the configuration asks for it, else one-plane BGRA (the
// platform's default format).
#include "platform/sim/sim_platform.h"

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

int32_t pidOf(const Json& v) {
    if (v.is_string()) {
        if (v == "own") return static_cast<int32_t>(getpid());
        if (v == "parent") return static_cast<int32_t>(getppid());
        return 0;
    }
    return v.is_number() ? v.get<int32_t>() : 0;
}

Image makeImage(size_t width, size_t height, uint32_t seed) {
    Image image;
    image.width = width;
    image.height = height;
    image.stride = width * 4;
    image.format = PixelFormat::BGRA8888;
    image.pixels.resize(image.stride * height);
    for (size_t y = 0; y < height; ++y) {
        uint8_t* row = image.pixels.data() + y * image.stride;
        for (size_t x = 0; x < width; ++x) {
            row[4 * x] = static_cast<uint8_t>(x + seed);
            row[4 * x + 1] = static_cast<uint8_t>(y);
            row[4 * x + 2] = static_cast<uint8_t>(seed * 37);
            row[4 * x + 3] = 255;
        }
    }
    return image;
}

class SimPixelBuffer : public PixelBuffer {
public:
    SimPixelBuffer(size_t width, size_t height, bool nv12) : width_(width), height_(height), nv12_(nv12) {
        if (nv12) {
            planes_[0].assign(width * height, 80);
            planes_[1].assign(width * ((height + 1) / 2), 128);
            strides_[0] = strides_[1] = width;
        } else {
            planes_[0].assign(width * height * 4, 90);
            strides_[0] = width * 4;
        }
    }
    size_t planeCount() const override { return nv12_ ? 2 : 1; }
    size_t width() const override { return width_; }
    size_t height() const override { return height_; }
    size_t dataSize() const override { return planes_[0].size() + planes_[1].size(); }
    bool lockReadOnly() override { return true; }
    void unlockReadOnly() override {}
    const uint8_t* planeBaseAddress(size_t plane) const override {
        return plane < planeCount() ? planes_[plane].data() : nullptr;
    }
    size_t planeBytesPerRow(size_t plane) const override { return plane < 2 ? strides_[plane] : 0; }

private:
    size_t width_, height_;
    bool nv12_;
    std::vector<uint8_t> planes_[2];
    size_t strides_[2] = {0, 0};
};

class SimSample : public SampleBuffer {
public:
    bool valid = true;
    FrameStatusAttachment status;
    PixelBuffer* pixels = nullptr;
    PresentationTime pts;
    std::optional<AudioFormat> format;
    bool listFails = false;
    std::vector<std::vector<uint8_t>> buffers;
    uint32_t bufferChannels = 1;

    bool isValid() const override { return valid; }
    FrameStatusAttachment frameStatus() const override { return status; }
    PixelBuffer* imageBuffer() const override { return pixels; }
    PresentationTime presentationTime() const override { return pts; }
    std::optional<AudioFormat> formatDescription() const override { return format; }
    bool audioBufferList(AudioBufferList& out) const override {
        if (listFails) return false;
        out.clear();
        for (const auto& b : buffers) {
            out.push_back(AudioBuffer{b.empty() ? nullptr : b.data(),
                                      static_cast<uint32_t>(b.size()), bufferChannels});
        }
        return true;
    }
};

struct Scene {
    Json json;
    std::map<uint32_t, double> displayScale;
};

class SimStream : public Stream {
public:
    SimStream(std::shared_ptr<Scene> scene, StreamConfiguration config, StreamOutput& delegate)
        : scene_(std::move(scene)), config_(config), delegate_(delegate) {
        stream_ = scene_->json.value("stream", Json::object());
    }

    ~SimStream() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                thread_.join();
            }
        }
    }

    std::optional<Error> addOutput(OutputType type, StreamOutput& output,
                                   std::shared_ptr<SerialQueue> queue) override {
        if (type == OutputType::Audio && stream_.contains("audioOutputError")) {
            return Error{stream_["audioOutputError"].get<std::string>()};
        }
        std::lock_guard<std::mutex> lock(mutex_);
        outputs_[type] = {&output, std::move(queue)};
        return std::nullopt;
    }

    void start(StartCompletion completion) override {
        // A platform that never answers: the completion is dropped uncalled.
        if (stream_.value("startNeverAnswers", false)) return;
        int delay = stream_.value("startDelayMs", 0);
        if (stream_.contains("startError")) {
            std::string text = stream_["startError"].get<std::string>();
            std::thread([completion, text, delay] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                completion(Error{text});
            }).detach();
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        thread_ = std::thread([this, completion, delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            completion(std::nullopt);
            produce();
        });
    }

    void stop(StopCompletion completion) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (thread_.joinable() && !finished_) {
            stopCompletion_ = std::move(completion);
            stopping_ = true;
            cv_.notify_all();
            return;
        }
        lock.unlock();
        std::thread([completion] { completion(std::nullopt); }).detach();
    }

private:
    void produce() {
        Json video = stream_.value("video", Json::object());
        Json audio = stream_.value("audio", Json::object());
        std::vector<std::string> sequence;
        for (const auto& s : video.value("sequence", Json::array({"complete"}))) {
            sequence.push_back(s.get<std::string>());
        }
        if (sequence.empty()) sequence.push_back("complete");
        long videoLeft = video.value("count", -1L);
        double fps = video.value("fps", 0.0);
        if (!(fps > 0)) {
            auto ts = config_.minimumFrameInterval.timescale;
            auto v = config_.minimumFrameInterval.value;
            fps = (ts > 0 && v > 0) ? static_cast<double>(ts) / static_cast<double>(v) : 60.0;
        }
        if (fps > 240) fps = 240;
        const bool withAudio = config_.capturesAudio && outputs_.count(OutputType::Audio);
        long audioLeft = withAudio ? audio.value("count", -1L) : 0;
        auto audioInterval = std::chrono::milliseconds(audio.value("intervalMs", 10));
        auto videoInterval = std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double>(1.0 / fps));
        // A far-away time point stands for "never" (an optional here trips -Wmaybe-uninitialized).
        const bool stops = stream_.contains("stopAfterMs");
        const auto stopAt = stops ? SteadyClock::now() + std::chrono::milliseconds(stream_["stopAfterMs"].get<int>())
                                  : SteadyClock::time_point::max();

        const bool nv12 = config_.pixelFormat == kPixelFormatNV12VideoRange;
        auto pixels = std::make_shared<SimPixelBuffer>(static_cast<size_t>(config_.width),
                                                       static_cast<size_t>(config_.height), nv12);
        auto nextVideo = SteadyClock::now();
        auto nextAudio = SteadyClock::now();
        long index = 0;
        bool selfStopped = false;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            auto now = SteadyClock::now();
            if (stops && now >= stopAt) {
                selfStopped = true;
                break;
            }
            if (videoLeft != 0 && now >= nextVideo) {
                auto sample = std::make_shared<SimSample>();
                const std::string& kind = sequence[static_cast<size_t>(index) % sequence.size()];
                sample->status = {FrameStatusAttachment::Presence::Integer, 0};
                sample->pixels = pixels.get();
                sample->pts = {true, static_cast<double>(index) / fps};
                if (kind == "idle") sample->status.value = 1;
                if (kind == "blank") sample->status.value = 2;
                if (kind == "invalid") sample->valid = false;
                if (kind == "noAttachment") sample->status.presence = FrameStatusAttachment::Presence::Absent;
                if (kind == "nonInteger") sample->status.presence = FrameStatusAttachment::Presence::NotInteger;
                if (kind == "noImage") sample->pixels = nullptr;
                deliver(OutputType::Screen, sample, pixels);
                ++index;
                if (videoLeft > 0) --videoLeft;
                nextVideo += videoInterval;
                continue;
            }
            if (audioLeft != 0 && now >= nextAudio) {
                deliver(OutputType::Audio, makeAudio(audio), nullptr);
                if (audioLeft > 0) --audioLeft;
                nextAudio += audioInterval;
                continue;
            }
            auto wake = SteadyClock::now() + std::chrono::hours(1);
            if (videoLeft != 0) wake = std::min(wake, nextVideo);
            if (audioLeft != 0) wake = std::min(wake, nextAudio);
            if (stops) wake = std::min(wake, stopAt);
            cv_.wait_until(lock, wake);
        }
        finished_ = true;
        auto completion = std::move(stopCompletion_);
        auto outputs = outputs_;
        lock.unlock();
        if (selfStopped) {
            delegate_.didStopWithError(Error{stream_.value("stopError", std::string("stream stopped"))});
        }
        if (completion) {
            // Answer once every sample handed out so far has been handled.
            auto screen = outputs.find(OutputType::Screen);
            if (screen != outputs.end()) {
                screen->second.queue->post([completion] { completion(std::nullopt); });
            } else {
                completion(std::nullopt);
            }
        }
    }

    std::shared_ptr<SimSample> makeAudio(const Json& audio) {
        auto sample = std::make_shared<SimSample>();
        std::string format = audio.value("format", std::string("float32-planar"));
        uint32_t channels = audio.value("channels", 2u);
        uint32_t frames = audio.value("frames", 480u);
        bool planar = format == "float32-planar";
        bool int16 = format == "int16";
        AudioFormat f;
        f.sampleRate = 48000;
        f.channelsPerFrame = channels;
        f.bitsPerChannel = int16 ? 16 : 32;
        f.formatFlags = int16 ? 0x4 | 0x8 : kAudioFormatFlagIsFloat | 0x8;
        if (planar) f.formatFlags |= kAudioFormatFlagIsNonInterleaved;
        if (format != "noFormat") sample->format = f;
        sample->listFails = format == "noBufferList";
        std::vector<std::vector<double>> values;
        if (audio.contains("buffers")) {
            for (const auto& b : audio["buffers"]) values.push_back(b.get<std::vector<double>>());
        } else {
            size_t perBuffer = planar ? frames : static_cast<size_t>(frames) * channels;
            size_t count = planar ? channels : 1;
            for (size_t b = 0; b < count; ++b) {
                std::vector<double> v(perBuffer);
                for (size_t i = 0; i < perBuffer; ++i) {
                    v[i] = 0.25 * std::sin(static_cast<double>(phase_ + i) * 0.0576);
                }
                values.push_back(std::move(v));
            }
            phase_ += frames;
        }
        sample->bufferChannels = planar ? 1 : channels;
        for (const auto& v : values) {
            std::vector<uint8_t> bytes;
            if (int16) {
                bytes.resize(v.size() * 2);
                for (size_t i = 0; i < v.size(); ++i) {
                    auto s = static_cast<int16_t>(v[i]);
                    std::memcpy(bytes.data() + 2 * i, &s, 2);
                }
            } else {
                bytes.resize(v.size() * 4);
                for (size_t i = 0; i < v.size(); ++i) {
                    auto s = static_cast<float>(v[i]);
                    std::memcpy(bytes.data() + 4 * i, &s, 4);
                }
            }
            sample->buffers.push_back(std::move(bytes));
        }
        return sample;
    }

    void deliver(OutputType type, std::shared_ptr<SimSample> sample,
                 std::shared_ptr<SimPixelBuffer> pixels) {
        auto it = outputs_.find(type);
        if (it == outputs_.end()) return;
        StreamOutput* output = it->second.output;
        it->second.queue->post([output, sample, pixels, type] {
            output->didOutputSample(*sample, type);
        });
    }

    struct Target {
        StreamOutput* output;
        std::shared_ptr<SerialQueue> queue;
    };

    std::shared_ptr<Scene> scene_;
    StreamConfiguration config_;
    StreamOutput& delegate_;
    Json stream_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<OutputType, Target> outputs_;
    std::thread thread_;
    bool stopping_ = false;
    bool finished_ = false;
    StopCompletion stopCompletion_;
    size_t phase_ = 0;
};

class SimTone : public ToneEngine {
public:
    explicit SimTone(ToneRender render) : render_(std::move(render)) {
        thread_ = std::thread([this] {
            std::vector<float> buffer(480);
            float* buffers[1] = {buffer.data()};
            while (!stopped_.load()) {
                render_(buffers, 1, buffer.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~SimTone() override { stop(); }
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
    bool requestScreenCaptureAccess() override {
        auto p = permission();
        return p == "granted" || p == "prompt-grants";
    }

    void getShareableContent(bool, bool, ContentCompletion completion) override {
        Json listing = scene_->json.value("listing", Json::object());
        int delay = listing.value("delayMs", 0);
        ContentAnswer answer;
        if (listing.contains("error")) {
            answer.error = Error{listing["error"].get<std::string>()};
        } else if (!listing.value("empty", false)) {
            answer.content = content();
        }
        std::thread([completion, answer, delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            completion(answer);
        }).detach();
    }

    ContentFilter makeFilter(ContentFilter request) override {
        if (request.kind == ContentFilter::Kind::DesktopIndependentWindow) {
            request.contentRect = {0, 0, request.window.frame.width, request.window.frame.height};
            request.pointPixelScale = scaleOf(firstDisplayId());
        } else {
            request.contentRect = {0, 0, request.display.frame.width, request.display.frame.height};
            request.pointPixelScale = scaleOf(request.display.id);
        }
        return request;
    }

    std::unique_ptr<Stream> createStream(const ContentFilter&, const StreamConfiguration& config,
                                         StreamOutput& delegate) override {
        return std::make_unique<SimStream>(scene_, config, delegate);
    }

    std::optional<Image> snapshotDisplay(uint32_t displayId) override {
        for (const auto& d : scene_->json.value("displays", Json::array())) {
            if (d.value("id", 0u) != displayId) continue;
            double scale = d.value("scale", 1.0);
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
            return snapshot(w, static_cast<size_t>(frame.at(2) * scale),
                            static_cast<size_t>(frame.at(3) * scale), windowId);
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
        if (!devices.contains(key)) {
            return kind == DefaultDeviceKind::Output ? AudioDevice{"Sim Output", "sim-output", 1, 0}
                                                     : AudioDevice{"Sim Input", "sim-input", 0, 1};
        }
        const Json& d = devices[key];
        if (d.is_null()) return std::nullopt;
        return AudioDevice{d.value("label", std::string()), d.value("uid", std::string()),
                           d.value("outputStreams", 0L), d.value("inputStreams", 0L)};
    }

private:
    std::string permission() const {
        return scene_->json.value("permission", std::string("granted"));
    }

    uint32_t firstDisplayId() const {
        auto displays = scene_->json.value("displays", Json::array());
        return displays.empty() ? 0 : displays[0].value("id", 0u);
    }

    double scaleOf(uint32_t id) const {
        auto it = scene_->displayScale.find(id);
        return it == scene_->displayScale.end() ? 1.0 : it->second;
    }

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
            display.frame = {d.value("x", 0.0), d.value("y", 0.0), d.value("width", 0.0),
                             d.value("height", 0.0)};
            c.displays.push_back(display);
        }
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
            if (frame.size() == 4) window.frame = {frame[0], frame[1], frame[2], frame[3]};
            window.layer = w.value("layer", 0L);
            if (w.contains("title") && w["title"].is_string()) window.title = w["title"];
            if (w.contains("pid") && !w["pid"].is_null()) {
                int32_t pid = pidOf(w["pid"]);
                auto it = apps.find(pid);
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
    Json json = Json::parse(in, nullptr, false);
    if (json.is_discarded()) {
        error = "not JSON: " + path;
        return nullptr;
    }
    return makeSimPlatform(json, error);
}

}  // namespace quorvix::sim
