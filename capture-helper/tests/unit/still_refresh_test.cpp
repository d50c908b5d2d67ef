#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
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
    bool lockReadOnly() override {
        ++locks;
        return true;
    }
    void unlockReadOnly() override { ++unlocks; }
    const uint8_t* planeBaseAddress(size_t p) const override { return p == 0 ? y_.data() : uv_.data(); }
    size_t planeBytesPerRow(size_t p) const override { return p == 0 ? ys_ : uvs_; }

    size_t planes = 2;
    int locks = 0, unlocks = 0;
    size_t w_, h_, ys_, uvs_;
    std::vector<uint8_t> y_, uv_;
};

std::optional<double> at(double s) { return s; }

// The idle samples of a stream at `fps` from `from` to `to` seconds; the times found due.
std::vector<double> dueAmong(StillRefresh& r, double from, double to, double fps) {
    std::vector<double> due;
    for (double t = from; t <= to + 1e-9; t += 1.0 / fps)
        if (r.due(at(t))) due.push_back(std::round(t * 1000) / 1000);
    return due;
}

// A frame as a stream hands it over: idle by default.
platform::VideoFrame IdleSample(double t, int64_t status = 1, platform::PixelBuffer* pixels = nullptr) {
    return {platform::FrameStatus(status), pixels, t};
}

}  // namespace

TEST(StillRefresh, PlansFromText) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<double> at;
        int every = 1;
        double keep = 0;
    };
    const Case cases[] = {
        {"5/1", true, {0.2, 0.4, 0.6, 0.8, 1.0}},
        {"2/1.5", true, {0.5, 1.0, 1.5}},
        {"0/0", true, {}},
        {"10/0", true, {}},
        {"0.5,1,1.5", true, {0.5, 1.0, 1.5}},
        {"2", true, {2.0}},
        {"", false, {}},
        {"5/", false, {}},
        {"/2", false, {}},
        {"-1/2", false, {}},
        {"5/2s", false, {}},
        {"nan/2", false, {}},
        {"1000/2", false, {}},
        {"1,0.5", false, {}},  // not ascending
        {"0.5,0.5", false, {}},
        {"0,1", false, {}},  // a repeat at the change itself
        {"1,,2", false, {}},
        {"1,2,", false, {}},
        {"61", false, {}},
        {"5/1x3", true, {0.2, 0.4, 0.6, 0.8, 1.0}, 3},
        {"0.5,1x2", true, {0.5, 1.0}, 2},
        {"5/1x0", false, {}},
        {"5/1x1.5", false, {}},
        {"5/1x", false, {}},
        {"0/0k1", true, {}, 1, 1.0},
        {"0.5,1x2k0.5", true, {0.5, 1.0}, 2, 0.5},
        {"5/1k0", false, {}},
        {"5/1k", false, {}},
        {"5/1k61", false, {}},
        {"5/1k1x2", false, {}},  // the luma rule comes first
        {"k1", false, {}},
    };
    for (const auto& c : cases) {
        auto plan = StillRefresh::parse(c.text);
        ASSERT_EQ(plan.has_value(), c.ok) << c.text;
        if (!plan) continue;
        ASSERT_EQ(plan->at.size(), c.at.size()) << c.text;
        for (size_t i = 0; i < c.at.size(); ++i) EXPECT_NEAR(plan->at[i], c.at[i], 1e-9) << c.text;
        EXPECT_EQ(plan->changeEvery, c.every) << c.text;
        EXPECT_EQ(plan->keepEvery, c.keep) << c.text;
    }
    // A setting that is absent, empty or not understood leaves the default plan.
    const auto fallback = StillRefresh::planFor(nullptr);
    for (const char* text : {"", "5/1k", "soon"}) {
        auto plan = StillRefresh::planFor(text);
        EXPECT_EQ(plan.at, fallback.at) << text;
        EXPECT_EQ(plan.changeEvery, fallback.changeEvery) << text;
        EXPECT_EQ(plan.keepEvery, fallback.keepEvery) << text;
    }
    EXPECT_TRUE(StillRefresh::planFor("0/0").at.empty());
    EXPECT_EQ(StillRefresh::planFor("0/0").keepEvery, 0);
}

