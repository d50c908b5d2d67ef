#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "encoded_video.h"

using namespace lkpub;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FollowRate, TheEngineBitRateCappedByTheSessionAtTheSessionsFrameRate) {
    const RateTarget cap{3000000, 30};
    struct Case {
        RateTarget engine, want;
    } cases[] = {
        {{1000000, 15}, {1000000, 30}},  // its frame rate only echoes ours
        {{9000000, 60}, {3000000, 30}},  // never above what the share was started with
        {{0, 0}, {3000000, 30}},         // a missing part leaves the cap
        {{10000, 0.2}, {50000, 30}},     // a floor the encoder can work with
    };
    for (const auto& c : cases) {
        auto r = follow_rate(c.engine, cap);
        EXPECT_EQ(r.bitrate_bps, c.want.bitrate_bps);
        EXPECT_EQ(r.fps, c.want.fps);
    }
}

TEST(EncodePacing, KeyFramesAnsweredAtOnceThenSpacedByTheirCostOnTheLink) {
    const auto t0 = Clock::now();
    EncodePacing p({{}, 500ms, 0.5, 5000ms, 0ms, {}, 0ms});
    EXPECT_FALSE(p.key_due(t0));
    p.key_requested(t0);
    EXPECT_TRUE(p.key_due(t0));         // the first request: the next picture
    p.coded(t0, true, 10000, 2000000);  // 80 kbit at 2 Mbit/s: the 500 ms floor rules
    EXPECT_FALSE(p.key_pending());
    // A storm of requests right after: one more key frame, at the floor's end.
    for (int i = 0; i < 50; ++i) p.key_requested(t0);
    EXPECT_FALSE(p.key_due(t0 + 499ms));
    EXPECT_TRUE(p.key_due(t0 + 500ms));
    EXPECT_EQ(p.next_wake(t0), t0 + 500ms);
    // A 100 kB key frame on a 500 kbit/s link takes 1.6 s of it: the next waits twice that.
    p.coded(t0 + 500ms, true, 100000, 500000);
    p.key_requested(t0);
    EXPECT_FALSE(p.key_due(t0 + 500ms + 3100ms));
    EXPECT_TRUE(p.key_due(t0 + 500ms + 3200ms));
    // One of 400 kB would make it 12.8 s: the longest wait is the plan's 5 s.
    p.coded(t0 + 4s, true, 400000, 500000);
    p.key_requested(t0);
    EXPECT_FALSE(p.key_due(t0 + 4s + 4999ms));
    EXPECT_TRUE(p.key_due(t0 + 9s));
    // Delta frames answer nothing.
    p.coded(t0 + 10s, false, 1000, 500000);
    EXPECT_TRUE(p.key_pending());
}

TEST(EncodePacing, ARequestSoonAfterAnAnsweredOneGetsTwoKeyFramesInARowThenKeyFramesOnlyForAWhile) {
    const auto t0 = Clock::now();
    EncodePacing p({{}, 500ms, 0.5, 5000ms, 0ms, {}, 6000ms, 2000ms});
    p.coded(t0, true, 1000, 2000000);  // the stream's first key frame answers nothing
    p.key_requested(t0 + 100ms);       // (the sender switching): one key frame
    ASSERT_TRUE(p.key_due(t0 + 500ms));
    p.coded(t0 + 500ms, true, 1000, 2000000);
    EXPECT_FALSE(p.key_pending());
    EXPECT_FALSE(p.keys_only(t0 + 500ms));
    // Asked again: the answer was lost. The next key frame at its turn, a spare right after it,
    // and new pictures as key frames for 2 s.
    p.key_requested(t0 + 2s);
    ASSERT_TRUE(p.key_due(t0 + 2s));
    p.coded(t0 + 2s, true, 1000, 2000000);
    EXPECT_TRUE(p.key_due(t0 + 2s));
    p.coded(t0 + 2s + 1ms, true, 1000, 2000000);
    EXPECT_FALSE(p.key_pending());
    EXPECT_TRUE(p.keys_only(t0 + 3999ms));
    EXPECT_FALSE(p.keys_only(t0 + 4s));
    EXPECT_EQ(p.next_wake(t0 + 3s), t0 + 4s);  // what waited (refinements) goes on then
    // The drops come back soon after: twice as long.
    p.key_requested(t0 + 5s);
    EXPECT_TRUE(p.keys_only(t0 + 8999ms));
    EXPECT_FALSE(p.keys_only(t0 + 9s));
    p.coded(t0 + 5s, true, 1000, 2000000);
    p.coded(t0 + 5s + 1ms, true, 1000, 2000000);
    // Requests while one is pending change nothing; one long after the last answer: one key frame.
    p.key_requested(t0 + 12s);
    p.key_requested(t0 + 12s);
    p.coded(t0 + 12s, true, 1000, 2000000);
    EXPECT_FALSE(p.key_pending());
    EXPECT_FALSE(p.keys_only(t0 + 12s));
}

