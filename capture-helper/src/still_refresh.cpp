#include "still_refresh.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quorvix {

namespace {

// Idle samples come at the capture rate with some jitter: one due this close counts as now.
constexpr double kSlack = 0.002;

}  // namespace

std::optional<StillRefresh::Plan> StillRefresh::parse(const std::string& text) {
    auto slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string rate = text.substr(0, slash), seconds = text.substr(slash + 1);
    char* end = nullptr;
    double r = std::strtod(rate.c_str(), &end);
    if (rate.empty() || *end != '\0') return std::nullopt;
    double d = std::strtod(seconds.c_str(), &end);
    if (seconds.empty() || *end != '\0') return std::nullopt;
    if (!std::isfinite(r) || !std::isfinite(d) || r < 0 || d < 0 || r > 240 || d > 60) return std::nullopt;
    if (r == 0 || d == 0) return Plan{1.0, 0.0};
    return Plan{1.0 / r, d};
}

StillRefresh::Plan StillRefresh::configured() {
    static const Plan plan = [] {
        const char* text = std::getenv("QUORVIX_STILL_REFRESH");
        if (text && *text) {
            if (auto p = parse(text)) return *p;
        }
        return Plan{};
    }();
    return plan;
}

void StillRefresh::changed(platform::PixelBuffer& pixels, platform::PresentationTime pts) {
    active_ = false;
    if (plan_.duration <= 0 || !pts.valid || !std::isfinite(pts.seconds)) return;
    if (pixels.planeCount() != 2 || !pixels.lockReadOnly()) return;
    const uint8_t* y = pixels.planeBaseAddress(0);
    const uint8_t* uv = pixels.planeBaseAddress(1);
    const size_t w = pixels.width(), h = pixels.height();
    const size_t ys = pixels.planeBytesPerRow(0), uvs = pixels.planeBytesPerRow(1);
    const size_t uvRow = (w + 1) / 2 * 2, uvRows = (h + 1) / 2;
    if (y && uv && w > 0 && h > 0 && w <= UINT32_MAX && h <= UINT32_MAX && ys >= w && uvs >= uvRow) {
        width_ = uint32_t(w);
        height_ = uint32_t(h);
        data_.resize(w * h + uvRow * uvRows);
        uint8_t* out = data_.data();
        for (size_t r = 0; r < h; ++r, out += w) std::memcpy(out, y + r * ys, w);
        for (size_t r = 0; r < uvRows; ++r, out += uvRow) std::memcpy(out, uv + r * uvs, uvRow);
        active_ = true;
        odd_ = false;
        flipped_.clear();
        changedAt_ = pts.seconds;
        nextAt_ = pts.seconds + plan_.interval;
    }
    pixels.unlockReadOnly();
}

bool StillRefresh::due(platform::PresentationTime pts) {
    if (!active_ || !pts.valid || !std::isfinite(pts.seconds)) return false;
    const double now = pts.seconds;
    if (now - changedAt_ > plan_.duration + kSlack) {
        active_ = false;  // refined: quiet until the next change
        return false;
    }
    if (now + kSlack < nextAt_) return false;
    nextAt_ += plan_.interval;
    if (nextAt_ <= now) nextAt_ = now + plan_.interval;  // after a stall: no burst
    if (flipped_.empty()) {
        flipped_ = data_;
        const size_t luma = size_t(width_) * height_;
        for (size_t i = 0; i < luma; ++i) flipped_[i] ^= 1;
    }
    odd_ = !odd_;
    return true;
}

}  // namespace quorvix
