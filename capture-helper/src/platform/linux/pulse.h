// Audio through a PulseAudio server (or PipeWire's Pulse server): recording the playing streams a
// filter hears, one monitor stream per playing stream; the lab tone; default devices.
#ifndef QUORVIX_LINUX_PULSE_H
#define QUORVIX_LINUX_PULSE_H

#include "platform/platform.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvix::linuxdesk {

// Which playing streams a capture hears, judged by the process that plays each.
struct AudioRule {
    enum class Kind {
        AllExcept,  // everything but the listed applications (display filters)
        Only,       // only the listed applications (window and application filters)
    };
    Kind kind = Kind::AllExcept;
    std::vector<int32_t> pids;
    int32_t ownPid = 0;
    bool excludeOwn = true;
};

// Parent of a process, 0 when unknown.
// The rule of a capture's audio: a display hears everything but the applications it leaves
// out, a window or application only its own processes; the helper itself unless asked otherwise.
AudioRule audioRuleFor(const platform::ContentFilter& f, bool excludeOwn);

using ParentOf = std::function<int32_t(int32_t)>;
int32_t procParent(int32_t pid);

// Whether a stream played by `streamPid` (0 when unknown) is heard. An application's audio is
// also that of its descendants (browsers and desktop apps play from helper processes); the
// helper's own streams follow only the own-audio flag.
bool isHeard(const AudioRule& rule, int32_t streamPid, const ParentOf& parentOf);

inline constexpr int kAudioRate = 48000;
inline constexpr int kAudioChannels = 2;
// 10 ms: the block the engine takes without a queue of its own, so a chunk reaches it as soon
// as it is mixed.
inline constexpr size_t kAudioChunkFrames = 480;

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

platform::ToneStart startPulseTone(platform::ToneRender render);

std::optional<platform::AudioDevice> pulseDefaultDevice(platform::DefaultDeviceKind kind);

}  // namespace quorvix::linuxdesk

#endif
