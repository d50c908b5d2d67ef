/*
 * Checks how a JSON share target becomes a Publish, or nothing at all, and how a source's size is
 * fitted into the box that target asks for. Most cases start from a well-formed object built by
 * the two helpers, change one member and pass it to makePublish, whose empty result means the
 * target was refused. The size tests need no JSON: they call the fitting and size checks directly
 * on tables of numbers. The cases share no state, so tests can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>

#include "publish.h"

using quorvix::makePublish;
using quorvix::Publish;
using Json = nlohmann::json;

namespace {

Json target(Json share) { return Json{{"url", "ws://127.0.0.1:7880"}, {"token", "t"}, {"share", share}}; }

// Both figures are Json rather than integers so that a test can put a string, null, a fraction or
// an out-of-range number in their place.
Json share(Json fps = 30, Json kbps = 2500) {
    return Json{{"width", 1920}, {"height", 1080}, {"fps", fps}, {"maxBitrateKbps", kbps}};
}

}  // namespace

TEST(Publish, FitTable) {
    struct Case {
        // The target box, the source, then the size expected from fitting the source into the box.
        int64_t tw, th, sw, sh, w, h;
    };
    // The tighter side sets the scale, the aspect ratio is kept and each side is rounded down to
    // an even number. For 3024x1964 in 1920x1080 the height limits: 3024 * 1080 / 1964 is about
    // 1662.9, so 1662. A smaller source is not enlarged, only made even (1365x767 gives 1364x766).
    // A zero or negative box still yields 2x2, the smallest result.
    const Case cases[] = {
        {1920, 1080, 2560, 1440, 1920, 1080},
        {1920, 1080, 3024, 1964, 1662, 1080},
        {1920, 1080, 3456, 2234, 1670, 1080},
        {1920, 1080, 1366, 768, 1366, 768},
        {1280, 720, 1917, 1081, 1276, 720},
        {1280, 720, 640, 360, 640, 360},
        {0, 1080, 1920, 1080, 2, 2},
        {1920, 1080, 1365, 767, 1364, 766},
        {0, 0, 640, 360, 2, 2},
        {-5, -5, 640, 360, 2, 2},
        {1280, 720, 2, 2, 2, 2},
    };
    for (const auto& c : cases) {
        Publish p;
        p.width = c.tw;
        p.height = c.th;
        auto [w, h] = p.fit(c.sw, c.sh);
        EXPECT_EQ(w, c.w) << c.tw << "x" << c.th << " on " << c.sw << "x" << c.sh;
        EXPECT_EQ(h, c.h) << c.tw << "x" << c.th << " on " << c.sw << "x" << c.sh;
    }
}

TEST(Publish, MakesTargetFromWellFormedObject) {
    // A whole number written as a float is accepted as an integer; 30.5 is refused in the next
    // test.
    Json o = target(share(30.0));
    o["iceServers"] = Json::array({Json{{"urls", Json::array({"stun:127.0.0.1:3478"})}}});
    o["extra"] = 1;
    auto p = makePublish(&o);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->fps, 30);
    EXPECT_EQ(p->width, 1920);
    EXPECT_EQ(p->maxBitrateKbps, 2500);
    // The server list is kept as compact JSON text, not as parsed members.
    EXPECT_EQ(p->iceServers, R"([{"urls":["stun:127.0.0.1:3478"]}])");

    Json bare = target(share());
    bare["url"] = "";
    auto q = makePublish(&bare);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->iceServers, "");
    EXPECT_EQ(q->url, "");

    // An empty list stays distinguishable from an absent one: "[]" against "". A value that is not
    // an array counts as absent and does not refuse the target.
    Json empty = target(share());
    empty["iceServers"] = Json::array();
    EXPECT_EQ(makePublish(&empty)->iceServers, "[]");
    Json scalar = target(share());
    scalar["iceServers"] = "stun:x";
    EXPECT_EQ(makePublish(&scalar)->iceServers, "");
}

TEST(Publish, RejectsMalformedTargets) {
    std::vector<Json> bad = {
        Json(),
        Json("x"),
        Json::array(),
        Json{{"token", "t"}, {"share", share()}},
        Json{{"url", 1}, {"token", "t"}, {"share", share()}},
        Json{{"url", "u"}, {"share", share()}},
        Json{{"url", "u"}, {"token", "t"}},
        Json{{"url", "u"}, {"token", "t"}, {"share", "1920x1080"}},
        target(share(30.5)),
        target(share("30")),
        target(share(Json())),
        target(share(30, 1e30)),
        target(share(30, 18446744073709551615ULL)),
        target(Json{{"width", 1920}, {"height", 1080}, {"fps", 30}}),
        // What the publisher cannot take.
        target(share(-1)),
        target(share(2147483648LL)),
        target(share(30, -1)),
        target(share(30, 4294967296LL)),
    };
    // A NUL would cut the text the library sees ("ws://127.0.0.1:1\0.example.com" would reach
    // it as "ws://127.0.0.1:1").
    Json nulUrl = target(share());
    // The length is passed explicitly because building a std::string from the bare literal would
    // stop at the first NUL, leaving an ordinary url that is accepted.
    nulUrl["url"] = std::string("ws://127.0.0.1:1\0.example.com", 30);
    Json nulToken = target(share());
    nulToken["token"] = std::string("tok\0en", 6);
    bad.push_back(nulUrl);
    bad.push_back(nulToken);
    for (const auto& o : bad) EXPECT_FALSE(makePublish(&o)) << o.dump();
    EXPECT_FALSE(makePublish(nullptr));

    // The largest accepted values, 2^31 - 1 for fps and 2^32 - 1 for the bitrate; one more of
    // either is in the refused list above. Zero is accepted for both.
    Json edge = target(share(2147483647LL, 4294967295LL));
    EXPECT_TRUE(makePublish(&edge));
    Json zero = target(share(0, 0));
    EXPECT_TRUE(makePublish(&zero));
}

TEST(Publish, LayersIsOneOrTwoOrAbsent) {
    struct Case {
        Json value;                     // null: absent
        // An absent member reads as 0, which cannot be confused with a given value because an
        // explicit 0 is refused.
        std::optional<int64_t> layers;  // none: malformed
    } cases[] = {
        {Json(), 0},
        {1, 1},
        {2, 2},
        {2.0, 2},
        {0, std::nullopt},
        {3, std::nullopt},
        {-1, std::nullopt},
        {1.5, std::nullopt},
        {"1", std::nullopt},
        {true, std::nullopt},
        {Json::array({1}), std::nullopt},
    };
    for (const auto& c : cases) {
        Json s = share();
        // A null row leaves the member out; storing the null would test a different case, checked
        // after the loop.
        if (!c.value.is_null()) s["layers"] = c.value;
        Json o = target(s);
        auto p = makePublish(&o);
        // Stops the test on a mismatch, since the expected value is dereferenced below whenever a
        // target was made.
        ASSERT_EQ(p.has_value(), c.layers.has_value()) << s.dump();
        if (p) {
            EXPECT_EQ(p->layers, *c.layers) << s.dump();
        }
    }
    // Explicit null is a value, and not 1 or 2.
    Json s = share();
    s["layers"] = nullptr;
    Json o = target(s);
    EXPECT_FALSE(makePublish(&o));
}

// Below 16 pixels on a side the publisher's engine sends nothing (and aborts below 4): such a
// fitted size is refused with its reason; a source is publishable when the largest box keeps it
// at 16 or more.
TEST(Publish, SizesTooSmallToPublish) {
    struct Case {
        int64_t w, h;
        bool ok;
    };
    const Case cases[] = {{2, 2, false},   {4, 2, false},   {1920, 2, false}, {2, 1080, false},
                          {15, 16, false}, {16, 15, false}, {16, 16, true},   {1280, 16, true}};
    for (const auto& c : cases) {
        // Holds the reason for a refusal and is empty when the size can be published, hence the
        // negation below.
        auto e = quorvix::publishSizeError(c.w, c.h);
        EXPECT_EQ(!e, c.ok) << c.w << "x" << c.h;
        if (!e) continue;
        EXPECT_EQ(*e, "the share box fits this source to " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                          " pixels, too small to publish: each side must be at least 16");
    }
    struct Source {
        double w, h;
        bool ok;
    };
    // The pair at 30000 wide marks the boundary: scaled to a width of 1920, a height of 250
    // becomes exactly 16, while 249 becomes 15.936 and rounds down to 14. The 0.0 / 0.0 row is
    // NaN, which must be refused too.
    const Source sources[] = {{30000, 64, false}, {64, 30000, false},      {30000, 249, false},
                              {30000, 250, true}, {1920, 64, true},        {64, 64, true},
                              {1.0, 500, false},  {0.0 / 0.0, 500, false}, {16, 16, true}};
    for (const auto& s : sources) EXPECT_EQ(quorvix::publishable(s.w, s.h), s.ok) << s.w << "x" << s.h;
}

TEST(Publish, EncryptionMember) {
    // Absent: a clear share. Present: an object with a string key of 8..1024 bytes and at least
    // 4 different bytes, or no target at all (a host app that asked for encryption must never
    // get a clear share instead).
    struct Case {
        const char* why;
        Json encryption;
        std::optional<std::string> key;
        bool made;
    };
    // Grows by 8 bytes a turn to exactly 1024, the longest key allowed. It has 8 different bytes,
    // so adding one more byte fails on length alone.
    std::string longest;
    while (longest.size() < 1024) longest += "abcdefgh";
    // Refused rows mostly break one rule at a time: 1024 times 'k' has a valid length but one
    // distinct byte, and four two-byte characters make 8 bytes, enough only if they are not all
    // the same character.
    const Case cases[] = {
        {"passphrase", Json{{"sharedKey", "correct horse battery staple"}}, "correct horse battery staple", true},
        {"8 bytes", Json{{"sharedKey", "12345678"}}, "12345678", true},
        {"multi-byte UTF-8 counts bytes", Json{{"sharedKey", "\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab"}},
         "\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab", true},
        {"4 different bytes", Json{{"sharedKey", "abcdabcd"}}, "abcdabcd", true},
        {"8 NUL bytes", Json{{"sharedKey", std::string(8, '\0')}}, std::nullopt, false},
        {"one byte repeated", Json{{"sharedKey", std::string(1024, 'k')}}, std::nullopt, false},
        {"3 different bytes", Json{{"sharedKey", "abcabcab"}}, std::nullopt, false},
        {"2 bytes of UTF-8 repeated", Json{{"sharedKey", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}}, std::nullopt, false},
        {"1024 bytes", Json{{"sharedKey", longest}}, longest, true},
        {"unknown members ignored", Json{{"sharedKey", "12345678"}, {"x", 1}}, "12345678", true},
        {"7 bytes", Json{{"sharedKey", "1234567"}}, std::nullopt, false},
        {"empty", Json{{"sharedKey", ""}}, std::nullopt, false},
        {"1025 bytes", Json{{"sharedKey", longest + "a"}}, std::nullopt, false},
        {"not a string", Json{{"sharedKey", 12345678}}, std::nullopt, false},
        {"no key", Json::object(), std::nullopt, false},
        {"null", Json(nullptr), std::nullopt, false},
        {"a bare string", Json("correct horse battery staple"), std::nullopt, false},
        {"false", Json(false), std::nullopt, false},
    };
    for (const auto& c : cases) {
        Json t = target(share());
        // Assigning a null still creates the member, so that row counts as present and is refused,
        // unlike the target without the member at the end.
        t["encryption"] = c.encryption;
        auto p = makePublish(&t);
        ASSERT_EQ(p.has_value(), c.made) << c.why;
        if (p) {
            EXPECT_EQ(p->sharedKey, c.key) << c.why;
        }
    }
    Json clear = target(share());
    ASSERT_TRUE(makePublish(&clear).has_value());
    // Without encryption the key is unset rather than an empty string, so callers can tell a clear
    // share by has_value.
    EXPECT_FALSE(makePublish(&clear)->sharedKey.has_value());
}
