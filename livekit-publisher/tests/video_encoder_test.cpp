#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "openh264_decoder.h"
#include "video_encoder.h"

using namespace lkpub;

namespace {

// A page of "text": dark glyph-like strokes on white, seeded so every run codes the same page.
struct Page {
    uint32_t w, h;
    std::vector<uint8_t> y, uv;
    Page(uint32_t w_, uint32_t h_, unsigned seed)
        : w(w_), h(h_), y(size_t(w_) * h_, 235), uv(size_t(w_) * (h_ / 2), 128) {
        std::mt19937 rng(seed);
        for (uint32_t line = 4; line + 10 < h; line += 14)
            for (uint32_t x = 4; x + 6 < w; x += 7) {
                if (rng() % 5 == 0) continue;  // spaces
                uint32_t glyph = rng();
                for (uint32_t dy = 0; dy < 9; ++dy)
                    for (uint32_t dx = 0; dx < 5; ++dx)
                        if (glyph >> ((dy * 5 + dx) % 31) & 1u) y[size_t(line + dy) * w + x + dx] = 16;
            }
    }
    Nv12Picture picture() const { return {y.data(), w, uv.data(), w, w, h}; }
    // The same page with one word changed, as typing does.
    Page edited(uint8_t level) const {
        Page p = *this;
        for (uint32_t r = 32; r < 48; ++r)
            for (uint32_t x = 64; x < 96; ++x) p.y[size_t(r) * w + x] = level;
        return p;
    }
};

// The shared decoder held to the page's size: a unit counts as decoded only when it shows a
// picture of that size, whose luma the tests then weigh.
struct PageDecoder {
    bool decode(const AccessUnit& au, uint32_t w, uint32_t h) {
        return dec.decode(au.data, shown) && shown.w == w && shown.h == h;
    }
    lkpub::testing::Decoder dec;
    lkpub::testing::Nv12 shown;
};

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// NAL unit types of an Annex B access unit, in order.
std::vector<int> nal_types(const AccessUnit& au) {
    std::vector<int> types;
    const auto& d = au.data;
    for (size_t i = 0; i + 3 < d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            types.push_back(d[i + 3] & 0x1f);
            i += 3;
        }
    return types;
}

std::unique_ptr<VideoEncoder> software(uint32_t w, uint32_t h, uint32_t bps) {
    auto e = make_openh264_encoder();
    EXPECT_TRUE(e->configure({w, h, bps, 30}));
    return e;
}

}  // namespace

TEST(EncoderChoice, HardwareWhereANodeOffersH264EncodeElseSoftware) {
    struct Case {
        std::vector<std::string> nodes;
        EncoderKind kind;
        std::string node;
    } cases[] = {
        {{}, EncoderKind::Software, ""},
        {{"/dev/dri/renderD128"}, EncoderKind::Vaapi, "/dev/dri/renderD128"},
        {{"/dev/dri/renderD129", "/dev/dri/renderD130"}, EncoderKind::Vaapi, "/dev/dri/renderD129"},
    };
    for (const auto& c : cases) {
        auto choice = choose_encoder([&] { return c.nodes; });
        EXPECT_EQ(choice.kind, c.kind);
        EXPECT_EQ(choice.render_node, c.node);
    }
}

TEST(EncoderChoice, AHardwareEncoderThatCannotBeMadeFallsBackToSoftware) {
    auto e = make_encoder({64, 48, 300000, 30}, [] { return std::vector<std::string>{"/dev/dri/renderD128"}; });
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->name(), "OpenH264");
}

TEST(EncoderChoice, TheRealProbeFindsNoEncoderWithoutARenderNode) {
    std::error_code ec;
    bool any = false;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
        any = any || entry.path().filename().string().rfind("renderD", 0) == 0;
    if (any) GTEST_SKIP() << "this machine has a render node";
    EXPECT_TRUE(vaapi_h264_encode_nodes().empty());
    auto e = make_encoder({64, 48, 300000, 30});
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->name(), "OpenH264");
}