TEST(EncodePacing, RefinementsFollowTheLastChangeAndFoldWhenLate) {
    const auto t0 = Clock::now();
    EncodePacing p({{100ms, 250ms, 500ms}, 500ms, 0.5, 0ms, 0ms});
    EXPECT_FALSE(p.next_wake(t0));
    p.changed(t0);
    EXPECT_EQ(p.next_wake(t0), t0 + 100ms);
    EXPECT_FALSE(p.refine_due(t0 + 99ms));
    EXPECT_TRUE(p.refine_due(t0 + 100ms));
    EXPECT_FALSE(p.refine_due(t0 + 100ms));
    // Both remaining ones passed unseen: one refinement, not a burst.
    EXPECT_TRUE(p.refine_due(t0 + 900ms));
    EXPECT_FALSE(p.refine_due(t0 + 2s));
    EXPECT_FALSE(p.next_wake(t0));
    // A new change restarts the plan.
    p.changed(t0 + 120ms);
    p.changed(t0 + 150ms);
    EXPECT_EQ(p.next_wake(t0), t0 + 250ms);
}

TEST(LinkBudget, NewPicturesWaitWhileMoreThanTheLimitIsQueued) {
    const auto t0 = Clock::now();
    auto near = [](Clock::time_point a, Clock::time_point b) { return a - b < 1ms && b - a < 1ms; };
    LinkBudget b(1000ms);
    EXPECT_TRUE(near(b.free_at(t0, 1000000), t0));
    b.coded(t0, 250000, 1000000);  // 2 Mbit at 1 Mbit/s: 1 s over the limit
    EXPECT_TRUE(near(b.free_at(t0, 1000000), t0 + 1s));
    EXPECT_TRUE(near(b.free_at(t0 + 400ms, 1000000), t0 + 1s));  // draining at the target
    EXPECT_TRUE(near(b.free_at(t0 + 1500ms, 1000000), t0 + 1500ms));
    // 0.5 Mbit left, then 0.25 drained at a narrower 500 kbit/s, then 2 Mbit more: 1.75 Mbit over
    // the limit, 3.5 s at that target.
    b.coded(t0 + 2s, 250000, 500000);
    EXPECT_TRUE(near(b.free_at(t0 + 2s, 500000), t0 + 5500ms));
}

TEST(MotionSense, ASustainedRunOfLargeChangesIsMovingUntilQuietAndModesAreKeptAWhile) {
    const MotionSense::Rules rules{0.25, 1500ms, 15, 1500ms, 3000ms};
    struct Case {
        const char* what;
        double share;                     // of the rows each picture changes
        std::chrono::milliseconds every;  // between pictures
        int pictures;
        bool moving;  // at the end of the run
    };
    const Case cases[] = {
        {"a video at 30 fps", 1.0, 33ms, 30, true},
        {"a quarter of the rows at 30 fps", 0.25, 33ms, 30, true},
        {"typing: a line at 30 fps", 0.02, 33ms, 90, false},
        {"a page every two seconds", 1.0, 2000ms, 10, false},
        {"a burst of ten changes 0.1 s apart", 1.0, 100ms, 10, false},
        {"large changes at 10 fps for two seconds", 1.0, 100ms, 20, true},
        {"large changes at 5 fps", 1.0, 200ms, 20, false},
    };
    for (const auto& c : cases) {
        MotionSense m(rules);
        auto t = Clock::time_point{} + 1h;
        bool moving = false;
        for (int i = 0; i < c.pictures; ++i, t += c.every) {
            m.changed(t, c.share);
            moving = m.moving(t);
        }
        EXPECT_EQ(moving, c.moving) << c.what;
    }
    // Moving content that stops: still moving within `quiet` and within `dwell` of the switch,
    // then not; and moving again only `dwell` after that.
    MotionSense m(rules);
    auto t = Clock::time_point{} + 1h;
    for (int i = 0; i < 15; ++i, t += 33ms) m.changed(t, 1.0);
    ASSERT_TRUE(m.moving(t));
    const auto switched = t;
    EXPECT_TRUE(m.moving(t + 1400ms));
    EXPECT_TRUE(m.moving(switched + 2999ms)) << "a mode is kept for its dwell";
    EXPECT_FALSE(m.moving(switched + 3000ms));
    t = switched + 3100ms;
    for (int i = 0; i < 30; ++i, t += 33ms) {
        m.changed(t, 1.0);
        EXPECT_FALSE(m.moving(t)) << "not moving again within the dwell";
    }
    t = switched + 6000ms;
    for (int i = 0; i < 15; ++i, t += 33ms) m.changed(t, 1.0);
    EXPECT_TRUE(m.moving(t));
}

