#include "output.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "bounds.h"
#include "channel.h"
#include "errors.h"
#include "globals.h"
#include "platform/stage_timing.h"
#include "redaction.h"

namespace quorvix {

namespace {

uint32_t u32(int64_t v) {
    if (v < 0) return 0;
    if (v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

uint32_t Output::pictureHoldForSoundMs() {
    static const uint32_t ms = [] {
        const char* text = std::getenv("QUORVIX_AV_HOLD_MS");
        if (!text || !*text) return kPictureHoldForSoundMs;
        char* end = nullptr;
        unsigned long v = std::strtoul(text, &end, 10);
        if (*end || v > 1000) return kPictureHoldForSoundMs;
        return static_cast<uint32_t>(v);
    }();
    return ms;
}

Output::~Output() { disconnect(); }

void Output::connect(const Publish& publish, int64_t w, int64_t h, bool audio) {
    // The start is refused rather than published at a size no viewer could use (or that would
    // abort the engine).
    if (auto problem = publishSizeError(w, h)) throw HelperError::badRequest(*problem);
    {
        std::shared_lock<std::shared_mutex> guard(publisherGuard_);
        if (closed_) throw HelperError::failure("publish failed: the capture was stopped");
    }
    char err[512];
    std::memset(err, 0, sizeof err);
    LkPublisher* handle = nullptr;
    if (publish.sharedKey) {
        const auto* key = reinterpret_cast<const uint8_t*>(publish.sharedKey->data());
        handle = lk_publisher_start_encrypted(
            publish.url.c_str(), publish.token.c_str(), publish.iceServers.c_str(), key,
            publish.sharedKey->size(), u32(w), u32(h), u32(publish.fps),
            u32(publish.maxBitrateKbps), audio, err, sizeof err);
    } else {
        handle = lk_publisher_start_with_ice(
            publish.url.c_str(), publish.token.c_str(), publish.iceServers.c_str(), u32(w), u32(h),
            u32(publish.fps), u32(publish.maxBitrateKbps), audio, err, sizeof err);
    }
    if (!handle) {
        err[sizeof err - 1] = '\0';
        std::string message = redactSecrets(err, publish);
        throw HelperError::failure("publish failed: " + message);
    }
    if (audio) lk_publisher_set_video_delay(handle, pictureHoldForSoundMs());
    std::unique_lock<std::shared_mutex> guard(publisherGuard_);
    if (closed_) {
        // Disconnected while the connect was in flight: the session leaves the room at once,
        // under the guard, so a disconnect waiting on it returns only once it has.
        lk_publisher_stop(handle);
        throw HelperError::failure("publish failed: the capture was stopped");
    }
    publisher_ = handle;
    encrypted_ = publish.sharedKey.has_value();
    width = w;
    height = h;
}

void Output::disconnect() {
    // Waits for a push in progress; none starts on the old handle afterwards. The session is
    // stopped under the guard, so a second caller returns only once it has been stopped (the
    // process may exit right after). Final: a connect that returns later is closed at once.
    std::unique_lock<std::shared_mutex> guard(publisherGuard_);
    closed_ = true;
    LkPublisher* handle = std::exchange(publisher_, nullptr);
    if (handle) lk_publisher_stop(handle);
}

bool Output::hasPublisher() {
    std::shared_lock<std::shared_mutex> guard(publisherGuard_);
    return publisher_ != nullptr;
}

bool Output::encrypted() {
    std::shared_lock<std::shared_mutex> guard(publisherGuard_);
    return publisher_ != nullptr && encrypted_;
}

// The queries below run on the state queue, the only place that also disconnects, so the
// handle cannot go away under them; they skip the guard so they never wait behind a push.
bool Output::connected() { return publisher_ ? lk_publisher_connected(publisher_) : true; }

bool Output::encryptionFailed() { return publisher_ && lk_publisher_encryption_failed(publisher_); }

bool Output::setSharedKey(const std::string& key, uint32_t keyIndex) {
    // Runs off the state queue (the engine derives the key for about 20 ms): a stop waits for it.
    std::shared_lock<std::shared_mutex> guard(publisherGuard_);
    if (!publisher_) return false;
    return lk_publisher_set_shared_key(publisher_, reinterpret_cast<const uint8_t*>(key.data()),
                                       key.size(), keyIndex);
}

uint64_t Output::bytesSent() { return publisher_ ? lk_publisher_bytes_sent(publisher_) : 0; }

Json Output::videoLayers() {
    Json layers = Json::array();
    if (!publisher_) return layers;
    LkVideoLayerStats records[4];
    std::memset(records, 0, sizeof records);
    size_t n = lk_publisher_video_layers(publisher_, records, 4);
    if (n > 4) n = 4;
    for (size_t i = 0; i < n; ++i) {
        const auto& r = records[i];
        size_t ridLength = 0;
        while (ridLength < sizeof r.rid && r.rid[ridLength] != '\0') ++ridLength;
        uint64_t sent = r.bytes_sent;
        if (sent > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            sent = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        }
        double fps = std::isfinite(r.fps) ? r.fps : 0.0;
        layers.push_back(Json{{"rid", std::string(r.rid, ridLength)},
                              {"bytesSent", static_cast<int64_t>(sent)},
                              {"width", r.width},
                              {"height", r.height},
                              {"fps", fps},
                              {"active", r.active}});
    }
    return layers;
}

void Output::pushNV12(const uint8_t* y, uint32_t yStride, const uint8_t* uv, uint32_t uvStride,
                      uint32_t w, uint32_t h, int64_t timestampUs) {
    std::shared_lock<std::shared_mutex> guard(publisherGuard_);
    if (publisher_) lk_publisher_push_nv12(publisher_, y, yStride, uv, uvStride, w, h, timestampUs);
}

void Output::push(const std::vector<int16_t>& pcm) {
    std::shared_lock<std::shared_mutex> guard(publisherGuard_);
    if (publisher_ && !pcm.empty()) {
        lk_publisher_push_audio(publisher_, pcm.data(), static_cast<uint32_t>(pcm.size() / 2));
    }
}

int16_t Output::convertSample(float x) {
    float v = x < 1.0f ? std::max(x, -1.0f) * 32767.0f : 32767.0f;
    return static_cast<int16_t>(v);
}

std::vector<int16_t> Output::interleave(const platform::AudioPlanes& list, uint32_t channels,
                                        bool planar) {
    std::vector<int16_t> out;
    if (list.empty() || !list[0].data()) return out;
    const size_t n = list[0].size();
    const float* first = list[0].data();
    if (planar) {
        const float* right = first;
        if (list.size() >= 2 && list[1].data()) right = list[1].data();
        if (n == 0) return out;
        // The planes of one sample are equally long; never read past a shorter second plane.
        size_t count = n;
        if (right != first && list[1].size() < count) count = list[1].size();
        out.resize(2 * count);
        for (size_t i = 0; i < count; ++i) {
            out[2 * i] = convertSample(first[i]);
            out[2 * i + 1] = convertSample(right[i]);
        }
        return out;
    }
    const size_t c = channels > 1 ? channels : 1;
    if (n < c) return out;
    const size_t frames = n / c;
    out.resize(2 * frames);
    for (size_t f = 0; f < frames; ++f) {
        size_t base = f * c;
        out[2 * f] = convertSample(first[base]);
        out[2 * f + 1] = convertSample(channels > 1 ? first[base + 1] : first[base]);
    }
    return out;
}

void Output::didOutputFrame(const platform::VideoFrame& sample) {
    if (!sample.status) {
        std::lock_guard<std::mutex> guard(lock);
        ++dropped;
        return;
    }
    if (*sample.status != platform::FrameStatus::Complete) {
        if (*sample.status == platform::FrameStatus::Idle) refreshStill(sample);
        return;
    }
    platform::PixelBuffer* pixels = sample.pixels;
    if (!pixels) return;
    {
        std::lock_guard<std::mutex> guard(lock);
        ++frames;
        bytes += static_cast<int64_t>(pixels->dataSize());
    }
    int64_t at = 0;
    const auto& pts = sample.time;
    if (pts) {
        double us = *pts * 1000000.0;
        if (std::isfinite(us) && us > -9.2e18 && us < 9.2e18) at = static_cast<int64_t>(us);
    }
    const bool timed = timing::stageTimingOn() && pts;
    double t0 = timed ? timing::nowSeconds() : 0;
    if (timed) timing::record("video.capture_to_handler", (t0 - *pts) * 1000);
    pushPixels(*pixels, at);
    if (timed) {
        timing::record("video.push", timing::msSince(t0));
        timing::record("video.capture_to_pushed", timing::msSince(*pts));
    }
    if (hasPublisher()) still_.changed(*pixels, sample.time);
}

void Output::refreshStill(const platform::VideoFrame& idle) {
    const auto& pts = idle.time;
    if (!still_.due(pts)) return;
    double us = *pts * 1000000.0;
    if (!(us > -9.2e18 && us < 9.2e18)) return;
    pushNV12(still_.y(), static_cast<uint32_t>(still_.yStride()), still_.uv(),
             static_cast<uint32_t>(still_.uvStride()), still_.width(), still_.height(),
             static_cast<int64_t>(us));
}

void Output::pushPixels(platform::PixelBuffer& pixels, int64_t at) {
    std::shared_lock<std::shared_mutex> guard(publisherGuard_);
    // Frames in the platform's default format (no publish target) have one plane: never pushed.
    if (!publisher_ || pixels.planeCount() != 2) return;
    if (!pixels.lockReadOnly()) return;
    const uint8_t* y = pixels.planeBaseAddress(0);
    const uint8_t* uv = pixels.planeBaseAddress(1);
    if (y && uv) {
        // Plane addresses go straight to the library, which reads them before returning.
        lk_publisher_push_nv12(publisher_, y, static_cast<uint32_t>(pixels.planeBytesPerRow(0)),
                               uv, static_cast<uint32_t>(pixels.planeBytesPerRow(1)),
                               static_cast<uint32_t>(pixels.width()),
                               static_cast<uint32_t>(pixels.height()), at);
    }
    pixels.unlockReadOnly();
}

void Output::didOutputAudio(const platform::AudioSamples& sample) {
    const auto& format = sample.format;
    std::unique_lock<std::mutex> guard(lock);
    ++audioBuffers;
    if (!format) return;
    const bool planar = !format->interleaved;
    if (audioFormat.empty()) {
        audioFormat = Json{{"sampleRate", std::isfinite(format->sampleRate) ? format->sampleRate
                                                                            : 0.0},
                           {"channels", format->channels},
                           {"format", "float32"},
                           {"interleaved", !planar}};
    }
    if (!sample.planes) return;
    const platform::AudioPlanes& list = *sample.planes;
    if (hasPublisher()) {
        guard.unlock();
        const auto& pts = sample.time;
        const bool timed = timing::stageTimingOn() && pts;
        double t0 = timed ? timing::nowSeconds() : 0;
        if (timed) timing::record("audio.chunk_to_handler", (t0 - *pts) * 1000);
        push(interleave(list, format->channels, planar));
        if (timed) timing::record("audio.push", timing::msSince(t0));
        return;
    }
    if (list.empty() || !list[0].data() || list[0].empty()) return;
    const float* data = list[0].data();
    const size_t count = list[0].size();
    const size_t step = planar ? 1 : (format->channels == 0 ? 1 : format->channels);
    for (size_t i = 0; i < count && audioSamples.size() < kMaxAudioSamples; i += step) {
        audioSamples.push_back(data[i]);
    }
}

void Output::didStopWithError(const platform::Error& error) {
    if (onStop) onStop(error.description);
}

void Output::startWaitsForUser(bool waiting) {
    if (onWaitsForUser) onWaitsForUser(waiting);
}

}  // namespace quorvix
