#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "runtime.h"

using namespace lkpub;

TEST(Runtime, TwoWorkersRunDetachedTasks) {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::thread::id> seen;
    int done = 0;
    {
        Runtime rt;
        for (int i = 0; i < 50; ++i)
            rt.spawn([&] {
                std::lock_guard lock(mu);
                EXPECT_TRUE(Runtime::on_worker_thread());
                seen.insert(std::this_thread::get_id());
                ++done;
                cv.notify_all();
            });
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done == 50; }));
    }
    EXPECT_LE(seen.size(), 2u);
    EXPECT_FALSE(seen.count(std::this_thread::get_id()));
    EXPECT_FALSE(Runtime::on_worker_thread());
}

TEST(RuntimeDeathTest, BlockingFromAWorkerEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Runtime rt;
            std::mutex mu;
            std::condition_variable cv;
            rt.spawn([] { refuse_blocking_on_worker("lk_publisher_bytes_sent"); });
            std::unique_lock lock(mu);
            cv.wait_for(lock, std::chrono::seconds(10));  // the worker ends the process first
        },
        "lk_publisher_bytes_sent blocks and must not be called from a publisher runtime thread");
    refuse_blocking_on_worker("lk_publisher_stop");  // an ordinary thread may block
}
