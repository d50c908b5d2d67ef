// The sim platform's pictures and samples: generated images, pixel buffers and sample buffers.
#ifndef QUORVIX_SIM_SAMPLES_H
#define QUORVIX_SIM_SAMPLES_H

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace quorvix::sim {

using namespace platform;

// Builds the synthetic pictures and media samples that a scripted capture hands to its receivers.
// makeImage derives each pixel from its position and a seed, so equal sizes and seeds give equal
// bytes. SimPixelBuffer owns the memory of its planes, while SimSample holds only a bare pointer
// to a pixel buffer, so the code that delivers a sample must keep both alive until the receiver
// returns. A sample's public fields are set first and then read through the SampleBuffer
// interface.
inline Image makeImage(size_t width, size_t height, uint32_t seed) {
    Image image;
    image.width = width;
    image.height = height;
    image.stride = width * 4;
    image.format = PixelFormat::BGRA8888;
    image.pixels.resize(image.stride * height);
    for (size_t y = 0; y < height; ++y) {
        uint8_t* row = image.pixels.data() + y * image.stride;
        for (size_t x = 0; x < width; ++x) {
            // The casts keep the low byte, so the pattern wraps: with seed 3, column 253 gives 0
            // again, and a seed of 7 gives a third byte of 259 - 256 = 3.
            row[4 * x] = static_cast<uint8_t>(x + seed);
            row[4 * x + 1] = static_cast<uint8_t>(y);
            row[4 * x + 2] = static_cast<uint8_t>(seed * 37);
            row[4 * x + 3] = 255;
        }
    }
    return image;
}

class SimPixelBuffer : public PixelBuffer {
public:
    SimPixelBuffer(size_t width, size_t height, bool nv12) : width_(width), height_(height), nv12_(nv12) {
        if (nv12) {
            planes_[0].assign(width * height, 80);
            // The second plane has half as many rows, rounded up so that an odd last row is still
            // covered: 4 by 5 pixels give 20 bytes here above and 4 * 3 = 12 bytes in this plane.
            planes_[1].assign(width * ((height + 1) / 2), 128);
            strides_[0] = strides_[1] = width;
        } else {
            planes_[0].assign(width * height * 4, 90);
            strides_[0] = width * 4;
        }
    }
    size_t planeCount() const override { return nv12_ ? 2 : 1; }
    size_t width() const override { return width_; }
    size_t height() const override { return height_; }
    size_t dataSize() const override { return planes_[0].size() + planes_[1].size(); }
    bool lockReadOnly() override { return true; }
    void unlockReadOnly() override {}
    const uint8_t* planeBaseAddress(size_t plane) const override {
        // Asking a one-plane buffer for plane 1 gives null, and planeBytesPerRow gives 0 for it
        // because that stride is never set.
        return plane < planeCount() ? planes_[plane].data() : nullptr;
    }
    size_t planeBytesPerRow(size_t plane) const override { return plane < 2 ? strides_[plane] : 0; }

private:
    size_t width_, height_;
    bool nv12_;
    std::vector<uint8_t> planes_[2];
    size_t strides_[2] = {0, 0};
};

// A sample as the sim stream makes it, with the flaws a platform's samples can have, handed to the
// helper in its own types.
struct SimSample {
    bool valid = true;
    bool statusReadable = true;  // false: no status attachment, or one that does not read as an integer
    FrameStatus status = FrameStatus::Complete;
    PixelBuffer* pixels = nullptr;
    std::optional<double> pts;
    std::optional<AudioSamples::Format> format;  // none: no format, or samples that are not 32-bit float
    bool listFails = false;
    std::vector<std::vector<uint8_t>> buffers;  // 32-bit float samples

    VideoFrame frame() const {
        return {valid && statusReadable ? std::optional<FrameStatus>(status) : std::nullopt, pixels, pts};
    }
    AudioSamples audio() const {
        AudioSamples a{format, std::nullopt, pts};
        if (listFails) return a;
        a.planes.emplace();
        for (const auto& b : buffers) {
            a.planes->push_back(b.empty()
                                    ? std::span<const float>()
                                    : std::span<const float>(reinterpret_cast<const float*>(b.data()), b.size() / 4));
        }
        return a;
    }
};

}  // namespace quorvix::sim

#endif
