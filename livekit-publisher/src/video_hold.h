// Holds pictures back a fixed time before they go to the engine, in the order they came.
//
// The engine stamps a picture about when it is pushed, and a block of sound when it is sent; it
// takes no capture time for audio. Sound recorded beside the picture reaches it later than the
// picture does (the recording's buffer, the encoder's packets), so a viewer syncing the two by
// their stamps plays the sound that much behind the picture. Holding each picture for the same
// time makes both stamps describe the same instants.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "frame_copy.h"

namespace lkpub {

class VideoHold {
public:
    using Clock = std::chrono::steady_clock;
    // Called on the hold's own thread with a tight NV12 copy of a picture, once it is due. The
    // timestamp is the one pushed, moved on by the delay.
    using Send = std::function<void(const Nv12View&, uint32_t width, uint32_t height, int64_t timestamp_us)>;

    // Pictures held at once; beyond them a push is dropped (the engine is not keeping up).
    static constexpr size_t kMaxHeld = 8;

    VideoHold(std::chrono::microseconds delay, Send send);
    ~VideoHold();
    VideoHold(const VideoHold&) = delete;
    VideoHold& operator=(const VideoHold&) = delete;

    // Copies the picture and queues it; false when it was dropped (the hold is full or stopped).
    bool push(const uint8_t* y, uint32_t y_stride, const uint8_t* uv, uint32_t uv_stride, uint32_t width,
              uint32_t height, int64_t timestamp_us);
    // Drops what is still held; no send starts after it returns, and one in progress has ended.
    void stop();

private:
    struct Held {
        std::vector<uint8_t> pixels;
        Nv12View view;
        uint32_t width, height;
        int64_t timestamp_us;
        Clock::time_point due;
    };
    void run();

    const std::chrono::microseconds delay_;
    const Send send_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Held> held_;
    std::vector<std::vector<uint8_t>> spare_;  // buffers of sent pictures, reused
    bool stopped_ = false;
    std::thread worker_;
};

}  // namespace lkpub
