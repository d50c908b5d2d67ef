// Recording the playing streams a capture hears from the audio server, one monitor stream per
// playing stream, mixed into 10 ms chunks of 48 kHz stereo.
#ifndef QUORVIX_LINUX_PULSE_CAPTURE_H
#define QUORVIX_LINUX_PULSE_CAPTURE_H

#include "audio_rule.h"
#include "platform/audio_block.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quorvix::linuxdesk {

inline constexpr int kAudioRate = audio::kSampleRate;
inline constexpr int kAudioChannels = audio::kChannels;
// 10 ms: the block the engine takes without a queue of its own, so a chunk reaches it as soon
// as it is mixed.
inline constexpr size_t kAudioChunkFrames = audio::kBlockFrames;

// What a stream's recording holds before the mixer reads it: 20 ms, enough for the audio server's
// fragments arriving out of step with the mixer's clock. What a stream keeps buffered is how late
// its sound reaches the viewer against the picture (the engine takes no capture time for audio).
inline constexpr size_t kAudioPrimeFrames = 2 * kAudioChunkFrames;
// 50 ms: the prime and a few late fragments; beyond it the stream has fallen behind.
inline constexpr size_t kAudioBacklogFrames = 5 * kAudioChunkFrames;

// How many samples (interleaved) to drop from the front of a stream's recording before a mix, so
// that what stays is the newest prime. The mixer takes one chunk per tick and never catches up on
// its own: whatever a stall of its thread, a burst from the audio server or a sink clock a little
// faster than ours leaves above the prime would stay as lasting delay. So a stream starts at the
// prime, and one that holds more than the backlog bound goes back to it.
size_t backlogToDrop(size_t buffered, bool primed);

class PulseCapture {
public:
    // Receives interleaved float32 stereo at 48 kHz, kAudioChunkFrames frames at a time, and how
    // long ago (seconds) the chunk's first frame was recorded.
    using Sink = std::function<void(const float* interleaved, size_t frames, double age)>;
    // Connects and starts recording; null with `error` set when the server cannot be used.
    static std::unique_ptr<PulseCapture> start(AudioRule rule, Sink sink, std::string& error);
    virtual ~PulseCapture() = default;
    // Ends recording; no chunk reaches the sink after it returns.
    virtual void stop() = 0;
};

}  // namespace quorvix::linuxdesk

#endif
