#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fake_publisher.h"
#include "output.h"
#include "still_refresh.h"

using namespace quorvix;

namespace {

// NV12 planes with rows longer than the picture (as grabbed pictures have), filled with a
// pattern that tells rows and planes apart.
class PaddedNv12 : public platform::PixelBuffer {
public:
    PaddedNv12(size_t w, size_t h, size_t pad) : w_(w), h_(h), ys_(w + pad), uvs_((w + 1) / 2 * 2 + pad) {
        y_.resize(ys_ * h);
        uv_.resize(uvs_ * ((h + 1) / 2));
        for (size_t i = 0; i < y_.size(); ++i) y_[i] = uint8_t(i % 251);
        for (size_t i = 0; i < uv_.size(); ++i) uv_[i] = uint8_t(200 - i % 97);
    }
    size_t planeCount() const override { return planes; }
    size_t width() const override { return w_; }
    size_t height() const override { return h_; }
    size_t dataSize() const override { return y_.size() + uv_.size(); }
    bool lockReadOnly() override { ++locks; return true; }
    void unlockReadOnly() override { ++unlocks; }
    const uint8_t* planeBaseAddress(size_t p) const override { return p == 0 ? y_.data() : uv_.data(); }
    size_t planeBytesPerRow(size_t p) const override { return p == 0 ? ys_ : uvs_; }

    size_t planes = 2;
    int locks = 0, unlocks = 0;
    size_t w_, h_, ys_, uvs_;
    std::vector<uint8_t> y_, uv_;
};

platform::PresentationTime at(double s) { return {true, s}; }

// The idle samples of a stream at `fps` from `from` to `to` seconds; the times found due.
std::vector<double> dueAmong(StillRefresh& r, double from, double to, double fps) {
    std::vector<double> due;
    for (double t = from; t <= to + 1e-9; t += 1.0 / fps)
        if (r.due(at(t))) due.push_back(std::round(t * 1000) / 1000);
    return due;
}

class IdleSample : public platform::SampleBuffer {
public:
    explicit IdleSample(double t, int64_t status = 1, platform::PixelBuffer* pixels = nullptr)
        : t_(t), status_(status), pixels_(pixels) {}
    bool isValid() const override { return true; }
    platform::FrameStatusAttachment frameStatus() const override {
        return {platform::FrameStatusAttachment::Presence::Integer, status_};
    }
    platform::PixelBuffer* imageBuffer() const override { return pixels_; }
    platform::PresentationTime presentationTime() const override { return {true, t_}; }
    std::optional<platform::AudioFormat> formatDescription() const override { return std::nullopt; }
    bool audioBufferList(platform::AudioBufferList&) const override { return false; }

private:
    double t_;
    int64_t status_;
    platform::PixelBuffer* pixels_;
};

}  // namespace

