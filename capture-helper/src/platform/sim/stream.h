// The sim platform's stream: scripted starts, stops, failures, video and audio samples.
#ifndef QUORVIX_SIM_STREAM_H
#define QUORVIX_SIM_STREAM_H

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

#include "platform/sim/samples.h"
#include "platform/sim/scene.h"

namespace quorvix::sim {

using namespace platform;
using SteadyClock = std::chrono::steady_clock;

// Plays a scripted capture session on one worker thread, which goes through the start delay, the
// optional share dialog, the start answer and then the sample loop. Samples are not handled on
// that thread but posted to the queue registered for their output type, so outputs belong before
// the start. A stop leaves its completion and a flag under the mutex and wakes the worker, which
// answers once its loop has ended. When no worker is running, or it has finished, the stop is
// answered directly.
class SimStream : public Stream {
public:
    SimStream(std::shared_ptr<Scene> scene, StreamConfiguration config, StreamOutput& delegate)
        : scene_(std::move(scene)), config_(config), delegate_(delegate) {
        // Without a "stream" member this is an empty object, so all defaults apply: endless
        // complete frames, plus endless audio if it is captured and has an output.
        stream_ = scene_->json.value("stream", Json::object());
    }

    ~SimStream() override {
        {
            // The flag changes under the mutex so that the worker cannot miss the wake-up between
            // testing it and going to sleep.
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) {
            // True when a callback running on the worker destroys the stream; join would throw
            // there, as a thread cannot wait for itself.
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                // A dialog or sample loop wakes at once, but a start delay in progress is waited
                // out, since that sleep does not watch cv_.
                thread_.join();
            }
        }
    }

    std::optional<Error> addOutput(OutputType type, StreamOutput& output, std::shared_ptr<SerialQueue> queue) override {
        if (type == OutputType::Audio && stream_.contains("audioOutputError")) {
            return Error{stream_["audioOutputError"].get<std::string>()};
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // A second output of the same type replaces the first.
        outputs_[type] = {&output, std::move(queue)};
        return std::nullopt;
    }

    void start(StartCompletion completion) override {
        // A platform that never answers: the completion is dropped uncalled.
        if (stream_.value("startNeverAnswers", false) && !stream_.contains("dialogMs")) return;
        int delay = stream_.value("startDelayMs", 0);
        // With a dialog the error has to wait for the "user", so the worker reports it. Without
        // one this thread uses only copies, and thread_ stays unset, so a later stop is answered
        // directly.
        if (stream_.contains("startError") && !stream_.contains("dialogMs")) {
            std::string text = stream_["startError"].get<std::string>();
            std::thread([completion, text, delay] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                completion(Error{text});
            }).detach();
            return;
        }
        // stop() tests thread_ under this lock. Start a stream only once, because assigning over a
        // joinable thread terminates the process.
        std::lock_guard<std::mutex> lock(mutex_);
        thread_ = std::thread([this, completion, delay] {
            // A stop during this sleep is noticed only afterwards: a dialog then counts as
            // withdrawn, while a plain start still reports success and ends without samples.
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            if (!userChose()) {
                completion(Error{"the share dialog was withdrawn"});
                produce();  // answers the stop that ended the dialog
                return;
            }
            if (stream_.value("startNeverAnswers", false)) {  // the "user" chose, then nothing
                std::lock_guard<std::mutex> guard(mutex_);
                // produce() will not run to answer a stop, so stop() must take its direct path.
                finished_ = true;
                return;
            }
            if (stream_.contains("startError")) {  // the "user" chose, then the start failed
                {
                    // The lock ends before the completion runs, so the completion may call stop(),
                    // which takes the same mutex.
                    std::lock_guard<std::mutex> guard(mutex_);
                    finished_ = true;  // a later stop answers at once
                }
                completion(Error{stream_["startError"].get<std::string>()});
                return;
            }
            // Comes before produce(), so no sample is posted ahead of the start's answer.
            completion(std::nullopt);
            produce();
        });
    }

