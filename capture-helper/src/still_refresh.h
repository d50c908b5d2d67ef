// Sharp still screens: the first frame after a change is encoded on one frame's bit budget
// (coarse text), and an encoder refines a picture only while it is given frames. After the screen
// stops changing, the last picture is handed over again at a low rate for a short while, then
// nothing is sent until the next change. Paced by the idle samples the stream delivers anyway,
// on their own timestamps: no timer, no thread.
#ifndef QUORVIX_CAPTURE_STILL_REFRESH_H
#define QUORVIX_CAPTURE_STILL_REFRESH_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quorvix {

class StillRefresh {
public:
    // Repeats every `interval` seconds, while at most `duration` seconds have passed since the
    // change; a duration of 0 turns the refresh off.
    // The default, 10 a second for 3 s, from scripts/bench-sharpness.sh: the encoder takes
    // the repeats only once the change's large frame has left (0.5 to 1.5 s at 3 Mbit/s), then
    // needs a few of them to refine.
    struct Plan {
        double interval = 0.1;
        double duration = 3.0;
    };

    // The plan of this process: the default, or QUORVIX_STILL_REFRESH="<per second>/<seconds>"
    // (a benchmark switch, "0/0" turns it off); read once.
    static Plan configured();
    // Parses "<per second>/<seconds>"; none for anything else.
    static std::optional<Plan> parse(const std::string& text);

    explicit StillRefresh(Plan plan = configured()) : plan_(plan) {}

    // A new picture was pushed at `pts` seconds: keeps a copy of its NV12 planes. A picture that
    // is not NV12 (nothing is published) or has no valid time is not kept, and ends a refresh.
    void changed(platform::PixelBuffer& pixels, platform::PresentationTime pts);
    // An idle sample at `pts`: true when the kept picture is due again now.
    bool due(platform::PresentationTime pts);

    // The picture to push now: luma rows of `width()` bytes, then chroma rows of `uvStride()`
    // bytes. Every other refresh has the lowest luma bit flipped: an encoder skips blocks whose
    // input did not change (and so never refines them); a change of one level makes it code each
    // block again, against its coarse reference, at the rate control's current quality.
    const uint8_t* y() const { return current().data(); }
    const uint8_t* uv() const { return current().data() + size_t(width_) * height_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t uvStride() const { return (width_ + 1) / 2 * 2; }

private:
    const std::vector<uint8_t>& current() const { return odd_ ? flipped_ : data_; }

    Plan plan_;
    bool odd_ = false;
    std::vector<uint8_t> flipped_;  // made at the first refresh of a picture
    bool active_ = false;
    double changedAt_ = 0;
    double nextAt_ = 0;
    std::vector<uint8_t> data_;
    uint32_t width_ = 0, height_ = 0;
};

}  // namespace quorvix

#endif