TEST(QpControl, SizesChangesByTheModelAndLearnsFromWhatWasCoded) {
    using Kind = QpControl::Kind;
    const double px = 1920 * 1080;
    QpControl c;
    // The quantiser chosen is the finest whose predicted size fits the budget.
    auto fits = [&](Kind k, double share, double budget) {
        const int qp = c.change_qp(k, px, share, budget);
        if (qp < QpControl::kMaxQp) {
            EXPECT_LE(c.predict(k, qp, px, share), budget) << qp;
        }
        if (qp > QpControl::kMinQp) {
            EXPECT_GT(c.predict(k, qp - 1, px, share), budget) << qp;
        }
        return qp;
    };
    const int page = fits(Kind::Turn, 1.0, 4e6);
    EXPECT_EQ(fits(Kind::Turn, 0.25, 4e6), page - 12);  // a quarter of the picture: two octaves finer
    EXPECT_EQ(c.change_qp(Kind::Turn, px, 1.0, 0), QpControl::kMaxQp);
    EXPECT_EQ(c.change_qp(Kind::Turn, px, 1.0, 1e12), QpControl::kMinQp);
    // Pages that cost four times the first guess: the prediction follows within a few pages,
    // and the next page is sized to its budget.
    const double cost = 4 * c.predict(Kind::Turn, 40, px, 1.0);
    for (int i = 0; i < 4; ++i) c.coded(Kind::Turn, 40, px, 1.0, cost);
    EXPECT_NEAR(c.predict(Kind::Turn, 40, px, 1.0) / cost, 1.0, 0.05);
    EXPECT_EQ(fits(Kind::Turn, 1.0, 4e6), page + 12);
    // A cheap moving run teaches the moving estimate only: the next page turn is not underrated.
    for (int i = 0; i < 10; ++i) c.coded(Kind::Moving, 40, px, 1.0, cost / 50);
    EXPECT_NEAR(c.predict(Kind::Moving, 40, px, 1.0) / (cost / 50), 1.0, 0.05);
    EXPECT_NEAR(c.predict(Kind::Turn, 40, px, 1.0) / cost, 1.0, 0.05);
}

TEST(QpControl, RefinesThePictureInStepsThatFitDownToTheGoal) {
    using Kind = QpControl::Kind;
    const double px = 1920 * 1080, page = 4e6;  // bits of the page at QP 48
    QpControl c;
    EXPECT_FALSE(c.refine_qp(30, 1e12, 1e6));  // nothing on screen yet
    c.coded(Kind::Turn, 48, px, 1.0, page);
    EXPECT_EQ(c.picture_qp(), 48);
    EXPECT_EQ(c.refine_qp(30, 1e12, 1e6), 30);  // room for all of it: straight to the goal
    // Less room: the finest step that fits, at least kMinStep.
    const double budget = c.predict(Kind::Refine, 40, px, 1.0);
    EXPECT_EQ(c.refine_qp(30, budget, 1e12), 40);
    const double tiny = c.predict(Kind::Refine, 48 - QpControl::kMinStep, px, 1.0) / 2;
    EXPECT_FALSE(c.refine_qp(30, tiny, 1e12));                         // waits for the link...
    EXPECT_EQ(c.refine_qp(30, tiny, tiny), 48 - QpControl::kMinStep);  // ...unless it has nothing more to give
    // A refinement that cost twice its prediction makes the next ones dearer; it moves the picture.
    const double want = c.predict(Kind::Refine, 40, px, 1.0);
    c.coded(Kind::Refine, 40, px, 1.0, 2 * want);
    EXPECT_EQ(c.picture_qp(), 40);
    c.coded(Kind::Refine, 40, px, 1.0, 0);  // (a pass that brought nothing teaches nothing)
    EXPECT_EQ(c.picture_qp(), 40);
    QpControl fresh;
    fresh.coded(Kind::Turn, 40, px, 1.0, page * std::exp2(8.0 / 6));  // the same content at QP 40
    EXPECT_GT(c.predict(Kind::Refine, 34, px, 1.0), 1.3 * fresh.predict(Kind::Refine, 34, px, 1.0));
    // A finer edit (typing) leaves the picture's quantiser; a coarser change of a part sets it.
    c.coded(Kind::Turn, 20, px, 0.01, 20000);
    EXPECT_EQ(c.picture_qp(), 40);
    c.coded(Kind::Moving, 45, px, 0.3, 200000);
    EXPECT_EQ(c.picture_qp(), 45);
    c.coded(Kind::Refine, 30, px, 1.0, 1e6);
    EXPECT_EQ(c.picture_qp(), 30);
    EXPECT_FALSE(c.refine_qp(30, 1e12, 1e6));  // at the goal: done
    EXPECT_FALSE(c.refine_qp(28, 1e12, 1e6));  // within half a step of it: done too
    // A wider link's finer goal: a step past it (a smaller one would code next to nothing).
    EXPECT_EQ(c.refine_qp(26, 1e12, 1e6), 30 - QpControl::kMinStep);
}

TEST(QuantiserBounds, FinerWhereTheLinkCarriesIt) {
    struct Case {
        uint32_t bps;
        int goal, coarsest;
    } cases[] = {{8000000, 22, 44}, {3000000, 26, 44}, {2000000, 26, 44}, {1999999, 32, 47},
                 {1000000, 32, 47}, {999999, 36, 51},  {300000, 36, 51}};
    for (const auto& c : cases) {
        EXPECT_EQ(refine_goal_qp(c.bps), c.goal) << c.bps;
        EXPECT_EQ(coarsest_qp_for(c.bps), c.coarsest) << c.bps;
    }
}

