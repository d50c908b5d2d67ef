// The audio the helper handles from capture to the publisher: 48 kHz stereo in 10 ms blocks, the
// block the engine takes without a queue of its own. The one definition of these numbers.
#ifndef QUORVIX_PLATFORM_AUDIO_BLOCK_H
#define QUORVIX_PLATFORM_AUDIO_BLOCK_H

#include <cstddef>

namespace quorvix::audio {

inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 2;
inline constexpr size_t kBlockFrames = kSampleRate / 100;

}  // namespace quorvix::audio

#endif
