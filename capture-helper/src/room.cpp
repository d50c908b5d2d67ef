#include "room.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "bounds.h"
#include "errors.h"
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

uint32_t RoomConnection::pictureHoldFor(const char* text) {
    if (!text || !*text) return kPictureHoldForSoundMs;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (*end || v > LK_PUBLISHER_MAX_VIDEO_DELAY_MS) return kPictureHoldForSoundMs;
    return static_cast<uint32_t>(v);
}

RoomConnection::~RoomConnection() { disconnect(); }

void RoomConnection::connect(const Publish& publish, int64_t w, int64_t h, bool audio) {
    // The start is refused rather than published at a size no viewer could use (or that would
    // abort the engine).
    if (auto problem = publishSizeError(w, h)) throw HelperError::badRequest(*problem);
    {
        std::shared_lock<std::shared_mutex> guard(publisherGuard_);
        if (closed_) throw HelperError::failure("publish failed: the capture was stopped");
    }
    char err[512];
    std::memset(err, 0, sizeof err);
    LkSessionConfig config{};
    config.struct_size = sizeof config;
    config.url = publish.url.c_str();
    config.token = publish.token.c_str();
    config.ice_servers_json = publish.iceServers.c_str();
    if (publish.sharedKey) {
        config.shared_key = reinterpret_cast<const uint8_t*>(publish.sharedKey->data());
        config.shared_key_len = publish.sharedKey->size();
    }
    config.width = u32(w);
    config.height = u32(h);
    config.fps = u32(publish.fps);
    config.max_bitrate_kbps = u32(publish.maxBitrateKbps);
    config.layers = static_cast<uint32_t>(publish.layers);
    config.with_audio = audio;
    LkPublisher* handle = lk_publisher_start_session(&config, err, sizeof err);
    if (!handle) {
        err[sizeof err - 1] = '\0';
        std::string message = redactSecrets(err, publish);
        throw HelperError::failure("publish failed: " + message);
    }
    if (audio) lk_publisher_set_video_delay(handle, pictureHoldForSoundMs_);
    std::unique_lock<std::shared_mutex> guard(publisherGuard_);
    if (closed_) {
        // Disconnected while the connect was in flight: the session leaves the room at once,
        // under the guard, so a disconnect waiting on it returns only once it has.
        lk_publisher_stop(handle);
        throw HelperError::failure("publish failed: the capture was stopped");
    }
    publisher_ = handle;
    encrypted_ = publish.sharedKey.has_value();
    // The publisher's own encoder refines and repeats still pictures itself.
    refreshStills_ = !lk_publisher_encodes_video(handle);
    width_ = w;
    height_ = h;
}

void RoomConnection::disconnect() {
    // Waits for a push in progress; none starts on the old handle afterwards. The session is
    // stopped under the guard, so a second caller returns only once it has been stopped (the
    // process may exit right after). Final: a connect that returns later is closed at once.
    std::unique_lock<std::shared_mutex> guard(publisherGuard_);
    closed_ = true;
    LkPublisher* handle = std::exchange(publisher_, nullptr);
    if (handle) lk_publisher_stop(handle);
}

bool RoomConnection::hasPublisher() {
    std::shared_lock<std::shared_mutex> guard(publisherGuard_);
    return publisher_ != nullptr;
}

bool RoomConnection::encrypted() {
    std::shared_lock<std::shared_mutex> guard(publisherGuard_);
    return publisher_ != nullptr && encrypted_;
}

// The queries below run on the state queue, the only place that also disconnects, so the
// handle cannot go away under them; they skip the guard so they never wait behind a push.
bool RoomConnection::connected() { return publisher_ ? lk_publisher_connected(publisher_) : true; }

bool RoomConnection::encryptionFailed() { return publisher_ && lk_publisher_encryption_failed(publisher_); }

bool RoomConnection::setSharedKey(const std::string& key, uint32_t keyIndex) {
    // Runs off the state queue (the engine derives the key for about 20 ms): a stop waits for it.
    std::shared_lock<std::shared_mutex> guard(publisherGuard_);
    if (!publisher_) return false;
    return lk_publisher_set_shared_key(publisher_, reinterpret_cast<const uint8_t*>(key.data()), key.size(), keyIndex);
}

uint64_t RoomConnection::bytesSent() { return publisher_ ? lk_publisher_bytes_sent(publisher_) : 0; }

Json RoomConnection::videoLayers() {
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

void RoomConnection::pushNV12(const uint8_t* y, uint32_t yStride, const uint8_t* uv, uint32_t uvStride, uint32_t w,
                              uint32_t h, int64_t timestampUs) {
    std::shared_lock<std::shared_mutex> guard(publisherGuard_);
    if (publisher_) lk_publisher_push_nv12(publisher_, y, yStride, uv, uvStride, w, h, timestampUs);
}

void RoomConnection::push(const std::vector<int16_t>& pcm) {
    std::shared_lock<std::shared_mutex> guard(publisherGuard_);
    if (publisher_ && !pcm.empty()) {
        lk_publisher_push_audio(publisher_, pcm.data(), static_cast<uint32_t>(pcm.size() / 2));
    }
}

void RoomConnection::pushPixels(platform::PixelBuffer& pixels, int64_t at) {
    std::shared_lock<std::shared_mutex> guard(publisherGuard_);
    // Frames in the platform's default format (no publish target) have one plane: never pushed.
    if (!publisher_ || pixels.planeCount() != 2) return;
    if (!pixels.lockReadOnly()) return;
    const uint8_t* y = pixels.planeBaseAddress(0);
    const uint8_t* uv = pixels.planeBaseAddress(1);
    if (y && uv) {
        // Plane addresses go straight to the library, which reads them before returning.
        lk_publisher_push_nv12(publisher_, y, static_cast<uint32_t>(pixels.planeBytesPerRow(0)), uv,
                               static_cast<uint32_t>(pixels.planeBytesPerRow(1)), static_cast<uint32_t>(pixels.width()),
                               static_cast<uint32_t>(pixels.height()), at);
    }
    pixels.unlockReadOnly();
}

}  // namespace quorvix
