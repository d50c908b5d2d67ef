// The probe's arithmetic: Goertzel power and the tone synthesiser.
#include "lab/goertzel.h"

#include <gtest/gtest.h>

#include <cmath>

using quorvix::goertzel;
using quorvix::ToneSynth;

namespace {

// Each sample is computed from its index, not from a running phase, so rounding does not build up
// and the result can serve as the reference for ToneSynth below. The wave starts at phase zero.
std::vector<float> sine(double hz, double amplitude, size_t n, double rate = 48000) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = float(amplitude * std::sin(2 * M_PI * hz * double(i) / rate));
    return s;
}

}  // namespace

TEST(Goertzel, MeasuresThePowerOfOneFrequency) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        double hz;
        // Power, not amplitude: a sine of amplitude A at the probed frequency gives A * A / 4, so
        // 0.05 gives 0.000625 and 1.0 gives 0.25.
        double want;
        double tolerance;
    } cases[] = {
        {"empty", {}, 18500, 0, 0},
        // 18500 Hz at 48 kHz repeats every 96 samples (37 cycles): 4800 samples are whole cycles.
        {"sine at the probed frequency", sine(18500, 0.05, 4800), 18500, 0.05 * 0.05 / 4, 1e-7},
        {"sine of amplitude 1", sine(1000, 1.0, 4800), 1000, 0.25, 1e-5},
        {"constant signal", std::vector<float>(4800, 0.5f), 18500, 0, 1e-6},
        {"sine far from the probed frequency", sine(18500, 0.05, 4800), 18500 / 1.37, 0, 1e-7},
    };
    for (const Case& c : cases) EXPECT_NEAR(goertzel(c.samples, c.hz, 48000), c.want, c.tolerance) << c.name;
}

TEST(ToneSynth, WritesEveryBufferAndKeepsItsPhaseAcrossCalls) {
    ToneSynth synth{18500, 0.05};
    std::vector<float> a(100), b(100), c(60);
    float* both[] = {a.data(), b.data()};
    synth.render(both, 2, 40);
    float* rest[] = {a.data() + 40};
    // Continues in a where the first call stopped. Sample 40 lies 15.4167 cycles in, so it must be
    // 0.05 * sin(150 degrees) = 0.025; a synth that restarted its phase would write 0 there.
    synth.render(rest, 1, 60);
    EXPECT_EQ(std::vector<float>(a.begin(), a.begin() + 40), std::vector<float>(b.begin(), b.begin() + 40));
    auto whole = sine(18500, 0.05, 100);
    for (size_t i = 0; i < 100; ++i) EXPECT_NEAR(a[i], whole[i], 1e-6) << i;
}