namespace {

// Records what it is asked to code; every unit carries the picture's first luma byte.
struct FakeEncoder : VideoEncoder {
    struct Log {
        std::mutex mu;
        std::vector<std::pair<uint8_t, bool>> coded;  // first byte, key
        std::vector<RateTarget> rates;
        std::vector<int> max_qps;   // of each configuration
        std::vector<bool> motions;  // of each configuration
        int configured = 0;
    };
    explicit FakeEncoder(std::shared_ptr<Log> l) : log(std::move(l)) {}
    bool configure(const EncoderConfig& c) override {
        std::lock_guard lock(log->mu);
        ++log->configured;
        log->max_qps.push_back(c.max_qp);
        log->motions.push_back(c.motion);
        first = true;
        return true;
    }
    bool encode(const Nv12Picture& p, int64_t, bool force_key, AccessUnit& out) override {
        out.key = force_key || first;
        first = false;
        out.data.assign(p.y[1] == 0xff ? 1000000 : 100, p.y[0]);  // a second byte of 0xff: a huge picture
        out.qp = 30;
        std::lock_guard lock(log->mu);
        log->coded.emplace_back(p.y[0], out.key);
        return true;
    }
    void set_rate(uint32_t bps, double fps) override {
        std::lock_guard lock(log->mu);
        log->rates.push_back({bps, fps});
    }
    const char* name() const override { return "fake"; }
    std::shared_ptr<Log> log;
    bool first = true;
};

// Takes our quantisers and codes by the size model: a new picture (its first luma byte differs)
// costs `content` * 2^(-QP/6) bits, the same picture at a finer quantiser the difference, and
// unchanged 16 bytes.
struct ModelEncoder : FakeEncoder {
    ModelEncoder(std::shared_ptr<Log> l, double content_bits) : FakeEncoder(std::move(l)), content(content_bits) {}
    bool set_picture_qp(int q) override {
        qp = q;
        return true;
    }
    bool encode(const Nv12Picture& p, int64_t ts, bool force_key, AccessUnit& out) override {
        FakeEncoder::encode(p, ts, force_key, out);
        auto bits = [&](int q) { return content * std::exp2(-q / 6.0); };
        double b = 128;
        if (out.key || p.y[0] != last) {
            b = bits(qp);
            coded_qp = qp;
        } else if (qp < coded_qp) {
            b = bits(qp) - bits(coded_qp);
            coded_qp = qp;
        }
        last = p.y[0];
        out.data.assign(size_t(b / 8), p.y[0]);
        out.qp = qp;
        return true;
    }
    double content;
    int qp = 0, coded_qp = 99;
    uint8_t last = 0;
};

struct Rig {
    std::shared_ptr<FakeEncoder::Log> log = std::make_shared<FakeEncoder::Log>();
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<AccessUnit, int64_t>> sent;
    std::deque<EncodedVideo::Feedback> feedback;  // handed out one per poll
    std::unique_ptr<EncodedVideo> video;

    std::vector<Clock::time_point> sent_at;
    // Sees each unit as it is sent, with `mu` held (a stand-in for the engine's sender).
    std::function<void(const AccessUnit&)> on_send;
    // `content`: coded by the size model with our quantisers (ModelEncoder), else FakeEncoder.
    explicit Rig(EncodePacing::Plan plan, RateTarget cap = {2000000, 30}, double content = 0) {
        video = std::make_unique<EncodedVideo>(
            cap,
            [log = log, content](const EncoderConfig& c) -> std::unique_ptr<VideoEncoder> {
                std::unique_ptr<FakeEncoder> e;
                if (content > 0) e = std::make_unique<ModelEncoder>(log, content);
                else e = std::make_unique<FakeEncoder>(log);
                e->configure(c);
                return e;
            },
            [this](const AccessUnit& au, uint32_t, uint32_t, int64_t ts) {
                std::lock_guard lock(mu);
                sent.emplace_back(au, ts);
                sent_at.push_back(Clock::now());
                if (on_send) on_send(au);
                cv.notify_all();
            },
            [this] {
                std::lock_guard lock(mu);
                if (feedback.empty()) return EncodedVideo::Feedback{};
                auto f = feedback.front();
                feedback.pop_front();
                return f;
            },
            std::move(plan));
    }
    void give(EncodedVideo::Feedback f) {
        std::lock_guard lock(mu);
        feedback.push_back(f);
    }
    // Pushes one flat picture (coded as 1 MB when `huge`); then waits `gap`, past the turn of the
    // next one at 20 fps or more.
    void push(uint8_t value, int64_t ts, uint32_t w = 64, uint32_t h = 32, std::chrono::milliseconds gap = 55ms,
              bool huge = false) {
        std::vector<uint8_t> y(size_t(w) * h, value), uv(size_t(w) * h / 2, 128);
        if (huge) y[1] = 0xff;
        video->push({y.data(), w, uv.data(), w, w, h}, ts);
        std::this_thread::sleep_for(gap);
    }
    // Waits (bounded, generously) until `n` units were sent.
    bool wait_sent(size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 20s, [&] { return sent.size() >= n; });
    }
    size_t sent_count() {
        std::lock_guard lock(mu);
        return sent.size();
    }
    // Waits (bounded, generously) until a unit at `qp` or finer was sent; its index.
    std::optional<size_t> wait_qp(int qp, size_t from = 0) {
        std::unique_lock lock(mu);
        std::optional<size_t> at;
        cv.wait_for(lock, 20s, [&] {
            for (size_t i = from; i < sent.size() && !at; ++i)
                if (sent[i].first.qp <= qp) at = i;
            return at.has_value();
        });
        return at;
    }
};

}  // namespace