TEST(OpenH264Encoder, RefusesSizesItCannotCode) {
    for (auto [w, h] : {std::pair{15u, 64u}, {64u, 15u}, {65u, 64u}, {64u, 63u}})
        EXPECT_FALSE(make_openh264_encoder()->configure({w, h, 300000, 30})) << w << "x" << h;
}

TEST(OpenH264Encoder, CodesConstrainedBaselineThatDecodesToThePicture) {
    // With the screen-content tools and with the camera tools for moving content.
    for (bool motion : {false, true}) {
        SCOPED_TRACE(motion ? "camera tools" : "screen-content tools");
        Page page(320, 240, 1);
        auto enc = make_openh264_encoder();
        EncoderConfig config{page.w, page.h, 1000000, 30};
        config.motion = motion;
        ASSERT_TRUE(enc->configure(config));
        AccessUnit au;
        ASSERT_TRUE(enc->encode(page.picture(), 0, false, au));
        EXPECT_TRUE(au.key);  // a new encoder starts with a key frame
        auto types = nal_types(au);
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(types[0], 7);  // SPS, PPS ahead of the IDR slice
        EXPECT_EQ(types[1], 8);
        EXPECT_EQ(types[2], 5);
        // SPS: profile_idc 66 with constraint_set1 (constrained baseline).
        ASSERT_GE(au.data.size(), 7u);
        EXPECT_EQ(au.data[5], 66);
        EXPECT_TRUE(au.data[6] & 0x40);
        PageDecoder dec;
        ASSERT_TRUE(dec.decode(au, page.w, page.h));
        EXPECT_GT(psnr(dec.shown.y, page.y), 30.0);
        EXPECT_GT(au.qp, 0);
        // The next picture, a line of it changed, is a delta frame that decodes too (a whole new
        // page would be a key frame of the screen-content tools' own).
        Page next = page;
        for (uint32_t x = 0; x < page.w; ++x) next.y[size_t(100) * page.w + x] = uint8_t(x);
        ASSERT_TRUE(enc->encode(next.picture(), 33000, false, au));
        EXPECT_FALSE(au.key);
        ASSERT_TRUE(dec.decode(au, page.w, page.h));
        EXPECT_GT(psnr(dec.shown.y, next.y), 30.0);
    }
}

TEST(OpenH264Encoder, PlanarChromaCodesAsTheSameNv12PictureAndOtherEncodersGetItInterleaved) {
    // A page with chroma that differs between U and V and along each row.
    Page page(320, 240, 3);
    std::vector<uint8_t> u(size_t(page.w / 2) * (page.h / 2)), v(u.size());
    for (uint32_t r = 0; r < page.h / 2; ++r)
        for (uint32_t i = 0; i < page.w / 2; ++i) {
            u[size_t(r) * (page.w / 2) + i] = uint8_t(64 + (i + r) % 128);
            v[size_t(r) * (page.w / 2) + i] = uint8_t(200 - (i * 3 + r) % 128);
            page.uv[size_t(r) * page.w + 2 * i] = u[size_t(r) * (page.w / 2) + i];
            page.uv[size_t(r) * page.w + 2 * i + 1] = v[size_t(r) * (page.w / 2) + i];
        }
    const I420Picture planar{page.y.data(), page.w, u.data(), v.data(), page.w / 2, page.w, page.h};
    AccessUnit from_nv12, from_planar;
    ASSERT_TRUE(software(page.w, page.h, 1000000)->encode(page.picture(), 0, false, from_nv12));
    ASSERT_TRUE(software(page.w, page.h, 1000000)->encode_planar(planar, 0, false, from_planar));
    EXPECT_EQ(from_planar.data, from_nv12.data);

    // An encoder that reads NV12 only gets the planes interleaved, row by row.
    struct Nv12Only : VideoEncoder {
        bool configure(const EncoderConfig&) override { return true; }
        bool encode(const Nv12Picture& p, int64_t, bool, AccessUnit&) override {
            for (uint32_t r = 0; r < p.height / 2; ++r)
                uv.insert(uv.end(), p.uv + r * p.uv_stride, p.uv + r * p.uv_stride + p.width);
            y = p.y;
            return true;
        }
        void set_rate(uint32_t, double) override {}
        const char* name() const override { return "nv12"; }
        std::vector<uint8_t> uv;
        const uint8_t* y = nullptr;
    } nv12;
    AccessUnit au;
    ASSERT_TRUE(nv12.encode_planar(planar, 0, false, au));
    EXPECT_EQ(nv12.y, page.y.data());
    EXPECT_EQ(nv12.uv, page.uv);
}