    void stop(StopCompletion completion) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // A worker that has ended is still joinable until the destructor joins it, so finished_ is
        // needed to tell the two apart.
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
    // The scripted share dialog: waits `dialogMs` for the "user", reporting it; false when a stop
    // came meanwhile.
    bool userChose() {
        if (!stream_.contains("dialogMs")) return true;
        delegate_.startWaitsForUser(true);
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(stream_["dialogMs"].get<int>()), [this] { return stopping_; });
        // The end of the wait is not reported in this case; the caller fails the start instead.
        if (stopping_) return false;
        lock.unlock();
        delegate_.startWaitsForUser(false);
        return true;
    }

    // Each turn of the loop sends at most one sample, a due frame before due audio, then tests for
    // a stop again. The mutex is held throughout except while waiting, which is why deliver() only
    // posts.
    void produce() {
        Json video = stream_.value("video", Json::object());
        Json audio = stream_.value("audio", Json::object());
        std::vector<std::string> sequence;
        for (const auto& s : video.value("sequence", Json::array({"complete"}))) {
            sequence.push_back(s.get<std::string>());
        }
        // Keeps the modulo that picks the frame kind from dividing by zero.
        if (sequence.empty()) sequence.push_back("complete");
        // A negative count means endless, as only positive counts are reduced; 0 means no frames.
        long videoLeft = video.value("count", -1L);
        double fps = video.value("fps", 0.0);
        // A missing, zero or negative rate falls back to the configured interval: value 1 at
        // timescale 60 gives 60 fps.
        if (!(fps > 0)) {
            auto ts = config_.minimumFrameInterval.timescale;
            auto v = config_.minimumFrameInterval.value;
            fps = (ts > 0 && v > 0) ? static_cast<double>(ts) / static_cast<double>(v) : double(kDefaultFrameRate);
        }
        if (fps > kMaxDisplayFrameRate) fps = kMaxDisplayFrameRate;
        // Decided once, so an audio output added after this point gets nothing.
        const bool withAudio = config_.capturesAudio && outputs_.count(OutputType::Audio);
        long audioLeft = withAudio ? audio.value("count", -1L) : 0;
        auto audioInterval = std::chrono::milliseconds(audio.value("intervalMs", 10));
        auto videoInterval =
            std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / fps));
        // A far-away time point stands for "never" (an optional here trips -Wmaybe-uninitialized).
        const bool stops = stream_.contains("stopAfterMs");
        // The time runs from the answered start, not from the call to start().
        const auto stopAt = stops ? SteadyClock::now() + std::chrono::milliseconds(stream_["stopAfterMs"].get<int>())
                                  : SteadyClock::time_point::max();

        const bool nv12 = config_.pixelFormat == kPixelFormatNV12VideoRange;
        // All frames share this one buffer, whose contents do not change after construction.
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
                // The kinds repeat in order: with two of them, frame 3 takes entry 3 % 2 = 1. A
                // name not matched below gives a complete frame.
                const std::string& kind = sequence[static_cast<size_t>(index) % sequence.size()];
                sample->pixels = pixels.get();
                // Computed from the index, so rounding in videoInterval does not add up: frame 45
                // at 30 fps is at 1.5 s.
                sample->pts = static_cast<double>(index) / fps;
                if (kind == "idle") sample->status = FrameStatus::Idle;
                if (kind == "blank") sample->status = FrameStatus::Blank;
                if (kind == "invalid") sample->valid = false;
                if (kind == "noAttachment" || kind == "nonInteger") sample->statusReadable = false;
                if (kind == "noImage") sample->pixels = nullptr;
                deliver(OutputType::Screen, sample, pixels);
                ++index;
                if (videoLeft > 0) --videoLeft;
                // Counts from the planned time and not from now, so a late frame is followed by
                // quicker ones until the schedule is met again.
                nextVideo += videoInterval;
                continue;
            }
            if (audioLeft != 0 && now >= nextAudio) {
                deliver(OutputType::Audio, makeAudio(audio), nullptr);
                if (audioLeft > 0) --audioLeft;
                nextAudio += audioInterval;
                continue;
            }
            // Once both counts are used up, the worker stays here until a stop or stopAt; an early
            // or hourly wake-up just goes round the loop.
            auto wake = SteadyClock::now() + std::chrono::hours(1);
            if (videoLeft != 0) wake = std::min(wake, nextVideo);
            if (audioLeft != 0) wake = std::min(wake, nextAudio);
            if (stops) wake = std::min(wake, stopAt);
            cv_.wait_until(lock, wake);
        }
        // Set under the same lock that takes the completion: a stop has either left its completion
        // by now or will see finished_ and answer itself.
        finished_ = true;
        auto completion = std::move(stopCompletion_);
        auto outputs = outputs_;
        lock.unlock();
        // Runs unlocked, so the delegate may call stop(). No completion is pending in this case,
        // because one is only stored together with stopping_, which would have ended the loop
        // first.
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

    // Planar audio has one buffer per channel, other formats a single one: 2 channels of 480
    // frames make two buffers of 480 samples or one of 960.
    std::shared_ptr<SimSample> makeAudio(const Json& audio) {
        auto sample = std::make_shared<SimSample>();
        std::string format = audio.value("format", std::string("float32-planar"));
        uint32_t channels = audio.value("channels", 2u);
        uint32_t frames = audio.value("frames", 480u);
        bool planar = format == "float32-planar";
        bool int16 = format == "int16";
        // 16-bit samples come with a format the helper does not read: like none.
        if (format != "noFormat" && !int16)
            sample->format = AudioSamples::Format{double(audio::kSampleRate), channels, !planar};
        // The format stays set, but SimSample::audio() then leaves the planes out.
        sample->listFails = format == "noBufferList";
        std::vector<std::vector<double>> values;
        // Scripted buffers are sent unchanged in every block, and their sizes are not compared
        // with "frames" or "channels".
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
            // Lets the next planar block continue the sine where this one ended, at sample 480
            // after a first block of 480.
            phase_ += frames;
        }
        for (const auto& v : values) {
            std::vector<uint8_t> bytes;
            if (int16) {
                bytes.resize(v.size() * 2);
                for (size_t i = 0; i < v.size(); ++i) {
                    // Values are not scaled up from the range -1 to 1 and lose their fraction:
                    // 1000.7 becomes 1000.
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

    // Expects mutex_ to be held. Without an output of this type the sample is dropped, yet the
    // caller still counts it.
    void deliver(OutputType type, std::shared_ptr<SimSample> sample, std::shared_ptr<SimPixelBuffer> pixels) {
        auto it = outputs_.find(type);
        if (it == outputs_.end()) return;
        StreamOutput* output = it->second.output;
        // The sample has only a raw pointer to the pixels, so capturing their shared pointer keeps
        // them alive until the task has run. The output is not owned and must live as long.
        it->second.queue->post([output, sample, pixels, type] {
            if (type == OutputType::Screen) output->didOutputFrame(sample->frame());
            else output->didOutputAudio(sample->audio());
        });
    }

    struct Target {
        StreamOutput* output;
        std::shared_ptr<SerialQueue> queue;
    };

    std::shared_ptr<Scene> scene_;
    StreamConfiguration config_;
    StreamOutput& delegate_;
    // Not changed after construction, so the threads read it without the mutex.
    Json stream_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<OutputType, Target> outputs_;
    std::thread thread_;
    bool stopping_ = false;
    bool finished_ = false;
    StopCompletion stopCompletion_;
    // Used by the worker alone, so it needs no lock.
    size_t phase_ = 0;
};

}  // namespace quorvix::sim

#endif