TEST(EncodedVideo, CodesChangesOnlyAndAnswersKeyRequestsAtTheNextPicture) {
    Rig rig({{}, 0ms, 0, 0ms, 0ms});
    rig.push(1, 1000);
    rig.push(1, 2000);  // unchanged: nothing
    rig.push(2, 3000);
    rig.give({true, std::nullopt});
    rig.push(3, 4000);  // the request is polled with this picture: a key frame
    rig.push(4, 5000);
    rig.video->stop();
    const auto stats = rig.video->stats();
    EXPECT_EQ(stats.frames, 4u);
    EXPECT_EQ(stats.key_frames, 2u);
    EXPECT_EQ(stats.qp_sum, 120u);
    std::lock_guard lock(rig.log->mu);
    std::vector<std::pair<uint8_t, bool>> want{{1, true}, {2, false}, {3, true}, {4, false}};
    EXPECT_EQ(rig.log->coded, want);
}

TEST(EncodedVideo, AnEngineThatDropsEverySecondUnitAndThenHoldsDeltaFramesStillShowsPictures) {
    // The engine's congestion window drops every second unit in front of its pre-encoded sender;
    // after a lost unit the sender holds delta frames until a key frame and asks for one each
    // time. Answered with one key frame right after each held delta, every answer fell on a
    // dropped slot and the viewer saw nothing for as long as the link stayed narrow.
    Rig rig({{}, 0ms, 0, 0ms, 0ms});
    size_t slot = 0, shown = 0;
    bool holding = false;
    rig.on_send = [&](const AccessUnit& au) {
        if (slot++ % 2 == 0) {
            holding = true;  // lost in front of the sender
            return;
        }
        if (au.key) holding = false;
        if (!holding) {
            ++shown;
            return;
        }
        rig.feedback.push_back({true, std::nullopt});
    };
    for (uint8_t v = 1; v <= 12; ++v) rig.push(v, v * 1000, 64, 32, 250ms);
    rig.video->stop();
    std::lock_guard lock(rig.mu);
    EXPECT_GE(shown, 3u) << "of " << rig.sent.size() << " units sent";
    // Nothing but key frames is handed over while one is asked for: after every held delta frame
    // the next unit is a key frame.
    bool asked = false;
    slot = 0;
    holding = false;
    for (const auto& [au, ts] : rig.sent) {
        if (asked) {
            EXPECT_TRUE(au.key) << "unit " << slot;
        }
        const bool lost = slot++ % 2 == 0;
        if (lost) holding = true;
        else if (au.key) holding = false;
        asked = !lost && holding ? true : (au.key ? false : asked);
    }
}

TEST(EncodedVideo, AStillScreenAnswersAKeyRequestWithItsLastPicture) {
    Rig rig({{}, 0ms, 0, 0ms, 0ms});
    rig.push(7, 1000);
    ASSERT_TRUE(rig.wait_sent(1));
    rig.give({true, std::nullopt});  // a late viewer joins; nothing more is pushed
    ASSERT_TRUE(rig.wait_sent(2));
    rig.video->stop();
    std::lock_guard lock(rig.mu);
    EXPECT_TRUE(rig.sent[1].first.key);
    EXPECT_EQ(rig.sent[1].first.data[0], 7);
    EXPECT_GT(rig.sent[1].second, rig.sent[0].second);  // rising timestamps
}

TEST(EncodedVideo, AChangeIsRefinedByThePlannedRepeatsThenNothing) {
    Rig rig({{10ms, 20ms, 30ms}, 0ms, 0, 0ms, 0ms});
    rig.push(5, 1000);
    ASSERT_TRUE(rig.wait_sent(4));
    // Nothing after the plan, however long the screen stays still.
    std::this_thread::sleep_for(300ms);
    rig.video->stop();
    std::lock_guard lock(rig.mu);
    ASSERT_EQ(rig.sent.size(), 4u);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_FALSE(rig.sent[i].first.key);
        EXPECT_EQ(rig.sent[i].first.data[0], 5);
        EXPECT_GT(rig.sent[i].second, rig.sent[i - 1].second);
    }
}

TEST(EncodedVideo, AStillScreenKeepsHandingTheEngineItsLastPictureAsDeltaFrames) {
    Rig rig({{}, 0ms, 0, 0ms, 20ms});
    rig.push(9, 1000);
    ASSERT_TRUE(rig.wait_sent(4));
    rig.video->stop();
    std::lock_guard lock(rig.mu);
    for (size_t i = 1; i < rig.sent.size(); ++i) {
        EXPECT_FALSE(rig.sent[i].first.key);
        EXPECT_EQ(rig.sent[i].first.data[0], 9);
    }
}

