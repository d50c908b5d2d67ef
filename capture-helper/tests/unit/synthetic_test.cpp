/*
 * Checks the generated test picture and tone, first by calling the drawing functions on plain
 * buffers, then through a running source. Tests that start a source follow one path: start it,
 * poll its output's counters up to a ten second deadline, stop it, and wait for the stop callback,
 * which uses the test's local variables. The last test also connects the fake publisher and holds
 * its pushes, so that what other threads can do during a push becomes visible.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fake_publisher.h"
#include "synthetic.h"

using namespace quorvix;

TEST(SyntheticPattern, FirstFrameStripesAndChroma) {
    const int64_t w = 640, h = 360;
    std::vector<uint8_t> luma(w * h, 0), chroma(w * (h / 2), 128);
    drawSyntheticFrame(luma.data(), chroma.data(), w, h, 1);
    for (int64_t y : {int64_t{0}, h - 1}) {
        for (int64_t x = 0; x <= 35; ++x) ASSERT_EQ(luma[y * w + x], 40) << x;
        for (int64_t x = 36; x <= 75; ++x) ASSERT_EQ(luma[y * w + x], 200) << x;
        EXPECT_EQ(luma[y * w + 76], 40);
    }
    // Each chroma pair is Cb then Cr. Cb is 64 plus the frame number, so 65 for frame 1, in the
    // first pair and in the last, while Cr stays 128.
    EXPECT_EQ(chroma[0], 65);
    EXPECT_EQ(chroma[1], 128);
    EXPECT_EQ(chroma[chroma.size() - 2], 65);
    // A second is 1000000 units, and 1000000 / 15 = 66666.67, so the fraction is cut, not rounded.
    EXPECT_EQ(syntheticTimestamp(1, 15), 66666);
}

TEST(SyntheticPattern, ChromaCycleAndOddPlanes) {
    std::vector<uint8_t> luma(8), chroma(4, 128);
    // Cb runs through 128 values as 64 + n % 128: frame 127 gives 191, frame 128 starts again at
    // 64.
    for (auto [n, cb] : std::vector<std::pair<int, int>>{{127, 191}, {128, 64}, {129, 65}}) {
        drawSyntheticFrame(luma.data(), chroma.data(), 4, 2, n);
        EXPECT_EQ(chroma[0], cb) << n;
    }
    // Width 3 leaves a chroma row of one whole pair and a lone third byte, which must not be taken
    // for another Cb.
    std::vector<uint8_t> oddLuma(3 * 2), oddChroma(3, 128);
    drawSyntheticFrame(oddLuma.data(), oddChroma.data(), 3, 2, 1);
    EXPECT_EQ(oddChroma[0], 65);
    EXPECT_EQ(oddChroma[2], 128) << "the last byte of an odd plane stays 128";
}

TEST(SyntheticPattern, ToneChunk) {
    std::vector<int16_t> chunk(960);
    double phase = 0;
    fillToneChunk(chunk.data(), phase);
    EXPECT_EQ(chunk[0], 0);
    EXPECT_EQ(chunk[2], static_cast<int16_t>(std::sin(0.05759586531581288) * 8000));
    for (int i = 0; i < 480; ++i) ASSERT_EQ(chunk[2 * i], chunk[2 * i + 1]);
    // 480 steps add up to about 27.65, past 2π several times, so a phase reduced to one turn would
    // fail here.
    EXPECT_NEAR(phase, 480 * 0.05759586531581288, 1e-9);  // accumulated, never wrapped
}

TEST(SyntheticSource, CountsFramesAndToneUntilStopped) {
    auto source = std::make_shared<Synthetic>(0, 640, 360, true);
    EXPECT_EQ(source->fps(), 1);
    // Preset to an error, so a callback that never runs cannot pass for a start without one.
    std::optional<platform::Error> started = platform::Error{"not called"};
    source->start([&](std::optional<platform::Error> e) { started = e; });
    EXPECT_FALSE(started) << "start completes at once, without error";

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto counters = [&] {
        auto c = source->output().counts();
        return std::make_pair(c.frames, c.audioBuffers);
    };
    while (counters().second < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto [frames, buffers] = counters();
    EXPECT_GE(frames, 1);
    EXPECT_GE(buffers, 3);
    // One frame is 640 * 360 luma bytes and half as many chroma bytes: 230400 + 115200 = 345600.
    EXPECT_EQ(source->output().counts().bytes, frames * 345600);
    EXPECT_TRUE(source->output().probeAudio().samples.empty()) << "the tone is never collected";

    std::promise<void> stopped;
    int calls = 0;
    source->stop([&] {
        ++calls;
        stopped.set_value();
    });
    ASSERT_EQ(stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto after = counters();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(counters(), after) << "no tick after the stop completion";
    EXPECT_EQ(calls, 1);
}

// An absurd rate runs at the cap: frames keep coming, at a pace a display can show, with
// timestamps that keep increasing (at 2e9 fps they were all 0).
TEST(SyntheticSource, AbsurdRatesRunAtTheCap) {
    for (int64_t fps : {int64_t{241}, int64_t{2000000000}, int64_t{2147483647}}) {
        auto source = std::make_shared<Synthetic>(fps, 16, 8, false);
        EXPECT_EQ(source->fps(), kMaxSyntheticFps) << fps;
    }
    for (int64_t n = 1; n < 1000; ++n) {
        ASSERT_LT(syntheticTimestamp(n, kMaxSyntheticFps), syntheticTimestamp(n + 1, kMaxSyntheticFps));
    }
    auto source = std::make_shared<Synthetic>(int64_t{2000000000}, 16, 8, false);
    source->start([](std::optional<platform::Error>) {});
    auto frames = [&] { return source->output().counts().frames; };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frames() < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(frames(), 5) << "the frame timer fired only once";
    std::promise<void> stopped;
    source->stop([&] { stopped.set_value(); });
    ASSERT_EQ(stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A push that takes long must not hold the output's lock (the statistics tick takes it), and
// still nothing may be pushed once the publisher has been stopped.
TEST(SyntheticSource, PushesOutsideTheOutputLock) {
    ::unsetenv("QUORVIX_FAKEPUB_FAIL");
    auto source = std::make_shared<Synthetic>(100, 16, 16, true);
    Publish p;
    p.token = "t";
    source->output().room().connect(p, 16, 16, true);
    // Held before the start, so the very first push gets stuck. The entry counter may already
    // stand above zero from earlier tests, hence the value taken from it first.
    fakepubHoldPushes(true);
    const uint64_t before = fakepubPushesEntered();
    source->start([](std::optional<platform::Error>) {});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fakepubPushesEntered() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GT(fakepubPushesEntered(), before) << "no push started";
    auto counted = std::async(std::launch::async, [&] { return source->output().counts(); });
    // Must not return from the test here: pushes are still held, and the destructor of an async
    // future waits for its call to end.
    EXPECT_EQ(counted.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the output's lock is held during a push";
    // Here the timeout is the good outcome: disconnect has to wait until the held push has left
    // the publisher.
    auto disconnected = std::async(std::launch::async, [&] { source->output().room().disconnect(); });
    EXPECT_EQ(disconnected.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the publisher was stopped while a push was still in it";
    fakepubHoldPushes(false);
    ASSERT_EQ(disconnected.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fakepubPushesAfterStop(), 0u);
    std::promise<void> stopped;
    source->stop([&] { stopped.set_value(); });
    ASSERT_EQ(stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}
