// The probe's arithmetic: tone synthesis and the power of one frequency in a signal.
#ifndef QUORVIX_CAPTURE_LAB_GOERTZEL_H
#define QUORVIX_CAPTURE_LAB_GOERTZEL_H

#include <cstddef>
#include <vector>

namespace quorvix {

// Normalised power at `hz`: a sine of amplitude A at exactly hz over whole cycles gives A²/4.
double goertzel(const std::vector<float>& samples, double hz, double sampleRate);

// The lab tone: a sine of `amplitude` at `hz`, 48 kHz, written alike into every buffer. The phase
// lives on between calls and is never wrapped.
struct ToneSynth {
    double hz;
    double amplitude;
    double phase = 0.0;
    void render(float* const* buffers, size_t bufferCount, size_t frames);
};

}  // namespace quorvix

#endif