TEST(EncodedVideo, RateFeedbackIsFollowedWithoutAKeyFrame) {
    Rig rig({{}, 0ms, 0, 0ms, 0ms}, {8000000, 30});
    rig.push(1, 1000);
    rig.give({false, RateTarget{3000000, 20}});
    rig.give({false, RateTarget{9000000, 30}});
    rig.push(2, 2000);
    rig.push(3, 3000);
    rig.video->stop();
    std::lock_guard lock(rig.log->mu);
    ASSERT_EQ(rig.log->rates.size(), 2u);
    EXPECT_EQ(rig.log->rates[0].bitrate_bps, 3000000u);
    EXPECT_EQ(rig.log->rates[0].fps, 30);
    EXPECT_EQ(rig.log->rates[1].bitrate_bps, 8000000u);  // capped by the session
    EXPECT_EQ(rig.log->rates[1].fps, 30);
    EXPECT_EQ(rig.log->configured, 1);
    ASSERT_EQ(rig.log->coded.size(), 3u);
    for (size_t i = 1; i < rig.log->coded.size(); ++i) EXPECT_FALSE(rig.log->coded[i].second);
}

TEST(EncodedVideo, ANarrowLinkGetsACoarserCapAtOnceAndAWiderOneOnlyLater) {
    Rig rig({{}, 0ms, 0, 0ms, 0ms}, {3000000, 30});
    rig.push(1, 1000);
    rig.give({false, RateTarget{500000, 30}});   // the link narrowed
    rig.push(1, 2000);                           // (unchanged: only the poll)
    rig.give({false, RateTarget{3000000, 30}});  // and widened again right after
    rig.push(1, 3000);
    rig.video->stop();
    std::lock_guard lock(rig.log->mu);
    EXPECT_EQ(rig.log->max_qps, (std::vector<int>{max_qp_for(3000000), max_qp_for(500000)}));
    // The new encoder starts with a key frame of the picture on screen.
    std::vector<std::pair<uint8_t, bool>> want{{1, true}, {1, true}};
    EXPECT_EQ(rig.log->coded, want);
}

TEST(EncodedVideo, PicturesFasterThanTheTargetRateWaitAndTheLatestIsCoded) {
    Rig rig({{}, 0ms, 0, 0ms, 0ms}, {2000000, 1});  // one picture every 850 ms (with the tolerance)
    for (uint8_t v = 1; v <= 6; ++v) rig.push(v, v * 1000, 64, 32, 0ms);
    ASSERT_TRUE(rig.wait_sent(2));
    rig.video->stop();
    std::lock_guard lock(rig.log->mu);
    std::vector<std::pair<uint8_t, bool>> want{{1, true}, {6, false}};
    EXPECT_EQ(rig.log->coded, want);
}

TEST(EncodedVideo, TheEnginesLowerFrameRateDoesNotSlowThePicturesCoded) {
    // The engine reports back the frame rate we hand it; a dip must not become our limit.
    Rig rig({{}, 0ms, 0, 0ms, 0ms});
    rig.give({false, RateTarget{2000000, 2}});
    for (uint8_t v = 1; v <= 6; ++v) rig.push(v, v * 1000);
    rig.video->stop();
    std::lock_guard lock(rig.log->mu);
    EXPECT_EQ(rig.log->coded.size(), 6u);
}

TEST(EncodedVideo, AfterAHugePictureTheNextWaitsForTheLinkAndTheLatestGoes) {
    // 8 Mbit at a 2 Mbit/s target: about 3 s over the budget's second.
    Rig rig({{}, 0ms, 0, 0ms, 0ms});
    rig.push(1, 1000, 64, 32, 55ms, true);
    rig.push(2, 2000);
    rig.push(3, 3000);
    {
        std::lock_guard lock(rig.log->mu);
        EXPECT_EQ(rig.log->coded.size(), 1u);
    }
    ASSERT_TRUE(rig.wait_sent(2));
    rig.video->stop();
    std::lock_guard lock(rig.log->mu);
    std::vector<std::pair<uint8_t, bool>> want{{1, true}, {3, false}};
    EXPECT_EQ(rig.log->coded, want);
}

TEST(EncodedVideo, APictureWaitingForTheLinkIsNotSentAsTheStillScreensRepeat) {
    // The keep-alive repeats the picture on screen; the one waiting goes when the link has room.
    Rig rig({{}, 0ms, 0, 0ms, 20ms});
    rig.push(1, 1000, 64, 32, 0ms, true);  // 8 Mbit at 2 Mbit/s: the next waits about 3 s
    const auto pushed = Clock::now();
    rig.push(2, 2000, 64, 32, 0ms);
    std::unique_lock lock(rig.mu);
    ASSERT_TRUE(rig.cv.wait_for(lock, 20s, [&] { return rig.sent.back().first.data[0] == 2; }));
    EXPECT_GT(rig.sent_at.back() - pushed, 2s);
    lock.unlock();
    rig.video->stop();
}

