/*
 * Parses a repeat schedule and replays the last picture by it. Each change drops the picture held
 * before and, if the new one is usable, restarts the schedule at its timestamp. Later idle samples
 * are measured against that timestamp: they step through the listed times, then through the steady
 * interval if there is one, and choose which luma variant the accessors hand out.
 */
#include "still_refresh.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quorvix {

namespace {

// Idle samples come at the capture rate with some jitter: one due this close counts as now.
constexpr double kSlack = 0.002;

// From scripts/bench-sharpness.sh. Repeats 10 a second for 3 s: the encoder takes them only once
// the change's large frame has left (0.5 to 1.5 s at 3 Mbit/s), then needs a few to refine. Then
// once a second: under 2 s, after which the server takes a layer for stopped, and under 3 s,
// after which the viewer's decoder asks for a key frame, even if the encoder drops one.
StillRefresh::Plan defaultPlan() {
    StillRefresh::Plan plan;
    for (int k = 1; k <= 30; ++k) plan.at.push_back(k / 10.0);
    plan.keepEvery = 1.0;
    return plan;
}

std::optional<double> number(const std::string& text) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it can't use, so anything but the terminator there means
    // trailing text, as in "3s". "inf" and "nan" do parse and are refused by isfinite.
    if (text.empty() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

std::optional<StillRefresh::Plan> StillRefresh::parse(const std::string& whole) {
    std::string text = whole;
    int every = 1;
    double keep = 0;
    // Suffixes are cut from the end: "10/3x2k1" gives keep 1, then every 2, and leaves "10/3" for
    // parseTimes. In the other order, "k1x2", the number after k is "1x2" and the whole text is
    // refused.
    if (auto k = text.find('k'); k != std::string::npos) {
        auto s = number(text.substr(k + 1));
        if (!s || *s <= 0 || *s > 60) return std::nullopt;
        keep = *s;
        text = text.substr(0, k);
    }
    if (auto x = text.find('x'); x != std::string::npos) {
        auto n = number(text.substr(x + 1));
        if (!n || *n < 1 || *n > 100 || *n != std::floor(*n)) return std::nullopt;
        every = int(*n);
        text = text.substr(0, x);
    }
    auto plan = parseTimes(text);
    if (plan) {
        plan->changeEvery = every;
        plan->keepEvery = keep;
    }
    return plan;
}

std::optional<StillRefresh::Plan> StillRefresh::parseTimes(const std::string& text) {
    auto slash = text.find('/');
    if (slash != std::string::npos) {
        auto r = number(text.substr(0, slash)), d = number(text.substr(slash + 1));
        if (!r || !d || *r < 0 || *d < 0 || *r > 240 || *d > 60) return std::nullopt;
        Plan plan;
        if (*r == 0 || *d == 0) return plan;
        // The small tolerance keeps the last repeat when the division rounds just above the
        // duration. "10/3" gives 0.1, 0.2 and so on up to 3.0, 30 entries.
        for (long k = 1; k / *r <= *d + 1e-9; ++k) plan.at.push_back(k / *r);
        return plan;
    }
    Plan plan;
    size_t from = 0;
    // With <= a trailing comma still yields one more, empty item, which number() refuses; so does
    // an empty text.
    while (from <= text.size()) {
        size_t comma = text.find(',', from);
        if (comma == std::string::npos) comma = text.size();
        auto s = number(text.substr(from, comma - from));
        if (!s || *s <= 0 || *s > 60 || (!plan.at.empty() && *s <= plan.at.back()) || plan.at.size() >= 1000)
            return std::nullopt;
        plan.at.push_back(*s);
        from = comma + 1;
    }
    return plan;
}

StillRefresh::Plan StillRefresh::planFor(const char* text) {
    if (text && *text) {
        if (auto p = parse(text)) return *p;
    }
    return defaultPlan();
}

void StillRefresh::release() {
    if (kept_) kept_->unlockReadOnly();
    kept_.reset();
    y_ = uv_ = nullptr;
}

void StillRefresh::changed(platform::PixelBuffer& pixels, std::optional<double> pts) {
    // The old refresh ends before any check, so every early return below leaves due() answering
    // false.
    active_ = false;
    release();
    if ((plan_.at.empty() && plan_.keepEvery <= 0) || !pts || !std::isfinite(*pts)) return;
    if (pixels.planeCount() != 2) return;
    auto kept = pixels.retain();
    platform::PixelBuffer& source = kept ? *kept : pixels;
    if (!source.lockReadOnly()) return;
    const uint8_t* y = source.planeBaseAddress(0);
    const uint8_t* uv = source.planeBaseAddress(1);
    const size_t w = source.width(), h = source.height();
    const size_t ys = source.planeBytesPerRow(0), uvs = source.planeBytesPerRow(1);
    // Chroma is one interleaved pair per 2x2 block, rounded up for odd sizes: 5x5 needs 3 rows of
    // 6 bytes.
    const size_t uvRow = (w + 1) / 2 * 2, uvRows = (h + 1) / 2;
    if (!(y && uv && w > 0 && h > 0 && w <= UINT32_MAX && h <= UINT32_MAX && ys >= w && uvs >= uvRow &&
          ys <= UINT32_MAX && uvs <= UINT32_MAX)) {
        source.unlockReadOnly();
        return;
    }
    width_ = uint32_t(w);
    height_ = uint32_t(h);
    if (kept) {
        kept_ = std::move(kept);  // unlocked when let go
        y_ = y;
        uv_ = uv;
        yStride_ = ys;
        uvStride_ = uvs;
    } else {
        copy_.resize(w * h + uvRow * uvRows);
        uint8_t* out = copy_.data();
        for (size_t r = 0; r < h; ++r, out += w) std::memcpy(out, y + r * ys, w);
        for (size_t r = 0; r < uvRows; ++r, out += uvRow) std::memcpy(out, uv + r * uvs, uvRow);
        // The planes now point into copy_, so the lock is not needed beyond this call.
        pixels.unlockReadOnly();
        y_ = copy_.data();
        uv_ = copy_.data() + w * h;
        yStride_ = w;
        uvStride_ = uvRow;
    }
    active_ = true;
    variant_ = 0;
    // The variants were computed from the previous picture; without this reset its luma would go
    // out with the new chroma.
    made_[0] = made_[1] = false;
    sent_ = 0;
    changedAt_ = *pts;
    lastAt_ = 0;
    next_ = 0;
}

bool StillRefresh::due(std::optional<double> pts) {
    if (!active_ || !pts || !std::isfinite(*pts)) return false;
    const double since = *pts - changedAt_;
    if (next_ >= plan_.at.size()) {
        if (plan_.keepEvery > 0) {
            // Counted from the last push, not from the change: after one at 3.0 s the next is due
            // from 3.998 s. variant_ stays as it is, so the same picture goes out.
            if (since + kSlack < lastAt_ + plan_.keepEvery) return false;
            lastAt_ = since;
            return true;
        }
        active_ = false;  // refined: quiet until the next change
        release();
        return false;
    }
    if (since + kSlack < plan_.at[next_]) return false;
    // All times already passed are consumed by this one push: with 0.1, 0.2, 0.3 and 0.4 planned,
    // a first idle sample at 0.35 moves next_ to 3.
    lastAt_ = since;
    while (next_ < plan_.at.size() && plan_.at[next_] <= since + kSlack) ++next_;
    if (++sent_ % size_t(plan_.changeEvery) != 0) return true;  // the same picture again
    variant_ = (variant_ + 1) % 3;
    // Each variant is computed once per picture and reused when the cycle returns to it. Its rows
    // are packed without padding, which is why yStride() gives the width for it.
    if (variant_ != 0 && !made_[variant_ - 1]) {
        const uint8_t mask = uint8_t(variant_);
        auto& shown = shown_[variant_ - 1];
        shown.resize(size_t(width_) * height_);
        uint8_t* out = shown.data();
        for (uint32_t r = 0; r < height_; ++r, out += width_) {
            const uint8_t* in = y_ + r * yStride_;
            for (uint32_t x = 0; x < width_; ++x) out[x] = in[x] ^ mask;
        }
        made_[variant_ - 1] = true;
    }
    return true;
}

}  // namespace quorvix