TEST(StillRefresh, RepeatsOnItsScheduleThenStops) {
    struct Case {
        const char* name;
        std::vector<double> at;
        double fps;  // of the idle samples
        std::vector<double> due;
    };
    const std::vector<Case> cases = {
        {"idle at 30 fps", {0.2, 0.4, 0.7, 1.0, 1.5}, 30, {10.2, 10.4, 10.7, 11.0, 11.5}},
        {"idle samples slower than the plan: one per sample",
         {0.05, 0.1, 0.15, 0.2, 0.25, 0.3},
         10,
         {10.1, 10.2, 10.3}},
        {"off", {}, 30, {}},
    };
    PaddedNv12 pixels(8, 4, 0);
    for (const auto& c : cases) {
        StillRefresh r({c.at});
        r.changed(pixels, at(10.0));
        EXPECT_EQ(dueAmong(r, 10.0 + 1.0 / c.fps, 14.0, c.fps), c.due) << c.name;
    }
}

TEST(StillRefresh, ChangesRestartItAndStallsBringNoBurst) {
    PaddedNv12 pixels(8, 4, 0);
    StillRefresh r({{0.3, 0.5, 0.9, 1.2, 1.4, 1.9}});
    r.changed(pixels, at(0.0));
    EXPECT_EQ(dueAmong(r, 0.1, 0.5, 10), (std::vector<double>{0.3, 0.5}));
    r.changed(pixels, at(0.6));  // the screen moved again: counted from here
    EXPECT_EQ(dueAmong(r, 0.7, 1.1, 10), (std::vector<double>{0.9, 1.1}));
    // No idle sample from 1.1 to 2.1 s (a busy machine): the repeats due at 1.5, 1.8 and 2 s make
    // one, the schedule goes on as it was.
    EXPECT_EQ(dueAmong(r, 2.1, 4.0, 10), (std::vector<double>{2.1, 2.5}));
}

// After the repeats the picture goes out again every few seconds as it was last pushed, for as
// long as nothing changes; a stall brings no burst. A change after such a still spell is repeated
// like any other: the encoder may have skipped its first push.
TEST(StillRefresh, KeepsAStillPictureGoingAfterTheRepeats) {
    PaddedNv12 pixels(6, 4, 0);
    StillRefresh r({{0.2, 0.4}, 1, 1.0});
    r.changed(pixels, at(10.0));
    std::vector<double> due;
    std::vector<std::vector<uint8_t>> pushed;
    for (double t = 10.0 + 1.0 / 30; t <= 13.5; t += 1.0 / 30)
        if (r.due(at(t))) {
            due.push_back(std::round(t * 100) / 100);
            pushed.emplace_back(r.y(), r.y() + 24);
        }
    EXPECT_EQ(due, (std::vector<double>{10.2, 10.4, 11.4, 12.4, 13.4}));
    ASSERT_EQ(pushed.size(), 5u);
    for (size_t i = 2; i < pushed.size(); ++i) EXPECT_EQ(pushed[i], pushed[1]) << "keep-alive " << i;
    EXPECT_EQ(dueAmong(r, 16.0, 18.0, 10), (std::vector<double>{16.0, 17.0, 18.0})) << "after a stall";

    r.changed(pixels, at(20.0));
    EXPECT_EQ(dueAmong(r, 20.1, 21.5, 10), (std::vector<double>{20.2, 20.4, 21.4})) << "a change after a still spell";
    r.changed(pixels, at(22.0));  // 2 s after the last: repeated
    EXPECT_EQ(dueAmong(r, 22.1, 23.5, 10), (std::vector<double>{22.2, 22.4, 23.4})) << "a change 2 s after";

    StillRefresh alone({{}, 1, 0.5});
    alone.changed(pixels, at(0));
    EXPECT_EQ(dueAmong(alone, 0.1, 1.6, 10), (std::vector<double>{0.5, 1.0, 1.5})) << "without repeats";
}

TEST(StillRefresh, KeepsNothingItCannotRepeat) {
    PaddedNv12 bgra(8, 4, 0);
    bgra.planes = 1;  // the platform's default format: nothing is published
    StillRefresh r({{0.1, 0.5, 1.0}});
    r.changed(bgra, at(1.0));
    EXPECT_EQ(bgra.locks, 0);
    EXPECT_FALSE(r.due(at(1.5)));

    PaddedNv12 nv12(8, 4, 0);
    r.changed(nv12, at(2.0));
    r.changed(nv12, std::nullopt);  // a new picture without a time
    EXPECT_FALSE(r.due(at(2.5))) << "a picture that cannot be scheduled ends the refresh of the old one";
    r.changed(nv12, at(3.0));
    EXPECT_FALSE(r.due(std::nullopt));
    EXPECT_TRUE(r.due(at(3.5)));
}