TEST(EncodedVideo, ANewSizeStartsANewEncoderAndOddSizesLoseALine) {
    Rig rig({{}, 0ms, 0, 0ms, 0ms});
    rig.push(1, 1000, 64, 32);
    rig.push(2, 2000, 65, 33);  // coded as 64x32: the same encoder
    rig.push(3, 3000, 96, 48);
    rig.push(4, 4000, 8, 8);  // too small: dropped
    rig.video->stop();
    std::lock_guard lock(rig.log->mu);
    EXPECT_EQ(rig.log->configured, 2);
    std::vector<std::pair<uint8_t, bool>> want{{1, true}, {2, false}, {3, true}};
    EXPECT_EQ(rig.log->coded, want);
}

TEST(EncodedVideo, ChromaRowsShorterThanThePictureAreReadOnlyAsFarAsTheirStride) {
    // The caller's chroma plane ends right after its last row's stride bytes, before a page that
    // cannot be read. Compared with the last picture by the rows the copy keeps, the same picture
    // is not coded again (it was, at every push, when the compare took whole rows), a change in
    // its last byte is, and nothing past the stride is read.
    const uint32_t w = 64, h = 32, uvs = 48;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t bytes = size_t(uvs) * (h / 2);
    const size_t span = (bytes + page - 1) / page * page;
    void* mem = mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<uint8_t*>(mem) + span, page, PROT_NONE), 0);
    uint8_t* uv = static_cast<uint8_t*>(mem) + span - bytes;
    std::memset(uv, 128, bytes);
    std::vector<uint8_t> y(size_t(w) * h, 9);
    {
        Rig rig({{}, 0ms, 0, 0ms, 0ms});
        rig.video->push({y.data(), w, uv, uvs, w, h}, 1000);
        std::this_thread::sleep_for(55ms);
        rig.video->push({y.data(), w, uv, uvs, w, h}, 2000);  // the same: compared to the end
        std::this_thread::sleep_for(55ms);
        uv[bytes - 1] = 7;
        rig.video->push({y.data(), w, uv, uvs, w, h}, 3000);  // its last chroma byte changed
        std::this_thread::sleep_for(55ms);
        rig.video->stop();
        std::lock_guard lock(rig.log->mu);
        std::vector<std::pair<uint8_t, bool>> want{{9, true}, {9, false}};
        EXPECT_EQ(rig.log->coded, want);
    }
    munmap(mem, span + page);
}

