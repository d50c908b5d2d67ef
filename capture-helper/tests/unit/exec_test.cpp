#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "exec.h"
#include "platform/clock.h"
#include "platform/stage_timing.h"

using namespace quorvix;

// A cancelled timer lets go of what its handler holds at once, not when it would have come due:
// sources keep their threads alive through their timers.
TEST(Timer, CancelReleasesTheHandlerAtOnce) {
    SerialExecutor queue("test.exec");
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    auto timer = queue.schedule(std::chrono::hours(1), std::chrono::hours(1), [held] {});
    held.reset();
    ASSERT_FALSE(watch.expired());
    timer->cancel();
    EXPECT_TRUE(watch.expired());
    timer->cancel();  // twice is harmless
}

// Cancelling from inside the handler (and from a handler's destructor) neither deadlocks nor
// lets a repeating timer run again.
TEST(Timer, CancelFromItsOwnHandlerStopsRepeats) {
    SerialExecutor queue("test.exec");
    std::atomic<int> runs{0};
    auto timer = std::make_shared<std::shared_ptr<Timer>>();
    struct CancelOnDestroy {
        std::shared_ptr<Timer> other;
        ~CancelOnDestroy() {
            if (other) other->cancel();
        }
    };
    auto other = queue.schedule(std::chrono::hours(1), std::chrono::hours(1), [] {});
    auto guard = std::make_shared<CancelOnDestroy>(CancelOnDestroy{other});
    *timer =
        queue.schedule(std::chrono::milliseconds(1), std::chrono::milliseconds(1), [&runs, timer, guard]() mutable {
            ++runs;
            (*timer)->cancel();
        });
    guard.reset();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runs.load() == 0 && std::chrono::steady_clock::now() < deadline) queue.sync();
    queue.sync();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(other->cancelled()) << "the handler's captures were released";
}

// The executor sleeps until its first timer is due; cancelling that timer meanwhile must not
// leave it waiting on freed memory (the ASan build of this test caught it).
TEST(Timer, CancelWhileTheExecutorWaitsForIt) {
    SerialExecutor queue("test.exec");
    for (int i = 0; i < 50; ++i) {
        auto timer = queue.schedule(std::chrono::hours(1), Clock::duration::zero(), [] {});
        queue.sync();  // the worker is back to waiting for that timer
        timer->cancel();
        std::atomic<bool> ran{false};
        queue.post([&ran] { ran = true; });
        queue.sync();
        ASSERT_TRUE(ran.load());
    }
}

// Capture timestamps, the stage timing and the statistics' sample times are compared with each
// other, so they must read one clock: reads taken in turn never go back, whichever name is used.
TEST(Clock, EveryNameReadsTheOneMonotonicClock) {
    for (int i = 0; i < 100; ++i) {
        const double a = monotonicSeconds(), b = uptimeSeconds(), c = timing::nowSeconds(), d = monotonicSeconds();
        ASSERT_LE(a, b);
        ASSERT_LE(b, c);
        ASSERT_LE(c, d);
    }
}
