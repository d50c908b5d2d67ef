// Sharp still screens. The engine codes the last picture of a moving spell coarsely (text
// blurred), and refines a picture only while it is given frames; a change after seconds of
// silence comes out coarse too, while one that follows a picture a second before it is coded
// sharp at once (scripts/bench-sharpness.sh). So:
// - after a moving spell stops, the last picture is handed over again a few times on a fixed
//   schedule, for the encoder to refine;
// - then, for as long as nothing changes, it goes out again once a second, unchanged. That also
//   keeps the viewer's decoder from asking for a key frame and the server from taking the layer
//   for stopped;
// - every change is repeated, also one after a still spell (which the engine codes sharp at once,
//   when it codes it): after a large frame the encoder skips the pictures it is given until enough
//   further ones came, counted in pictures, not seconds. A lone push after a still spell was
//   skipped, and then only the pushes once a second brought it through: the first page turned
//   after a share started reached the viewer 2-6 s late.
// Paced by the idle samples the stream delivers anyway, on their own timestamps: no timer, no
// thread.
#ifndef QUORVIX_CAPTURE_STILL_REFRESH_H
#define QUORVIX_CAPTURE_STILL_REFRESH_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quorvix {

class StillRefresh {
public:
    // When the repeats are due: seconds after the change, ascending; none turns the refresh off.
    struct Plan {
        std::vector<double> at;
        // Every how many repeats the luma changes (see y()); the repeats between push the last
        // picture again as it was, which an encoder codes as skipped blocks.
        int changeEvery = 1;
        // After the last repeat, the picture again every this many seconds, unchanged (0: never,
        // and every change is repeated).
        double keepEvery = 0;
    };

    // The plan a setting asks for (QUORVIX_STILL_REFRESH, a benchmark switch, see parse; "0/0"
    // turns it off): the default when the text is absent, empty or not understood.
    static Plan planFor(const char* text);
    // "<per second>/<seconds>" (evenly spaced repeats, the first one interval after the change)
    // or "<s>,<s>,..." (the seconds after the change, ascending), either followed by "x<n>" for
    // a change of the luma every n repeats, then by "k<s>" for keeping the picture going every
    // <s> seconds; none for anything else.
    static std::optional<Plan> parse(const std::string& text);

    explicit StillRefresh(Plan plan = planFor(nullptr)) : plan_(std::move(plan)) {}
    ~StillRefresh() { release(); }
    StillRefresh(const StillRefresh&) = delete;
    StillRefresh& operator=(const StillRefresh&) = delete;

    // A new picture was pushed at `pts` seconds: keeps its NV12 planes, the platform's own
    // buffer where it lets go of it later (no copy for a screen that keeps moving), otherwise a
    // copy. A picture that is not NV12 (nothing is published) or has no valid time is not kept,
    // and ends a refresh.
    void changed(platform::PixelBuffer& pixels, std::optional<double> pts);
    // An idle sample at `pts`: true when the kept picture is due again now. Repeats whose time
    // passed while no idle sample came (a busy machine) are left out, not sent in a burst. Once
    // the last one was sent, the picture is let go.
    bool due(std::optional<double> pts);

    // The picture to push now. An encoder skips blocks whose input did not change since the last
    // frame it coded (and so never refines them): the repeats cycle through the picture with its
    // luma changed by XOR 1, by XOR 2 and unchanged, so that each differs from the two pushed
    // before it (one of which the encoder may have dropped unseen). A change of a level or two
    // makes it code each block again, against its coarse reference, at the rate control's
    // current quality.
    const uint8_t* y() const { return variant_ == 0 ? y_ : shown_[variant_ - 1].data(); }
    size_t yStride() const { return variant_ == 0 ? yStride_ : width_; }
    const uint8_t* uv() const { return uv_; }
    size_t uvStride() const { return uvStride_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

private:
    static std::optional<Plan> parseTimes(const std::string& text);
    void release();

    Plan plan_;
    bool active_ = false;
    double changedAt_ = 0;
    double lastAt_ = 0;                            // seconds after the change of the last push
    size_t next_ = 0;                              // index into plan_.at of the next repeat
    int variant_ = 0;                              // XOR mask of the luma pushed last: 0, 1 or 2
    size_t sent_ = 0;                              // repeats of this picture so far
    std::shared_ptr<platform::PixelBuffer> kept_;  // the platform's buffer, locked while kept
    std::vector<uint8_t> copy_;                    // or a copy: tight luma rows, then chroma
    const uint8_t* y_ = nullptr;
    const uint8_t* uv_ = nullptr;
    size_t yStride_ = 0, uvStride_ = 0;
    std::vector<uint8_t> shown_[2];  // the luma XOR 1 and XOR 2, tight rows, made when first due
    bool made_[2] = {false, false};
    uint32_t width_ = 0, height_ = 0;
};

}  // namespace quorvix

#endif