TEST(OpenH264Encoder, KeyFramesOnlyWhenAskedAlsoAcrossRateChanges) {
    Page a(320, 240, 1);
    Page b = a.edited(16), c = a.edited(120);
    auto enc = software(a.w, a.h, 1000000);
    AccessUnit au;
    PageDecoder dec;
    ASSERT_TRUE(enc->encode(a.picture(), 0, false, au));
    ASSERT_TRUE(dec.decode(au, a.w, a.h));
    struct Step {
        const Page* page;
        bool force;
        uint32_t rate;  // set before coding, 0 for none
        bool key;
    } steps[] = {
        {&b, false, 0, false},       {&c, false, 0, false},       {&a, true, 0, true},
        {&b, false, 1500000, false}, {&c, false, 3000000, false}, {&a, true, 0, true},
    };
    int64_t ts = 0;
    for (const auto& s : steps) {
        if (s.rate) enc->set_rate(s.rate, 15);
        ASSERT_TRUE(enc->encode(s.page->picture(), ts += 33000, s.force, au));
        EXPECT_EQ(au.key, s.key);
        ASSERT_TRUE(dec.decode(au, a.w, a.h));  // every unit decodes in order
        EXPECT_GT(psnr(dec.shown.y, s.page->y), 25.0);
    }
}

TEST(OpenH264Encoder, TheQuantiserCapDecidesHowSharpAPageTurnComesOut) {
    // A new page at a rate far below its cost: the rate control would code it coarser than the
    // fine cap allows, so it is held at the cap, which the reported QP (read from the slice
    // headers) shows.
    Page a(640, 360, 1), b(640, 360, 2);
    double sharpness[2];
    const int caps[2] = {40, 24};
    for (int i = 0; i < 2; ++i) {
        auto enc = make_openh264_encoder();
        ASSERT_TRUE(enc->configure({a.w, a.h, 1000000, 30, caps[i]}));
        AccessUnit au;
        PageDecoder dec;
        ASSERT_TRUE(enc->encode(a.picture(), 0, false, au));
        ASSERT_TRUE(dec.decode(au, a.w, a.h));
        ASSERT_TRUE(enc->encode(b.picture(), 100000, false, au));
        ASSERT_TRUE(dec.decode(au, b.w, b.h));
        EXPECT_LE(au.qp, caps[i]) << "cap " << caps[i];
        if (i == 1) {
            EXPECT_GE(au.qp, caps[i] - 2);  // held at the cap, finer than the rate wants
        }
        sharpness[i] = psnr(dec.shown.y, b.y);
    }
    EXPECT_GT(sharpness[1], sharpness[0] + 3.0);
}

