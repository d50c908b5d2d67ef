// The sample sink of every source.
#ifndef QUORVIX_CAPTURE_OUTPUT_H
#define QUORVIX_CAPTURE_OUTPUT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exec.h"
#include "platform/platform.h"
#include "room.h"
#include "still_refresh.h"

namespace quorvix {

using Json = nlohmann::json;

// Channel-0 samples kept without a publisher: ten seconds at 48 kHz, plenty for the probe's
// two-second measurement and a bound for a long unpublished capture.
inline constexpr size_t kMaxAudioSamples = 480000;

// The sample sink of a source: counts what the stream delivers and pushes it into the share's
// room connection.
class Output : public platform::StreamOutput {
public:
    explicit Output(std::shared_ptr<RoomConnection> room = std::make_shared<RoomConnection>(),
                    StillRefresh::Plan stillRefresh = StillRefresh::planFor(nullptr))
        : room_(std::move(room)), still_(std::move(stillRefresh)) {}

    RoomConnection& room() { return *room_; }

    struct Counts {
        int64_t frames = 0;
        int64_t bytes = 0;
        int64_t dropped = 0;
        int64_t audioBuffers = 0;
    };
    Counts counts();
    // What the own-audio probe reads once a capture without a publisher has stopped.
    struct ProbeAudio {
        std::vector<float> samples;  // channel 0
        Json format;                 // empty until a usable format came
        int64_t buffers = 0;
    };
    ProbeAudio probeAudio();
    // For a source that makes its own frames and sound (the lab canvas), before it pushes them.
    void countFrame(int64_t byteCount);
    void countAudioBuffer();

    std::function<void(const std::string&)> onStop;
    std::function<void(bool)> onWaitsForUser;

    static std::vector<int16_t> interleave(const platform::AudioPlanes& planes, uint32_t channels, bool planar);
    static int16_t convertSample(float x);

    // The stream's sample handler and delegate.
    void didOutputFrame(const platform::VideoFrame& frame) override;
    void didOutputAudio(const platform::AudioSamples& samples) override;
    void didStopWithError(const platform::Error& error) override;
    void startWaitsForUser(bool waiting) override;

private:
    // Pushes the last picture again when an idle sample finds it due (still_refresh.h).
    void refreshStill(const platform::VideoFrame& idle);
    bool hasPublisher() { return room_->hasPublisher(); }

    std::shared_ptr<RoomConnection> room_;
    StillRefresh still_;  // on the sample queue only

    // Held for these fields only, never across a push.
    std::mutex lock_;
    int64_t frames_ = 0;
    int64_t bytes_ = 0;
    int64_t dropped_ = 0;
    int64_t audioBuffers_ = 0;
    std::vector<float> audioSamples_;
    Json audioFormat_ = Json::object();
};

}  // namespace quorvix

#endif