TEST(StillRefresh, CopiesPaddedOddSizedPlanesTightly) {
    PaddedNv12 pixels(5, 3, 7);  // odd sides: chroma rows of 6 bytes, 2 of them
    StillRefresh r({{0.1}});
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

// Through the sample handler, into the publisher: refreshes follow a change, then keep-alives; a
// moving screen gets none, and the frame counters hold captured frames only.
TEST(StillRefresh, OutputRefreshesAStillScreenOnly) {
    ::unsetenv("QUORVIX_FAKEPUB_FAIL");
    const auto plan = StillRefresh::planFor(nullptr);
    ASSERT_FALSE(plan.at.empty()) << "the refresh is on by default";
    ASSERT_GT(plan.keepEvery, 0) << "and keeps a still picture going";
    const int expected = int(plan.at.size()) + int(2 / plan.keepEvery);  // the keep-alives of 2 s
    Publish p;
    p.url = "ws://127.0.0.1:1";
    p.token = "t";
    p.fps = 30;
    PaddedNv12 pixels(64, 32, 0);

    Output still;
    still.room().connect(p, 64, 32, false);
    uint64_t before = fakepubPushesEntered();
    still.didOutputFrame(IdleSample(5.0, 0, &pixels));
    for (int i = 1; i <= 30 * int(plan.at.back() + 2); ++i) still.didOutputFrame(IdleSample(5.0 + i / 30.0));
    EXPECT_EQ(fakepubPushesEntered() - before, uint64_t(1 + expected));
    EXPECT_EQ(still.counts().frames, 1);
    EXPECT_EQ(still.counts().bytes, int64_t(pixels.dataSize()));
    still.room().disconnect();

    Output moving;
    moving.room().connect(p, 64, 32, false);
    before = fakepubPushesEntered();
    for (int i = 0; i < 90; ++i) moving.didOutputFrame(IdleSample(5.0 + i / 30.0, 0, &pixels));
    EXPECT_EQ(fakepubPushesEntered() - before, 90u);
    EXPECT_EQ(moving.counts().frames, 90);
    // Disconnected: idle samples that would be due push nothing.
    moving.room().disconnect();
    before = fakepubPushesEntered();
    for (int i = 0; i < 30; ++i) moving.didOutputFrame(IdleSample(8.0 + i / 30.0));
    EXPECT_EQ(fakepubPushesEntered() - before, 0u);

    // An output given the plan that is off pushes a still screen once.
    Output off(std::make_shared<RoomConnection>(), StillRefresh::planFor("0/0"));
    off.room().connect(p, 64, 32, false);
    before = fakepubPushesEntered();
    off.didOutputFrame(IdleSample(5.0, 0, &pixels));
    for (int i = 1; i <= 30 * int(plan.at.back() + 2); ++i) off.didOutputFrame(IdleSample(5.0 + i / 30.0));
    EXPECT_EQ(fakepubPushesEntered() - before, 1u);
    off.room().disconnect();
}

// An encoder skips blocks whose input did not change since the frame it last coded, and it may
// have dropped the repeat before: each repeat differs from the two pictures pushed before it, by
// a level or two of luma, chroma untouched; a new picture starts again from itself.
TEST(StillRefresh, EachRepeatDiffersFromTheTwoPushedBeforeIt) {
    PaddedNv12 pixels(6, 4, 2);
    StillRefresh r({{0.1, 0.2, 0.3, 0.4, 0.5, 0.6}});
    r.changed(pixels, at(0));
    std::vector<uint8_t> uv0(r.uv(), r.uv() + 12);
    std::vector<std::vector<uint8_t>> pushed = {std::vector<uint8_t>(r.y(), r.y() + 24)};
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(r.due(at(0.1 * (i + 1)))) << i;
        std::vector<uint8_t> y(r.y(), r.y() + 24);
        for (size_t back = 1; back <= 2 && back <= pushed.size(); ++back) {
            const auto& before = pushed[pushed.size() - back];
            for (size_t k = 0; k < y.size(); ++k)
                ASSERT_NE(y[k], before[k]) << "repeat " << i << " equals the picture " << back << " before at " << k;
        }
        for (size_t k = 0; k < y.size(); ++k)
            EXPECT_LE(std::abs(int(y[k]) - int(pushed[0][k])), 3) << "repeat " << i << " at " << k;
        EXPECT_EQ(std::vector<uint8_t>(r.uv(), r.uv() + 12), uv0) << "repeat " << i;
        pushed.push_back(std::move(y));
    }
    r.changed(pixels, at(1));
    EXPECT_EQ(std::vector<uint8_t>(r.y(), r.y() + 24), pushed[0]);

    PaddedNv12 other(6, 4, 20);  // rows of another picture
    r.changed(other, at(2));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(r.due(at(2.1 + 0.1 * i))) << i;
        for (size_t row = 0; row < 4; ++row)
            for (size_t x = 0; x < 6; ++x)
                ASSERT_LE(std::abs(int(r.y()[row * 6 + x]) - int(other.y_[row * other.ys_ + x])), 3)
                    << "a repeat of the new picture, not of the one before (" << i << ")";
    }
}

