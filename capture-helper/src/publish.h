// The publish target of a "start": where and how the capture is published.
#ifndef QUORVIX_CAPTURE_PUBLISH_H
#define QUORVIX_CAPTURE_PUBLISH_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "lk_publisher.h"

namespace quorvix {

struct Publish {
    std::string url;
    std::string token;       // secret: never written to any output
    std::string iceServers;  // compact JSON text, or empty
    int64_t width = 0;
    int64_t height = 0;
    int64_t fps = 0;             // 0 .. 2^31-1
    int64_t maxBitrateKbps = 0;  // 0 .. 2^32-1
    // End-to-end encryption: the shared key's UTF-8 bytes, or none for a clear share. Secret.
    std::optional<std::string> sharedKey;
    // "share"."layers": 1 one layer at the share's size (coded by the publisher's own encoder), 2
    // two where the size allows; 0 when absent (the size decides).
    int64_t layers = 0;

    // The even-sized, aspect-kept size of a source (each side >= 2) inside the target box.
    std::pair<int64_t, int64_t> fit(int64_t sourceWidth, int64_t sourceHeight) const;
};

// The publisher refuses a video with a side below this: its engine aborts on frames cropped to
// nothing (a side below 4) and its encoder sends nothing below 16.
inline constexpr int64_t kMinPublishSide = LK_PUBLISHER_MIN_SIDE;

// The largest box the publisher sends in (it caps the size it announces to this).
inline constexpr int64_t kLargestPublishWidth = LK_PUBLISHER_MAX_WIDTH;
inline constexpr int64_t kLargestPublishHeight = LK_PUBLISHER_MAX_HEIGHT;

// Why a video of this size (a fitted source) cannot be published, or none.
std::optional<std::string> publishSizeError(int64_t width, int64_t height);

// Whether a source of this size can be published at all: fitted into the largest box, neither
// side falls below kMinPublishSide. A 30000 x 64 window cannot (it would be 1920 x 4).
bool publishable(double width, double height);

// None when `object` is missing, not an object, or lacks or mistypes a required member, or
// carries a "share"."layers" other than 1 or 2, or
// carries a frame rate or bit-rate cap the publisher cannot take, or a URL or token with a NUL
// character (the library takes C strings: it would see a shorter text than the one sent).
std::optional<Publish> makePublish(const nlohmann::json* object);

// Key indexes of a rotation: the size of the publisher's key ring.
inline constexpr int64_t kKeyIndexCount = LK_PUBLISHER_KEY_RING_SIZE;

// The shared key of an "encryption" member: an object whose "sharedKey" is a string of
// 8 to 1024 bytes that is not too weak (the publisher library's rules, key_rules.h); none for
// anything else.
std::optional<std::string> makeSharedKey(const nlohmann::json& encryption);

// A JSON number that is a whole number within signed 64-bit range.
std::optional<int64_t> wholeNumber(const nlohmann::json& value);

}  // namespace quorvix

#endif
