// The room connection of one share: the publisher session, what is pushed into it and what it
// reports.
#ifndef QUORVIX_CAPTURE_ROOM_H
#define QUORVIX_CAPTURE_ROOM_H

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bounds.h"
#include "lk_publisher.h"
#include "platform/platform.h"
#include "publish.h"

namespace quorvix {

using Json = nlohmann::json;

class RoomConnection {
public:
    // `pictureHoldForSoundMs`: how long a share with sound holds each picture.
    explicit RoomConnection(uint32_t pictureHoldForSoundMs = kPictureHoldForSoundMs)
        : pictureHoldForSoundMs_(pictureHoldForSoundMs) {}
    ~RoomConnection();
    RoomConnection(const RoomConnection&) = delete;
    RoomConnection& operator=(const RoomConnection&) = delete;

    // Opens the publishing session; throws HelperError (bad request) for a size too small to
    // publish, (failure) with the library's message when the library refuses. Blocks for as long
    // as the library's connect takes: call it off the state queue. May run while `disconnect` is
    // called on another thread; after that nothing stays connected.
    void connect(const Publish& publish, int64_t width, int64_t height, bool audio);
    void disconnect();
    bool hasPublisher();
    // Whether the capture should repeat and keep alive still pictures: not where the publisher
    // codes the video itself. Set by connect, before samples flow.
    bool refreshesStills() const { return refreshStills_; }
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
    // The published size, set by a connect that succeeded.
    int64_t width() const { return width_; }
    int64_t height() const { return height_; }

    // Pushes to the session, if any. The caller must not hold a lock of its own counters: a slow
    // push must not hold up the statistics tick. A push and `disconnect` exclude each other, so
    // nothing is ever pushed into a stopped session.
    void pushNV12(const uint8_t* y, uint32_t yStride, const uint8_t* uv, uint32_t uvStride, uint32_t width,
                  uint32_t height, int64_t timestampUs);
    void push(const std::vector<int16_t>& pcm);
    // A frame's NV12 planes; frames of one plane (no publish format) are never pushed.
    void pushPixels(platform::PixelBuffer& pixels, int64_t timestampUs);

    // The hold a setting asks for (QUORVIX_AV_HOLD_MS, milliseconds up to the library's
    // maximum): bounds.h's when the text is absent, empty or not understood.
    static uint32_t pictureHoldFor(const char* text);

private:
    // Pushes hold it shared, connect and disconnect exclusively.
    std::shared_mutex publisherGuard_;
    const uint32_t pictureHoldForSoundMs_;
    LkPublisher* publisher_ = nullptr;  // written under `publisherGuard_`
    bool closed_ = false;               // under `publisherGuard_`: disconnected for good
    bool encrypted_ = false;            // under `publisherGuard_`, with `publisher_`
    bool refreshStills_ = true;         // set by connect, before samples flow
    int64_t width_ = 0;
    int64_t height_ = 0;
};

}  // namespace quorvix

#endif