namespace {

// A platform buffer that can be kept past the callback: hands out the one below it.
class Retainable : public PaddedNv12 {
public:
    Retainable(std::shared_ptr<PaddedNv12> kept) : PaddedNv12(kept->w_, kept->h_, 0), kept_(std::move(kept)) {}
    std::shared_ptr<platform::PixelBuffer> retain() override { return kept_; }
    std::shared_ptr<PaddedNv12> kept_;
};

// Reports, when it goes, how many of its locks were not undone.
class Counted : public PaddedNv12 {
public:
    Counted(int& open) : PaddedNv12(6, 4, 3), open_(open) {}
    ~Counted() override { open_ = locks - unlocks; }
    int& open_;
};

}  // namespace

// A moving screen costs no copy where the platform lets a buffer be kept: the repeats read the
// platform's planes (strides as they are), which are locked while kept and let go after the last
// repeat or at the next change.
TEST(StillRefresh, KeepsThePlatformsBufferInsteadOfACopy) {
    int open = -1;
    std::shared_ptr<PaddedNv12> kept = std::make_shared<Counted>(open);
    std::weak_ptr<PaddedNv12> watch = kept;
    StillRefresh r({{0.1, 0.2, 0.3}});
    {
        Retainable sample(std::move(kept));
        r.changed(sample, at(0));
        EXPECT_EQ(sample.locks, 0) << "read through the kept buffer, not the sample's";
    }
    ASSERT_FALSE(watch.expired());
    auto buffer = watch.lock();
    EXPECT_EQ(buffer->locks, 1);
    EXPECT_EQ(buffer->unlocks, 0);
    EXPECT_EQ(r.uv(), buffer->uv_.data());
    EXPECT_EQ(r.uvStride(), buffer->uvs_);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.due(at(0.1 * (i + 1)))) << i;
    EXPECT_EQ(r.y(), buffer->y_.data()) << "the third repeat is the picture itself";
    EXPECT_EQ(r.yStride(), buffer->ys_);
    buffer.reset();
    EXPECT_FALSE(r.due(at(0.5)));
    EXPECT_TRUE(watch.expired()) << "let go after the last repeat";
    EXPECT_EQ(open, 0) << "and unlocked";

    open = -1;
    std::shared_ptr<PaddedNv12> second = std::make_shared<Counted>(open);
    watch = second;
    Retainable a(std::move(second));
    r.changed(a, at(1));
    a.kept_.reset();
    Retainable b(std::make_shared<PaddedNv12>(6, 4, 0));
    r.changed(b, at(1.05));
    EXPECT_TRUE(watch.expired()) << "let go at the next change";
    EXPECT_EQ(open, 0);
}

// With a change of the luma every n repeats, the repeats between push the last picture as it was.
TEST(StillRefresh, ChangesTheLumaEveryNthRepeatOnly) {
    PaddedNv12 pixels(6, 4, 0);
    StillRefresh::Plan plan{{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}, 3};
    StillRefresh r(plan);
    r.changed(pixels, at(0));
    std::vector<std::vector<uint8_t>> pushed = {std::vector<uint8_t>(r.y(), r.y() + 24)};
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(r.due(at(0.1 * (i + 1)))) << i;
        pushed.emplace_back(r.y(), r.y() + 24);
    }
    const bool changes[] = {false, false, true, false, false, true, false};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(pushed[i + 1] != pushed[i], changes[i]) << "repeat " << i;
    EXPECT_NE(pushed[6], pushed[0]) << "the second change is not back to the picture itself";
}