TEST(EncodedVideo, MovingContentGetsTheCameraToolsAndTextThemBackWhenItStops) {
    EncodePacing::Plan plan{{}, 0ms, 0, 0ms, 0ms};
    // Five large changes within 10 s: moving; 300 ms without one: moving no more.
    plan.motion = {0.25, 10000ms, 5, 300ms, 0ms};
    Rig rig(plan);
    // A line at a time (typing) never counts.
    std::vector<uint8_t> y(64 * 32, 50), uv(64 * 16, 128);
    for (int i = 0; i < 8; ++i) {
        y[size_t(i) * 64] = uint8_t(60 + i);
        rig.video->push({y.data(), 64, uv.data(), 64, 64, 32}, 1000 + i * 1000);
        std::this_thread::sleep_for(20ms);
    }
    {
        std::lock_guard lock(rig.log->mu);
        EXPECT_EQ(rig.log->motions, std::vector<bool>{false});
    }
    // Whole pictures changing: the fifth is the new encoder's key frame, coded as it comes.
    for (int i = 0; i < 7; ++i) rig.push(uint8_t(100 + i), 20000 + i * 1000);
    {
        std::lock_guard lock(rig.log->mu);
        EXPECT_EQ(rig.log->motions, (std::vector<bool>{false, true}));
        std::vector<uint8_t> keys;
        for (auto [value, key] : rig.log->coded)
            if (key && value >= 100) keys.push_back(value);
        EXPECT_EQ(keys, std::vector<uint8_t>{104});
    }
    // Then still: back to the text tools, the picture on screen their key frame.
    bool back = false;
    for (int i = 0; i < 200 && !back; ++i) {
        std::this_thread::sleep_for(50ms);
        std::lock_guard lock(rig.log->mu);
        back = rig.log->motions.size() == 3;
    }
    rig.video->stop();
    std::lock_guard lock(rig.log->mu);
    ASSERT_TRUE(back);
    EXPECT_EQ(rig.log->motions, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(rig.log->coded.back(), (std::pair<uint8_t, bool>{106, true}));
}

TEST(EncodedVideo, APageTurnedAfterStillnessComesCoarseWithinItsBudgetThenIsRefinedToTheGoal) {
    // 3 Mbit/s: 1080p pages that cost 3 Mbit at the goal's QP 26 and 0.6 Mbit (the first
    // picture's budget) at QP 40.
    const double content = 0.6e6 * std::exp2(40 / 6.0);
    Rig rig({{}, 0ms, 0, 0ms, 0ms}, {3000000, 30}, content);
    const double turn_bits = EncodedVideo::kTurnSeconds * 3e6;
    size_t from = 0;
    for (uint8_t page = 1; page <= 3; ++page) {
        rig.push(page, page * 1000000, 1920, 1080, 0ms);
        auto sharp = rig.wait_qp(refine_goal_qp(3000000), from);
        ASSERT_TRUE(sharp) << int(page);
        std::this_thread::sleep_for(EncodedVideo::kStillAfter + 100ms);
        std::lock_guard lock(rig.mu);
        const auto& first = rig.sent[from].first;
        EXPECT_EQ(first.data[0], page);
        EXPECT_LE(first.qp, coarsest_qp_for(3000000));
        if (page > 1) {
            // Sized from the pages before it: within its budget (the model learns as it goes).
            EXPECT_LE(first.data.size() * 8.0, turn_bits * (page == 2 ? 1.6 : 1.1)) << int(page);
            EXPECT_GT(first.data.size() * 8.0, turn_bits * (page == 2 ? 0.2 : 0.5)) << int(page);
        }
        // Then the same picture at finer quantisers, each a delta frame, down to the goal.
        for (size_t i = from + 1; i <= *sharp; ++i) {
            EXPECT_EQ(rig.sent[i].first.data[0], page);
            EXPECT_FALSE(rig.sent[i].first.key);
            EXPECT_LE(rig.sent[i].first.qp, rig.sent[i - 1].first.qp - QpControl::kMinStep);
        }
        EXPECT_EQ(rig.sent.size(), *sharp + 1);  // then nothing while the screen stays still
        from = rig.sent.size();
    }
    rig.video->stop();
}

TEST(EncodedVideo, OnANarrowLinkMovingPicturesKeepTheQueueBoundedAndTheFrameRateGivesWay) {
    // 300 kbit/s and 1080p pictures that cost 40 kbit even at QP 51: the link carries about 7 a
    // second.
    const double content = 40000 * std::exp2(51 / 6.0);
    Rig rig({{}, 0ms, 0, 0ms, 0ms}, {300000, 30}, content);
    const auto start = Clock::now();
    uint8_t v = 1;
    for (int i = 0; i < 45; ++i, v = v % 250 + 1) rig.push(v, 1000 + i * 33333, 1920, 1080, 33ms);
    rig.video->stop();
    const auto stopped = Clock::now();
    std::lock_guard lock(rig.mu);
    // The frame rate gives way: all that was sent fits what the link carried over the run plus
    // the budget's second and one picture. (Not a count of pictures: a slow machine stretches the
    // run, and the link carries more in it.)
    double total = 0;
    for (const auto& [au, ts] : rig.sent) total += au.data.size() * 8.0;
    EXPECT_LE(total, std::chrono::duration<double>(stopped - start).count() * 300000 + 300000 + 60000);
    // The link's queue in front of each picture of the moving run: never more than a quarter of
    // its second. Replayed as all that was sent minus what the link carried since before the
    // first push: that is never more than the queue the encoder saw at its own clock, however the
    // threads were scheduled (a step-by-step replay at the send times was not, under a sanitizer
    // build on a loaded machine). Only a new picture right after another, within 100 ms, counts:
    // after a pause the next change may be a page turn, which may wait for more.
    double sent_bits = 0;
    for (size_t i = 0; i < rig.sent.size(); ++i) {
        const auto is_new = [&](size_t k) {
            return k == 0 || rig.sent[k].first.data[0] != rig.sent[k - 1].first.data[0];
        };
        if (i > 0 && is_new(i) && is_new(i - 1) && rig.sent_at[i] - rig.sent_at[i - 1] <= 100ms) {
            const double carried = std::chrono::duration<double>(rig.sent_at[i] - start).count() * 300000;
            EXPECT_LE(sent_bits - carried, 300000 * EncodedVideo::kMovingQueue * 1.2) << i;
        }
        sent_bits += rig.sent[i].first.data.size() * 8.0;
    }
    // (Under a sanitizer build the run may pause throughout and no picture counts; a check that
    // some did would be a bound the machine's speed can reach.)
}

TEST(EncodedVideo, AKeyFrameOfAStillScreenIsAsFineAsTheLinkHasRoomFor) {
    // A viewer's key-frame request on a still, sharp page: every viewer sees the key frame, so
    // with the link's queue drained it is finer than a page turn's first picture (QP 40 here:
    // 0.6 Mbit, its budget at 3 Mbit/s), however coarse the turn itself came.
    const double content = 0.6e6 * std::exp2(40 / 6.0);
    Rig rig({{}, 0ms, 0, 0ms, 0ms}, {3000000, 30}, content);
    rig.push(1, 1000000, 1920, 1080, EncodedVideo::kStillAfter + 100ms);
    rig.push(2, 2000000, 1920, 1080, 0ms);
    ASSERT_TRUE(rig.wait_qp(refine_goal_qp(3000000)));
    std::this_thread::sleep_for(2500ms);  // the queue drains (3 Mbit/s)
    const size_t from = rig.sent_count();
    rig.give({true, std::nullopt});
    ASSERT_TRUE(rig.wait_sent(from + 1));
    rig.video->stop();
    std::lock_guard lock(rig.mu);
    const auto& key = rig.sent[from].first;
    EXPECT_TRUE(key.key);
    EXPECT_EQ(key.data[0], 2);
    EXPECT_LE(key.qp, 40 - QpControl::kMinStep);
    EXPECT_GE(key.qp, refine_goal_qp(3000000));
}
