/*
 * Turns a JSON request into the settings for publishing a share, and works out what picture size a
 * source gets within them. makePublish is the gate: it reads numbers through wholeNumber and the
 * key through makeSharedKey, and one bad required member rejects the whole request. The resulting
 * width and height are a box, not the final size; fit scales a source into it, and
 * publishSizeError judges what comes out. publishable runs those last two steps against the
 * largest box, so it needs no request.
 */
#include "publish.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "key_rules.h"

namespace quorvix {

using Json = nlohmann::json;

std::optional<int64_t> wholeNumber(const Json& value) {
    // The library counts unsigned values as integers too, so they are kept out here and get their
    // own range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (value.is_number_float()) {
        // A whole number written as a float is accepted: 30.0 gives 30, while 29.97 gives nothing.
        double d = value.get<double>();
        // [-2^63, 2^63): both bounds are exact doubles.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

std::optional<Publish> makePublish(const Json* object) {
    if (!object || !object->is_object()) return std::nullopt;
    const Json& o = *object;
    auto url = o.find("url");
    auto token = o.find("token");
    if (url == o.end() || !url->is_string() || token == o.end() || !token->is_string()) {
        return std::nullopt;
    }
    auto share = o.find("share");
    if (share == o.end() || !share->is_object()) return std::nullopt;
    int64_t values[4];
    const char* names[4] = {"width", "height", "fps", "maxBitrateKbps"};
    for (int i = 0; i < 4; ++i) {
        auto member = share->find(names[i]);
        if (member == share->end()) return std::nullopt;
        auto number = wholeNumber(*member);
        if (!number) return std::nullopt;
        values[i] = *number;
    }
    // The publisher takes these as unsigned 32-bit numbers and the capture's frame interval
    // takes fps as a signed 32-bit time scale: anything else cannot be honoured.
    if (values[2] < 0 || values[2] > std::numeric_limits<int32_t>::max()) return std::nullopt;
    if (values[3] < 0 || values[3] > std::numeric_limits<uint32_t>::max()) return std::nullopt;

    // 0 stands for a request that names no layers; a value that is given must be 1 or 2.
    int64_t layers = 0;
    if (auto member = share->find("layers"); member != share->end()) {
        auto number = wholeNumber(*member);
        if (!number || (*number != 1 && *number != 2)) return std::nullopt;
        layers = *number;
    }

    Publish p;
    p.layers = layers;
    p.url = url->get<std::string>();
    p.token = token->get<std::string>();
    // JSON strings may hold a NUL, which would cut the text short wherever it is read as a C
    // string.
    if (p.url.find('\0') != std::string::npos || p.token.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    auto ice = o.find("iceServers");
    if (ice != o.end() && (ice->is_array() || ice->is_object())) {
        try {
            // dump throws on text that is not valid UTF-8. The list is then left empty and the
            // request still goes through, unlike a bad key below.
            p.iceServers = ice->dump();
        } catch (const Json::exception&) {
            p.iceServers.clear();
        }
    }
    p.width = values[0];
    p.height = values[1];
    p.fps = values[2];
    p.maxBitrateKbps = values[3];
    // Presence alone counts as asking: even a null "encryption" goes to makeSharedKey and rejects
    // the request.
    if (auto encryption = o.find("encryption"); encryption != o.end()) {
        p.sharedKey = makeSharedKey(*encryption);
        if (!p.sharedKey) return std::nullopt;  // asked for, but unusable: never publish in the clear
    }
    return p;
}

std::optional<std::string> makeSharedKey(const Json& encryption) {
    if (!encryption.is_object()) return std::nullopt;
    auto key = encryption.find("sharedKey");
    if (key == encryption.end() || !key->is_string()) return std::nullopt;
    const auto& text = key->get_ref<const std::string&>();
    if (lkpub::keys::key_problem(text)) return std::nullopt;
    return text;
}

// The smaller ratio keeps both sides inside the box, and the cap at 1 means a source is never
// enlarged. Halving, truncating and doubling makes both sides even: 2560x1442 in a 1280x1280 box
// has scale 0.5, halves 640 and 360.5, and gives 1280x720.
std::pair<int64_t, int64_t> Publish::fit(int64_t sourceWidth, int64_t sourceHeight) const {
    double sw = static_cast<double>(sourceWidth);
    double sh = static_cast<double>(sourceHeight);
    double widthRatio = static_cast<double>(width) / sw;
    double heightRatio = static_cast<double>(height) / sh;
    double scale = heightRatio < widthRatio ? heightRatio : widthRatio;
    if (scale > 1.0) scale = 1.0;
    auto half = [](double v) -> int64_t {
        // Negated so that NaN also lands here, as when a zero source side meets a zero box side
        // (0/0).
        if (!(v > 0)) return 0;
        if (v >= 9.2e18) return std::numeric_limits<int64_t>::max() / 2;
        return static_cast<int64_t>(v);
    };
    int64_t halfW = half(sw * scale * 0.5);
    int64_t halfH = half(sh * scale * 0.5);
    int64_t w = halfW * 2;
    int64_t h = halfH * 2;
    return {w > 2 ? w : 2, h > 2 ? h : 2};
}

// Expects the size after fit: a large but very narrow source can still shrink to too thin a strip.
std::optional<std::string> publishSizeError(int64_t width, int64_t height) {
    if (width >= kMinPublishSide && height >= kMinPublishSide) return std::nullopt;
    return "the share box fits this source to " + std::to_string(width) + "x" + std::to_string(height) +
           " pixels, too small to publish: each side must be at least " + std::to_string(kMinPublishSide);
}

bool publishable(double width, double height) {
    // Negated comparisons refuse NaN as well as small sides.
    if (!(width >= 2.0) || !(height >= 2.0)) return false;
    Publish largest;
    largest.width = kLargestPublishWidth;
    largest.height = kLargestPublishHeight;
    // The limit of 9.0e18 keeps huge or infinite sides within int64_t, where the cast would
    // otherwise be undefined.
    auto [w, h] =
        largest.fit(static_cast<int64_t>(std::min(width, 9.0e18)), static_cast<int64_t>(std::min(height, 9.0e18)));
    return !publishSizeError(w, h);
}

}  // namespace quorvix
