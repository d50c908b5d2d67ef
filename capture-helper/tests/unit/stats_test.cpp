#include <gtest/gtest.h>

#include "session.h"

using namespace quorvix;

TEST(Stats, NotPublishingCarriesThreeMembers) {
    StatsBaseline b;
    b.lastLayerSampleAt = 10.0;
    Json d = statsTick(b, 15, 62500, 3, 10.5, std::nullopt, nullptr);
    EXPECT_EQ(d, (Json{{"fps", 30.0}, {"bitrateKbps", 1000.0}, {"droppedFrames", 3}}));
    // The next tick counts from this one; a counter that went down gives 0.
    d = statsTick(b, 20, 1000, 3, 11.0, std::nullopt, nullptr);
    EXPECT_EQ(d["fps"], 10.0);
    EXPECT_EQ(d["bitrateKbps"], 0.0);
    EXPECT_EQ(b.lastBytes, 1000u);
}

TEST(Stats, PerSecondFiguresFollowTheTickInterval) {
    // A session ticking once a second reports the frames and bytes of that second, not twice them.
    StatsBaseline b;
    b.intervalSeconds = 1.0;
    Json d = statsTick(b, 30, 125000, 0, 1.0, std::nullopt, nullptr);
    EXPECT_EQ(d["fps"], 30.0);
    EXPECT_EQ(d["bitrateKbps"], 1000.0);
}

TEST(Stats, LayerRatesUseMeasuredElapsedTime) {
    StatsBaseline b;
    b.lastLayerSampleAt = 100.0;
    Json layers = Json::array({Json{{"rid", "h"}, {"bytesSent", 5000}}, Json{{"rid", "q"}, {"bytesSent", 1000}}});
    std::pair<int64_t, int64_t> size{1280, 720};
    Json d = statsTick(b, 0, 0, 0, 100.5, size, &layers);
    EXPECT_EQ(d["width"], 1280);
    EXPECT_EQ(d["height"], 720);
    ASSERT_EQ(d["videoLayers"].size(), 2u);
    EXPECT_EQ(d["videoLayers"][0]["bitrateKbps"], 0.0) << "first tick: no previous count";

    layers = Json::array({Json{{"rid", "h"}, {"bytesSent", 130000}}, Json{{"rid", "q"}, {"bytesSent", 500}}});
    d = statsTick(b, 0, 0, 0, 101.5, size, &layers);
    EXPECT_DOUBLE_EQ(d["videoLayers"][0]["bitrateKbps"].get<double>(), 1000.0);  // 125000 B in 1 s
    EXPECT_EQ(d["videoLayers"][1]["bitrateKbps"], 0.0) << "a counter that went down";
    EXPECT_EQ(d["videoLayers"][0]["rid"], "h");

    // No time elapsed: rate 0, never a division by zero.
    layers[0]["bytesSent"] = 999999;
    d = statsTick(b, 0, 0, 0, 101.5, size, &layers);
    EXPECT_EQ(d["videoLayers"][0]["bitrateKbps"], 0.0);

    Json none = Json::array();
    d = statsTick(b, 0, 0, 0, 102.0, size, &none);
    EXPECT_TRUE(d["videoLayers"].is_array());
    EXPECT_TRUE(d["videoLayers"].empty());
}
