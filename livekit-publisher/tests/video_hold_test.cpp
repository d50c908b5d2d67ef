/*
 * Exercises a delay queue for NV12 pictures: tests push small tagged pictures in, and a recording
 * callback notes what comes out, with which timestamp and when. The callback runs on a thread
 * other than the test's, so the records are read and written under a mutex. It also keeps a
 * pointer to the recorder, which each test therefore declares before the hold so that it is
 * destroyed after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "video_hold.h"

using namespace lkpub;
using namespace std::chrono;

namespace {

struct Sent {
    uint8_t first_luma, first_chroma;
    uint32_t y_stride;
    int64_t timestamp_us;
    VideoHold::Clock::time_point at;
};

// A recorder for what the hold sends, and 8x2 pictures whose bytes name them.
struct Rig {
    std::mutex mu;
    std::vector<Sent> sent;
    std::atomic<int> sending{0};
    // Read by the callback without the lock, so set it before the first push.
    milliseconds send_takes{0};

    // The in-progress count drops only after the record is stored, so a zero seen after a send
    // began means its record is in.
    VideoHold::Send sender() {
        return [this](const Nv12View& v, uint32_t, uint32_t, int64_t ts) {
            sending++;
            std::this_thread::sleep_for(send_takes);
            std::lock_guard lock(mu);
            sent.push_back({v.y.data[0], v.uv.data[0], v.y.stride, ts, VideoHold::Clock::now()});
            sending--;
        };
    }
    size_t count() {
        std::lock_guard lock(mu);
        return sent.size();
    }
    // Gives up after about 5 s, so a lost picture fails the test instead of hanging it.
    bool wait_for(size_t n) {
        for (int i = 0; i < 500 && count() < n; ++i) std::this_thread::sleep_for(10ms);
        return count() >= n;
    }
    static bool push(VideoHold& h, uint8_t tag, int64_t ts) {
        // Strided source (12 bytes a row for 8 pixels): the copy is tight.
        std::vector<uint8_t> y(12 * 2, tag), uv(12, uint8_t(tag + 100));
        return h.push(y.data(), 12, uv.data(), 12, 8, 2, ts);
    }
};

}  // namespace

TEST(VideoHold, PicturesLeaveInOrderNoSoonerThanTheDelayWithTheirTimeMovedOn) {
    Rig rig;
    VideoHold hold(milliseconds(60), rig.sender());
    std::vector<VideoHold::Clock::time_point> pushed;
    for (uint8_t i = 1; i <= 5; ++i) {
        pushed.push_back(VideoHold::Clock::now());
        ASSERT_TRUE(Rig::push(hold, i, 1000 * i));  // the source buffers are gone after the push
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(rig.wait_for(5));
    std::lock_guard lock(rig.mu);
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rig.sent[i].first_luma, i + 1);
        EXPECT_EQ(rig.sent[i].first_chroma, i + 101);
        EXPECT_EQ(rig.sent[i].y_stride, 8u);
        // The 60 ms delay is added in microseconds: the third picture goes in at 3000 and leaves
        // at 63000.
        EXPECT_EQ(rig.sent[i].timestamp_us, 1000 * int64_t(i + 1) + 60000);
        // The push time is taken before the call, so the gap includes the push itself; no upper
        // bound is checked, as scheduling may add to it.
        EXPECT_GE(rig.sent[i].at - pushed[i], milliseconds(60));
    }
}

TEST(VideoHold, AFullHoldDropsNewPicturesAndStopDropsWhatIsHeld) {
    Rig rig;
    // A delay far longer than the test keeps pictures from leaving and freeing a place while the
    // hold fills.
    VideoHold hold(seconds(30), rig.sender());
    for (size_t i = 0; i < VideoHold::kMaxHeld; ++i) EXPECT_TRUE(Rig::push(hold, uint8_t(i), 0));
    EXPECT_FALSE(Rig::push(hold, 99, 0));
    hold.stop();
    EXPECT_FALSE(Rig::push(hold, 100, 0));
    EXPECT_EQ(rig.count(), 0u);
}

TEST(VideoHold, StopWaitsForASendInProgressAndNothingIsSentAfter) {
    Rig rig;
    rig.send_takes = 200ms;
    VideoHold hold(milliseconds(1), rig.sender());
    ASSERT_TRUE(Rig::push(hold, 1, 0));
    for (int i = 0; i < 500 && rig.sending == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(rig.sending, 1);
    ASSERT_TRUE(Rig::push(hold, 2, 0));  // queued behind the slow send, never sent
    hold.stop();
    EXPECT_EQ(rig.sending, 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.count(), 1u);
}