TEST(OpenH264Encoder, SkipsPicturesOnlyOnNarrowLinks) {
    // Ten new pages in a row, far beyond a narrow link's budget: below 1 Mbit/s the rate control
    // skips some to hold the link, above it none, also after a rate change either way.
    auto skipped = [](uint32_t start_bps, uint32_t then_bps) {
        auto enc = make_openh264_encoder();
        EXPECT_TRUE(enc->configure({640, 360, start_bps, 30, 51}));
        if (then_bps) enc->set_rate(then_bps, 30);
        int n = 0;
        AccessUnit au;
        for (unsigned i = 0; i < 10; ++i) {
            Page p(640, 360, 10 + i);
            n += !enc->encode(p.picture(), int64_t(i) * 33000, false, au);
        }
        return n;
    };
    EXPECT_GT(skipped(300000, 0), 0);
    EXPECT_EQ(skipped(3000000, 0), 0);
    EXPECT_GT(skipped(3000000, 300000), 0);
    EXPECT_EQ(skipped(300000, 3000000), 0);
}

TEST(OpenH264Encoder, OwnQuantiserPerPictureWithoutKeyFramesAndRefinesTheSamePicture) {
    // A page coded coarse, then the same page again at finer quantisers: each pass is a delta
    // frame at the quantiser asked for and the decoded picture comes closer to the page (the
    // encoder codes the difference to what it coded before, not only to the last input).
    Page page(640, 360, 3);
    auto enc = make_openh264_encoder();
    ASSERT_TRUE(enc->configure({page.w, page.h, 1000000, 30, 0, 46}));
    AccessUnit au;
    PageDecoder dec;
    ASSERT_TRUE(enc->encode(page.picture(), 0, false, au));
    ASSERT_TRUE(dec.decode(au, page.w, page.h));
    EXPECT_TRUE(au.key);
    EXPECT_EQ(au.qp, 46);
    double error = psnr(dec.shown.y, page.y);
    int64_t ts = 0;
    // A step of less than 6 (the quantiser's step size halves every 6) leaves the blocks as they
    // were: what is left to code falls below the finer quantiser's threshold.
    ASSERT_TRUE(enc->set_picture_qp(43));
    ASSERT_TRUE(enc->encode(page.picture(), ts += 33000, false, au));
    ASSERT_TRUE(dec.decode(au, page.w, page.h));
    EXPECT_LT(psnr(dec.shown.y, page.y), error + 0.3);
    for (int qp : {37, 31, 25}) {
        ASSERT_TRUE(enc->set_picture_qp(qp));
        ASSERT_TRUE(enc->encode(page.picture(), ts += 33000, false, au));
        ASSERT_TRUE(dec.decode(au, page.w, page.h));
        EXPECT_FALSE(au.key) << qp;
        EXPECT_EQ(au.qp, qp);
        const double now = psnr(dec.shown.y, page.y);
        EXPECT_GT(now, error + 1.0) << qp;
        error = now;
    }
    // Coded again without a refinement: unchanged blocks only.
    const size_t refined = au.data.size();
    ASSERT_TRUE(enc->encode(page.picture(), ts += 33000, false, au));
    ASSERT_TRUE(dec.decode(au, page.w, page.h));
    EXPECT_FALSE(au.key);
    EXPECT_LT(au.data.size() * 20, refined);
    // An edit at a coarser quantiser is a delta frame too (a new page is a key frame: the
    // encoder's screen-content mode takes it for a scene change).
    Page next = page.edited(16);
    ASSERT_TRUE(enc->set_picture_qp(44));
    ASSERT_TRUE(enc->encode(next.picture(), ts += 33000, false, au));
    ASSERT_TRUE(dec.decode(au, page.w, page.h));
    EXPECT_FALSE(au.key);
    EXPECT_EQ(au.qp, 44);
    // The engine's rate control has no such mode.
    EXPECT_FALSE(software(page.w, page.h, 1000000)->set_picture_qp(30));
}

TEST(EncoderSettings, CoarserCapsForNarrowerLinks) {
    struct Case {
        uint32_t bps;
        int qp;
    } cases[] = {{8000000, 30}, {2000000, 30}, {1999999, 34}, {1000000, 34}, {999999, 51}, {100000, 51}};
    for (const auto& c : cases) EXPECT_EQ(max_qp_for(c.bps), c.qp) << c.bps;
}
