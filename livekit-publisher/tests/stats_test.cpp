#include <gtest/gtest.h>

#include <cstring>

#include "stats.h"

using namespace lkpub;
namespace lp = livekit::proto;

namespace {

void outbound(StatsList& l, const std::string& rid, uint64_t bytes, uint32_t w, uint32_t h,
              lp::QualityLimitationReason reason = lp::LIMITATION_NONE) {
    auto* o = l.Add()->mutable_outbound_rtp();
    o->mutable_sent()->set_bytes_sent(bytes);
    auto* d = o->mutable_outbound();
    d->set_rid(rid);
    d->set_frame_width(w);
    d->set_frame_height(h);
    d->set_frames_per_second(30);
    d->set_frames_encoded(90);
    d->set_total_encode_time(0.5);
    d->set_active(true);
    d->set_quality_limitation_reason(reason);
    d->set_encoder_implementation("OpenH264");
}

void pair(StatsList& l, bool nominated, double bitrate) {
    auto* c = l.Add()->mutable_candidate_pair()->mutable_candidate_pair();
    c->set_nominated(nominated);
    c->set_available_outgoing_bitrate(bitrate);
}

std::string rid(const LkVideoLayerStats& s) { return std::string(s.rid, strnlen(s.rid, 8)); }

}  // namespace

TEST(Stats, LayersInReportOrderWithTheNominatedPairsBitrate) {
    StatsList l;
    pair(l, false, 9e6);  // not nominated
    outbound(l, "q", 1000, 960, 540, lp::LIMITATION_CPU);
    l.Add()->mutable_codec();
    pair(l, true, 0);  // nominated but no estimate yet
    outbound(l, "h", 5000, 1920, 1080, lp::LIMITATION_BANDWIDTH);
    pair(l, true, 2.5e6);

    LkVideoLayerStats out[4];
    std::memset(out, 0x7f, sizeof out);
    ASSERT_EQ(fill_layers(l, out, 4, {}), 2u);
    EXPECT_EQ(rid(out[0]), "q");
    EXPECT_EQ(out[0].width, 960u);
    EXPECT_STREQ(out[0].quality_limitation_reason, "cpu");
    EXPECT_EQ(rid(out[1]), "h");
    EXPECT_EQ(out[1].bytes_sent, 5000u);
    EXPECT_EQ(out[1].height, 1080u);
    EXPECT_DOUBLE_EQ(out[1].fps, 30);
    EXPECT_TRUE(out[1].active);
    EXPECT_EQ(out[1].frames_encoded, 90u);
    EXPECT_DOUBLE_EQ(out[1].total_encode_time, 0.5);
    EXPECT_STREQ(out[1].quality_limitation_reason, "bandwidth");
    for (int i = 0; i < 2; ++i) {
        EXPECT_DOUBLE_EQ(out[i].available_outgoing_bitrate, 2.5e6);
        EXPECT_EQ(out[i].rid[7], 0) << "NUL-padded";
        EXPECT_EQ(out[i].quality_limitation_reason[15], 0);
    }
    EXPECT_EQ(sum_bytes_sent(l), 6000u);
}

TEST(Stats, CapacityRidsAndMissingValues) {
    StatsList l;
    outbound(l, "", 10, 1280, 720);
    outbound(l, "abcdefghij", 20, 0, 0, lp::QualityLimitationReason(9));  // unknown reason
    outbound(l, "third", 30, 0, 0);

    std::vector<std::string> traced;
    auto trace = [&](std::string_view line) { traced.emplace_back(line); };
    LkVideoLayerStats out[3];
    ASSERT_EQ(fill_layers(l, out, 1, trace), 1u);
    EXPECT_EQ(rid(out[0]), "single");
    EXPECT_EQ(out[0].available_outgoing_bitrate, 0);
    ASSERT_EQ(traced.size(), 2u) << "the entry that finds the array full is traced too";
    EXPECT_EQ(traced[0].rfind("Z445 layer rid= 1280x720 fps=30.0", 0), 0u) << traced[0];

    ASSERT_EQ(fill_layers(l, out, 3, {}), 3u);
    EXPECT_EQ(std::memcmp(out[1].rid, "abcdefgh", 8), 0) << "8 bytes, no terminating NUL";
    EXPECT_STREQ(out[1].quality_limitation_reason, "other");

    StatsList empty;
    EXPECT_EQ(fill_layers(empty, out, 3, {}), 0u);
    EXPECT_EQ(sum_bytes_sent(empty), 0u);
}
