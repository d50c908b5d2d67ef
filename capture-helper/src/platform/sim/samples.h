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

class SimSample : public SampleBuffer {
public:
    bool valid = true;
    FrameStatusAttachment status;
    PixelBuffer* pixels = nullptr;
    PresentationTime pts;
    std::optional<AudioFormat> format;
    bool listFails = false;
    std::vector<std::vector<uint8_t>> buffers;
    uint32_t bufferChannels = 1;

    bool isValid() const override { return valid; }
    FrameStatusAttachment frameStatus() const override { return status; }
    PixelBuffer* imageBuffer() const override { return pixels; }
    PresentationTime presentationTime() const override { return pts; }
    std::optional<AudioFormat> formatDescription() const override { return format; }
    bool audioBufferList(AudioBufferList& out) const override {
        if (listFails) return false;
        out.clear();
        for (const auto& b : buffers) {
            // The entries point into this sample's own buffers, so the list is usable only while
            // the sample lives and its buffers stay unchanged.
            out.push_back(AudioBuffer{b.empty() ? nullptr : b.data(),
                                      static_cast<uint32_t>(b.size()), bufferChannels});
        }
        return true;
    }
};

}  // namespace quorvix::sim

#endif
