// The sample sink of every source and its publisher session.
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
#include "lk_publisher.h"
#include "platform/platform.h"
#include "publish.h"
#include "still_refresh.h"

namespace quorvix {

using Json = nlohmann::json;

// Channel-0 samples kept without a publisher: ten seconds at 48 kHz, plenty for the probe's
// two-second measurement and a bound for a long unpublished capture.
inline constexpr size_t kMaxAudioSamples = 480000;

class Output : public platform::StreamOutput {
public:
    Output() = default;
    ~Output() override;

    // Guarded by `lock`, which is held for these fields only, never across a push.
    int64_t frames = 0;
    int64_t bytes = 0;
    int64_t dropped = 0;
    int64_t audioBuffers = 0;
    std::vector<float> audioSamples;
    Json audioFormat = Json::object();
    std::mutex lock;

    std::function<void(const std::string&)> onStop;
    std::function<void(bool)> onWaitsForUser;
    int64_t width = 0;
    int64_t height = 0;

    // Opens the publishing session; throws HelperError (bad request) for a size too small to
    // publish, (failure) with the library's message when the library refuses. Blocks for as long
    // as the library's connect takes: call it off the state queue. May run while `disconnect` is
    // called on another thread; after that nothing stays connected.
    void connect(const Publish& publish, int64_t width, int64_t height, bool audio);
    void disconnect();
    bool hasPublisher();
    // Whether the session was opened with a shared key (rotations are for such shares only).
    bool encrypted();
    bool connected();
    // Whether the publisher could not encrypt (an encrypted share must then end).
    bool encryptionFailed();
    // Key rotation of an encrypted share; false when there is none or the library refused. Any
    // thread; blocks while the library derives the key.
    bool setSharedKey(const std::string& key, uint32_t keyIndex);
    uint64_t bytesSent();
    Json videoLayers();

    // Pushes to the session, if any. The caller must not hold `lock`: a slow push must not
    // hold up the statistics tick. A push and `disconnect` exclude each other, so nothing is
    // ever pushed into a stopped session.
    void pushNV12(const uint8_t* y, uint32_t yStride, const uint8_t* uv, uint32_t uvStride,
                  uint32_t width, uint32_t height, int64_t timestampUs);
    void push(const std::vector<int16_t>& pcm);

    static std::vector<int16_t> interleave(const platform::AudioPlanes& planes,
                                           uint32_t channels, bool planar);
    static int16_t convertSample(float x);
    // How long a share with sound holds each picture (bounds.h; the environment may override it).
    static uint32_t pictureHoldForSoundMs();

    // The stream's sample handler and delegate.
    void didOutputFrame(const platform::VideoFrame& frame) override;
    void didOutputAudio(const platform::AudioSamples& samples) override;
    void didStopWithError(const platform::Error& error) override;
    void startWaitsForUser(bool waiting) override;

private:
    void pushPixels(platform::PixelBuffer& pixels, int64_t timestampUs);
    // Pushes the last picture again when an idle sample finds it due (still_refresh.h).
    void refreshStill(const platform::VideoFrame& idle);

    StillRefresh still_;  // on the sample queue only

    // Pushes hold it shared, connect and disconnect exclusively.
    std::shared_mutex publisherGuard_;
    LkPublisher* publisher_ = nullptr;  // written under `publisherGuard_`
    bool closed_ = false;                // under `publisherGuard_`: disconnected for good
    bool encrypted_ = false;             // under `publisherGuard_`, with `publisher_`
};

}  // namespace quorvix

#endif
