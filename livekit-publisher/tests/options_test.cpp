#include <gtest/gtest.h>

#include "options.h"

using namespace lkpub;

namespace {
bool same(const LkVideoLayerConfig& a, const LkVideoLayerConfig& b) {
    return a.width == b.width && a.height == b.height && a.fps == b.fps && a.max_bitrate_kbps == b.max_bitrate_kbps;
}
}  // namespace

TEST(VideoOptions, LayersTable) {
    struct Case {
        uint32_t w, h, f, k;
        std::vector<LkVideoLayerConfig> layers;
    } cases[] = {
        {1920, 1080, 60, 6000, {{1280, 720, 60, 2500}, {1920, 1080, 60, 6000}}},
        {1280, 720, 30, 4000, {{1280, 720, 30, 2500}}},  // exactly 720p: one layer
        {1281, 720, 30, 4000, {{1280, 720, 30, 2500}, {1281, 720, 30, 4000}}},
        {1280, 721, 30, 4000, {{1280, 720, 30, 2500}, {1280, 721, 30, 4000}}},
        {1920, 1080, 30, 1500, {{1280, 720, 30, 1500}, {1920, 1080, 30, 1500}}},  // K below 2500
        {1920, 1080, 30, 0, {{1280, 720, 30, 0}, {1920, 1080, 30, 0}}},
        {1000, 800, 0, 3000, {{1000, 720, 0, 2500}, {1000, 800, 0, 3000}}},  // per side; F copied
        {640, 360, 15, 800, {{640, 360, 15, 800}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "@" << c.f << " " << c.k);
        VideoOptions o = video_options(c.w, c.h, c.f, c.k, Degradation::MaintainResolution);
        ASSERT_EQ(o.layers.size(), c.layers.size());
        for (size_t i = 0; i < c.layers.size(); ++i) EXPECT_TRUE(same(o.layers[i], c.layers[i])) << i;
        EXPECT_EQ(o.simulcast, c.layers.size() == 2);
        EXPECT_EQ(o.low_preset.has_value(), c.layers.size() == 2);
        EXPECT_EQ(o.max_bitrate_bps, uint64_t(c.layers.back().max_bitrate_kbps) * 1000);
        EXPECT_EQ(o.max_framerate, c.f);
    }
}

TEST(VideoOptions, CapsEachSideOnItsOwn) {
    struct Case {
        uint32_t w, h, k, cw, ch, ck;
    } cases[] = {
        {2560, 1600, 20000, 1920, 1080, 8000},
        {1280, 2000, 100, 1280, 1080, 100},
    };
    for (const auto& c : cases) {
        Capped r = cap_request(c.w, c.h, 7, c.k);
        EXPECT_EQ(r.width, c.cw);
        EXPECT_EQ(r.height, c.ch);
        EXPECT_EQ(r.bitrate_kbps, c.ck);
        EXPECT_EQ(r.fps, 7u);
    }
}

TEST(VideoOptions, EnvironmentSwitches) {
    struct {
        const char* v;
        Degradation d;
    } deg[] = {
        {"maintain-framerate", Degradation::MaintainFramerate},
        {"balanced", Degradation::Balanced},
        {"Balanced", Degradation::MaintainResolution},
        {" balanced", Degradation::MaintainResolution},
        {"", Degradation::MaintainResolution},
        {nullptr, Degradation::MaintainResolution},
    };
    for (const auto& c : deg) EXPECT_EQ(degradation_from(c.v), c.d) << (c.v ? c.v : "(unset)");
    EXPECT_EQ(int(Degradation::MaintainFramerate), 1);
    EXPECT_EQ(int(Degradation::MaintainResolution), 2);
    EXPECT_EQ(int(Degradation::Balanced), 3);

    struct {
        const char* v;
        bool screencast;
    } sc[] = {{"0", false}, {"false", true}, {"00", true}, {"", true}, {nullptr, true}};
    for (const auto& c : sc) EXPECT_EQ(screencast_from(c.v), c.screencast) << (c.v ? c.v : "(unset)");

    // Z445_TRACE and QUORVIX_CAPTURE_TIMING: on only when set to exactly 1.
    struct {
        const char* v;
        bool on;
    } on[] = {{"1", true}, {"0", false}, {"true", false}, {"11", false}, {"", false}, {nullptr, false}};
    for (const auto& c : on) EXPECT_EQ(switch_on(c.v), c.on) << (c.v ? c.v : "(unset)");
}

TEST(VideoOptions, EngineGetsNoSimulcastBelowThreeFps) {
    // The engine divides by fps/3 for its low layer: such sessions publish the top layer alone.
    for (uint32_t f : {0u, 1u, 2u}) {
        VideoOptions o = engine_safe(video_options(1920, 1080, f, 6000, Degradation::MaintainResolution));
        EXPECT_FALSE(o.simulcast);
        ASSERT_EQ(o.layers.size(), 1u);
        EXPECT_TRUE(same(o.layers[0], {1920, 1080, f, 6000}));
        EXPECT_EQ(o.max_bitrate_bps, 6000000u);
    }
    VideoOptions o = engine_safe(video_options(1920, 1080, 3, 6000, Degradation::MaintainResolution));
    EXPECT_TRUE(o.simulcast);
    // Z445_SIMULCAST=0: the top layer alone at any rate.
    o = engine_safe(video_options(1920, 1080, 30, 3000, Degradation::MaintainResolution), false);
    EXPECT_FALSE(o.simulcast);
    ASSERT_EQ(o.layers.size(), 1u);
    EXPECT_TRUE(same(o.layers[0], {1920, 1080, 30, 3000}));
}

TEST(VideoOptions, ReportedLayersAreWhatTheEngineSends) {
    struct Case {
        uint32_t w, h, f, k;
        std::vector<LkVideoLayerConfig> sent;
    } cases[] = {
        // Engine's screen-share low layer: half size, 3 fps, max(150k, B / (4 * floor(F/3))).
        {1920, 1080, 30, 6000, {{960, 540, 3, 150}, {1920, 1080, 30, 6000}}},
        {1920, 1080, 6, 8000, {{960, 540, 3, 1000}, {1920, 1080, 6, 8000}}},
        {1280, 720, 30, 2000, {{1280, 720, 30, 2000}}},
        {1920, 1080, 2, 6000, {{1920, 1080, 2, 6000}}},
        // Odd sizes as the engine's own statistics show them sent: cropped to multiples of 4,
        // the low layer scaled from the cropped top.
        {1366, 768, 30, 3000, {{682, 384, 3, 150}, {1364, 768, 30, 3000}}},
        {1282, 722, 30, 3000, {{640, 360, 3, 150}, {1280, 720, 30, 3000}}},
        {1001, 999, 15, 3000, {{499, 498, 3, 150}, {1000, 996, 15, 3000}}},
        {1300, 731, 15, 3000, {{649, 364, 3, 150}, {1300, 728, 15, 3000}}},
        {999, 1001, 15, 3000, {{498, 499, 3, 150}, {996, 1000, 15, 3000}}},
        {721, 1079, 15, 3000, {{360, 537, 3, 150}, {720, 1076, 15, 3000}}},
        {1001, 555, 30, 2000, {{1000, 552, 30, 2000}}},
        // Above the caps the source is announced capped, but the engine sends the pushed size;
        // the low layer is scaled by the announced short side.
        {2560, 1600, 15, 3000, {{1280, 800, 3, 150}, {2560, 1600, 15, 3000}}},
        {1280, 2000, 15, 3000, {{640, 1000, 3, 150}, {1280, 2000, 15, 3000}}},
        {2001, 1999, 15, 3000, {{1000, 998, 3, 150}, {2000, 1996, 15, 3000}}},
        {3840, 2160, 15, 9000, {{1920, 1080, 3, 400}, {3840, 2160, 15, 8000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "@" << c.f);
        const Capped capped = cap_request(c.w, c.h, c.f, c.k);
        auto opts = video_options(capped.width, capped.height, capped.fps, capped.bitrate_kbps,
                                  Degradation::MaintainResolution);
        auto sent = sent_layers(engine_safe(opts), c.w, c.h);
        ASSERT_EQ(sent.size(), c.sent.size());
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_TRUE(same(sent[i], c.sent[i])) << i << ": " << sent[i].width << "x" << sent[i].height << "@"
                                                  << sent[i].fps << " " << sent[i].max_bitrate_kbps;
    }
}

// Sizes the engine cannot take: it aborts on a side below 4 and sends nothing below 16.
TEST(VideoOptions, SizesBelowSixteenAreRefused) {
    struct Case {
        uint32_t w, h;
        bool ok;
    } cases[] = {
        {0, 0, false},   {2, 2, false},     {1920, 2, false}, {2, 1080, false}, {15, 16, false},
        {16, 15, false}, {1920, 15, false}, {16, 16, true},   {1920, 16, true}, {30000, 64, true},
    };
    for (const auto& c : cases) {
        auto e = size_error(c.w, c.h);
        EXPECT_EQ(!e, c.ok) << c.w << "x" << c.h;
        if (!e) continue;
        EXPECT_EQ(*e, "invalid video size " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                          ": each side must be at least 16 pixels");
    }
}
