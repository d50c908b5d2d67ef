// Receiving a portal screen cast with libpipewire: shared-memory frames (BGRx and friends) kept
// as the latest picture, for a pacing thread to take.
#ifndef QUORVIX_WAYLAND_PIPEWIRE_H
#define QUORVIX_WAYLAND_PIPEWIRE_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvix::wayland {

// A picture in bytes B, G, R, X per pixel.
struct Picture {
    std::vector<uint8_t> data;
    int width = 0, height = 0, stride = 0;
    double arrivedAt = 0;  // CLOCK_MONOTONIC seconds when the stream delivered it
};

class FrameReceiver {
public:
    // Connects to the remote `fd` (taken over) and the stream node `node`, asking for at most
    // `maxFps` frames per second. Null with `error` set when PipeWire refuses.
    static std::unique_ptr<FrameReceiver> start(int fd, uint32_t node, int maxFps, std::string& error);
    virtual ~FrameReceiver() = default;

    // Swaps in the newest picture when one came since the last take; false when nothing changed.
    virtual bool takeLatest(Picture& into) = 0;
    // Gives back a picture taken, unless a newer one came meanwhile.
    virtual void putBack(Picture&& picture) = 0;
    // Readable while a picture that was not taken yet is waiting (what the capture loop waits on).
    virtual int readyFd() = 0;
    // Waits up to `timeout` for a first picture.
    virtual bool waitForPicture(std::chrono::milliseconds timeout) = 0;
    // True with `why` once the stream has failed or the producer went away.
    virtual bool failed(std::string& why) = 0;
    virtual uint64_t framesReceived() = 0;
};

}  // namespace quorvix::wayland

#endif
