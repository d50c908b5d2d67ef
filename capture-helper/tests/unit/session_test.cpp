// A start whose desktop dialog nobody answers: the give-up that runs meanwhile is the dialog's,
// not the start's, and it still ends the start. The bounds are shortened so it can be waited out.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "channel.h"
#include "options.h"
#include "platform/sim/sim_platform.h"
#include "session.h"

using namespace quorvix;
using namespace std::chrono_literals;

TEST(Session, ADialogNobodyAnswersEndsAtTheDialogBoundNotTheStartBound) {
    std::string error;
    auto platform = sim::makeSimPlatform(
        Json{{"displays", Json::array({Json{{"id", 1}, {"width", 640}, {"height", 360}, {"scale", 1}}})},
             {"stream", Json{{"dialogMs", 600000}}}},
        error);
    ASSERT_TRUE(platform) << error;
    HelperOptions options;
    options.platform = platform.get();

    std::mutex m;
    std::condition_variable cv;
    std::vector<Json> lines;
    setLineWriter([&](const std::string& line) {
        std::lock_guard<std::mutex> guard(m);
        lines.push_back(Json::parse(line));
        cv.notify_all();
        return true;
    });
    auto waitFor = [&](size_t count) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 20s, [&] { return lines.size() >= count; });
    };
    // Kept to the end of the program: the withdrawn dialog's stream may still answer into them.
    static SerialExecutor state("test.state");
    static Session session(state, options);
    session.startTimeout = 200ms;  // far shorter than the dialog is waited for
    session.userChoiceTimeout = 1500ms;
    state.post([&] { session.handle(Json{{"t", "start"}, {"d", {{"sourceId", "display:1"}}}}); });
    ASSERT_TRUE(waitFor(2));
    {
        std::lock_guard<std::mutex> guard(m);
        EXPECT_EQ(lines[0], (Json{{"t", "dialog"}, {"d", {{"shown", true}}}}));
        EXPECT_EQ(
            lines[1],
            (Json{{"t", "state"},
                  {"d", {{"state", "error"}, {"reason", "nobody answered the desktop's share dialog in time"}}}}));
    }
    // The slot is free again: a stop finds nothing running.
    state.post([&] { session.handle(Json{{"t", "stop"}}); });
    ASSERT_TRUE(waitFor(3));
    {
        std::lock_guard<std::mutex> guard(m);
        EXPECT_EQ(lines[2], (Json{{"t", "state"}, {"d", {{"state", "stopped"}}}}));
    }
    state.sync();
    setLineWriter([](const std::string&) { return true; });
}