TEST(StillRefresh, PlansFromText) {
    struct Case {
        const char* text;
        bool ok;
        double interval, duration;
    };
    const Case cases[] = {
        {"5/2", true, 0.2, 2.0},     {"30/1.5", true, 1.0 / 30, 1.5}, {"0/0", true, 1.0, 0.0},
        {"10/0", true, 1.0, 0.0},    {"", false, 0, 0},               {"5", false, 0, 0},
        {"5/", false, 0, 0},         {"/2", false, 0, 0},             {"-1/2", false, 0, 0},
        {"5/2s", false, 0, 0},       {"nan/2", false, 0, 0},          {"1000/2", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto plan = StillRefresh::parse(c.text);
        ASSERT_EQ(plan.has_value(), c.ok) << c.text;
        if (!plan) continue;
        EXPECT_DOUBLE_EQ(plan->interval, c.interval) << c.text;
        EXPECT_DOUBLE_EQ(plan->duration, c.duration) << c.text;
    }
}

TEST(StillRefresh, RepeatsAtItsRateForItsDurationThenStops) {
    struct Case {
        const char* name;
        StillRefresh::Plan plan;
        double fps;  // of the idle samples
        std::vector<double> due;
    };
    const std::vector<Case> cases = {
        {"5 per second for 1 s, idle at 30 fps", {0.2, 1.0}, 30, {10.2, 10.4, 10.6, 10.8, 11.0}},
        {"idle samples slower than the plan: one per sample", {0.05, 0.5}, 10, {10.1, 10.2, 10.3, 10.4, 10.5}},
        {"off", {1.0, 0.0}, 30, {}},
    };
    PaddedNv12 pixels(8, 4, 0);
    for (const auto& c : cases) {
        StillRefresh r(c.plan);
        r.changed(pixels, at(10.0));
        EXPECT_EQ(dueAmong(r, 10.0 + 1.0 / c.fps, 14.0, c.fps), c.due) << c.name;
    }
}

TEST(StillRefresh, ChangesRestartItAndStallsBringNoBurst) {
    PaddedNv12 pixels(8, 4, 0);
    StillRefresh r({0.25, 2.0});
    r.changed(pixels, at(0.0));
    EXPECT_EQ(dueAmong(r, 0.1, 0.5, 10), (std::vector<double>{0.3, 0.5}));
    r.changed(pixels, at(0.6));  // the screen moved again: counted from here
    EXPECT_EQ(dueAmong(r, 0.7, 1.0, 10), (std::vector<double>{0.9}));
    // No idle sample for a while (a busy machine): one refresh, then the rate again, until 2 s
    // after the change.
    EXPECT_EQ(dueAmong(r, 1.5, 4.0, 10), (std::vector<double>{1.5, 1.8, 2.0, 2.3, 2.5}));
}

TEST(StillRefresh, KeepsNothingItCannotRepeat) {
    PaddedNv12 bgra(8, 4, 0);
    bgra.planes = 1;  // the platform's default format: nothing is published
    StillRefresh r({0.1, 1.0});
    r.changed(bgra, at(1.0));
    EXPECT_EQ(bgra.locks, 0);
    EXPECT_FALSE(r.due(at(1.5)));

    PaddedNv12 nv12(8, 4, 0);
    r.changed(nv12, at(2.0));
    r.changed(nv12, platform::PresentationTime{false, 0});  // a new picture without a time
    EXPECT_FALSE(r.due(at(2.5))) << "a picture that cannot be scheduled ends the refresh of the old one";
    r.changed(nv12, at(3.0));
    EXPECT_FALSE(r.due(platform::PresentationTime{false, 0}));
    EXPECT_TRUE(r.due(at(3.5)));
}

TEST(StillRefresh, CopiesPaddedOddSizedPlanesTightly) {
    PaddedNv12 pixels(5, 3, 7);  // odd sides: chroma rows of 6 bytes, 2 of them
    StillRefresh r({0.1, 1.0});
    r.changed(pixels, at(0));
    EXPECT_EQ(pixels.locks, pixels.unlocks);
    ASSERT_EQ(r.width(), 5u);
    ASSERT_EQ(r.height(), 3u);
    ASSERT_EQ(r.uvStride(), 6u);
    for (size_t row = 0; row < 3; ++row)
        for (size_t x = 0; x < 5; ++x)
            EXPECT_EQ(r.y()[row * 5 + x], pixels.y_[row * pixels.ys_ + x]) << row << "," << x;
    for (size_t row = 0; row < 2; ++row)
        for (size_t x = 0; x < 6; ++x)
            EXPECT_EQ(r.uv()[row * 6 + x], pixels.uv_[row * pixels.uvs_ + x]) << row << "," << x;
}

// Through the sample handler, into the publisher: refreshes follow a change and stop, a moving
// screen gets none, and the frame counters hold captured frames only.
TEST(StillRefresh, OutputRefreshesAStillScreenOnly) {
    ::unsetenv("QUORVIX_FAKEPUB_FAIL");
    const auto plan = StillRefresh::configured();
    ASSERT_GT(plan.duration, 0) << "the refresh is on by default";
    const int expected = int(std::floor(plan.duration / plan.interval + 1e-9));
    Publish p;
    p.url = "ws://127.0.0.1:1";
    p.token = "t";
    p.fps = 30;
    PaddedNv12 pixels(64, 32, 0);

    Output still;
    still.connect(p, 64, 32, false);
    uint64_t before = fakepubPushesEntered();
    still.didOutputSample(IdleSample(5.0, 0, &pixels), platform::OutputType::Screen);
    for (int i = 1; i <= 30 * int(plan.duration + 2); ++i)
        still.didOutputSample(IdleSample(5.0 + i / 30.0), platform::OutputType::Screen);
    EXPECT_EQ(fakepubPushesEntered() - before, uint64_t(1 + expected));
    EXPECT_EQ(still.frames, 1);
    EXPECT_EQ(still.bytes, int64_t(pixels.dataSize()));
    still.disconnect();

    Output moving;
    moving.connect(p, 64, 32, false);
    before = fakepubPushesEntered();
    for (int i = 0; i < 90; ++i)
        moving.didOutputSample(IdleSample(5.0 + i / 30.0, 0, &pixels), platform::OutputType::Screen);
    EXPECT_EQ(fakepubPushesEntered() - before, 90u);
    EXPECT_EQ(moving.frames, 90);
    // Disconnected: idle samples that would be due push nothing.
    moving.disconnect();
    before = fakepubPushesEntered();
    for (int i = 0; i < 30; ++i)
        moving.didOutputSample(IdleSample(8.0 + i / 30.0), platform::OutputType::Screen);
    EXPECT_EQ(fakepubPushesEntered() - before, 0u);
}

// An encoder skips blocks whose input did not change: every other refresh differs by one luma
// level everywhere, chroma untouched, and a new picture starts again from itself.
TEST(StillRefresh, EveryOtherRefreshFlipsTheLowestLumaBit) {
    PaddedNv12 pixels(6, 4, 2);
    StillRefresh r({0.1, 1.0});
    r.changed(pixels, at(0));
    std::vector<uint8_t> y0(r.y(), r.y() + 24), uv0(r.uv(), r.uv() + 12);
    auto flipped = y0;
    for (auto& v : flipped) v ^= 1;
    const std::vector<std::vector<uint8_t>> expected = {flipped, y0, flipped};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(r.due(at(0.1 * (i + 1)))) << i;
        EXPECT_EQ(std::vector<uint8_t>(r.y(), r.y() + 24), expected[i]) << "refresh " << i;
        EXPECT_EQ(std::vector<uint8_t>(r.uv(), r.uv() + 12), uv0) << "refresh " << i;
    }
    r.changed(pixels, at(1));
    EXPECT_EQ(std::vector<uint8_t>(r.y(), r.y() + 24), y0);
    ASSERT_TRUE(r.due(at(1.1)));
    EXPECT_EQ(std::vector<uint8_t>(r.y(), r.y() + 24), flipped);
}
