#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "frame_copy.h"

using namespace lkpub;

TEST(FrameCopy, StridesThatGoStraightToTheEngine) {
    struct {
        uint32_t w, ys, uvs;
        bool direct;
    } cases[] = {
        {1920, 1920, 1920, true},  {1920, 2048, 2048, true},  {1, 1, 2, true},
        {3, 3, 4, true},           {3, 3, 3, false},  // odd width: chroma rows hold 4 bytes
        {1920, 1919, 1920, false}, {1920, 1920, 1918, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ordinary_strides(c.w, c.ys, c.uvs), c.direct) << c.w << " " << c.ys << " " << c.uvs;

    auto v = direct_view(reinterpret_cast<const uint8_t*>(16), 2048, reinterpret_cast<const uint8_t*>(32), 2048, 1081);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->y.size, 2048u * 1081);
    EXPECT_EQ(v->uv.size, 2048u * 541);  // ceil(1081 / 2) chroma rows
    EXPECT_FALSE(
        direct_view(reinterpret_cast<const uint8_t*>(16), 70000, reinterpret_cast<const uint8_t*>(32), 70000, 70000));
}

TEST(FrameCopy, RowRules) {
    struct Case {
        uint32_t w, h, ys, uvs;
    } cases[] = {
        {1, 1, 1, 2},  // one luma byte, one chroma row of 2 bytes
        {5, 3, 8, 4},  // odd size, chroma stride shorter than the rounded-up width
        {6, 1081 % 7, 9, 6},
        {4, 4, 3, 2},  // luma stride shorter than the width (rows overlap in the source)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " ys=" << c.ys << " uvs=" << c.uvs);
        const uint32_t rows = c.h - c.h / 2;
        std::vector<uint8_t> y(size_t(c.ys) * c.h + c.w), uv(size_t(c.uvs) * rows + 8);
        std::iota(y.begin(), y.end(), 1);
        std::iota(uv.begin(), uv.end(), 101);
        // A reused buffer of the size and one of another size, both full of an earlier picture.
        std::vector<uint8_t> dst(size_t(c.w) * c.h + size_t(c.w + (c.w & 1)) * rows, 0xEE);
        if (c.h % 2) dst.resize(3, 0xEE);
        Nv12View v = copy_nv12(y.data(), c.ys, uv.data(), c.uvs, c.w, c.h, dst);
        const uint32_t duv = c.w + (c.w & 1);
        EXPECT_EQ(v.y.stride, c.w);
        EXPECT_EQ(v.uv.stride, duv);
        EXPECT_EQ(v.y.size, c.w * c.h);
        EXPECT_EQ(v.uv.size, duv * rows);
        for (uint32_t r = 0; r < c.h; ++r)
            for (uint32_t x = 0; x < c.w; ++x) ASSERT_EQ(v.y.data[r * c.w + x], y[r * c.ys + x]);
        const uint32_t copied = std::min(duv, c.uvs);
        for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t x = 0; x < duv; ++x)
                ASSERT_EQ(v.uv.data[r * duv + x], x < copied ? uv[r * c.uvs + x] : 0) << r << "," << x;
    }
}

namespace {

// The picture keep_i420 should hold: luma as it is, each chroma row split into planes, bytes
// past min(width, uv_stride) read as 0.
std::vector<uint8_t> expected_i420(const std::vector<uint8_t>& y, uint32_t ys, const std::vector<uint8_t>& uv,
                                   uint32_t uvs, uint32_t w, uint32_t h) {
    std::vector<uint8_t> out(size_t(w) * h + size_t(w) * (h / 2) / 2 * 2);
    const uint32_t cw = w / 2, bytes = std::min(w, uvs);
    uint8_t* u = out.data() + size_t(w) * h;
    uint8_t* v = u + size_t(cw) * (h / 2);
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t x = 0; x < w; ++x) out[size_t(r) * w + x] = y[size_t(r) * ys + x];
    for (uint32_t r = 0; r < h / 2; ++r)
        for (uint32_t i = 0; i < cw; ++i) {
            u[size_t(r) * cw + i] = 2 * i < bytes ? uv[size_t(r) * uvs + 2 * i] : 0;
            v[size_t(r) * cw + i] = 2 * i + 1 < bytes ? uv[size_t(r) * uvs + 2 * i + 1] : 0;
        }
    return out;
}

}  // namespace

TEST(FrameCopy, KeepsTheLastPictureAsPlanarChromaAndTellsWhichRowsChanged) {
    struct Case {
        uint32_t w, h, ys, uvs;
    } sizes[] = {
        {2, 2, 2, 2},     // one chroma pair
        {34, 6, 40, 36},  // 17 pairs a row: a block of 16 and a lone pair; padded strides
        {64, 4, 64, 64},  // whole blocks only
        {40, 4, 40, 21},  // chroma stride shorter than the row, odd: a lone U byte, the rest 0
        {40, 4, 40, 16},  // shorter and even
        {1920, 8, 2048, 1920},
    };
    // Where the next picture differs from the one kept (luma or chroma row, byte), or nowhere.
    struct Edit {
        const char* what;
        bool chroma;
        int row, byte;  // negative: from the end
    } edits[] = {
        {"nothing", false, 0, 0},          {"first luma byte", false, 0, 0},
        {"last luma byte", false, -1, -1}, {"last byte of a middle luma row", false, 1, -1},
        {"first chroma byte", true, 0, 0}, {"last chroma byte read", true, -1, -1},
    };
    for (const auto& c : sizes) {
        for (const auto& e : edits) {
            SCOPED_TRACE(::testing::Message()
                         << c.w << "x" << c.h << " ys=" << c.ys << " uvs=" << c.uvs << ": " << e.what);
            std::vector<uint8_t> y(size_t(c.ys) * c.h), uv(size_t(c.uvs) * (c.h / 2));
            std::iota(y.begin(), y.end(), 7);
            std::iota(uv.begin(), uv.end(), 91);
            I420Frame kept;
            kept.resize(c.w + 2, c.h);  // another size: filled whole
            const KeptChange whole = keep_i420(y.data(), c.ys, uv.data(), c.uvs, c.w, c.h, kept);
            ASSERT_EQ(whole.luma_rows, c.h);
            ASSERT_TRUE(whole.chroma);
            ASSERT_EQ(kept.data, expected_i420(y, c.ys, uv, c.uvs, c.w, c.h));
            const bool edited = std::string(e.what) != "nothing";
            if (edited) {
                const uint32_t rows = e.chroma ? c.h / 2 : c.h;
                const uint32_t len = e.chroma ? std::min(c.w, c.uvs) : c.w;
                const uint32_t stride = e.chroma ? c.uvs : c.ys;
                const uint32_t r = e.row < 0 ? rows + e.row : e.row, b = e.byte < 0 ? len + e.byte : e.byte;
                (e.chroma ? uv : y)[size_t(r) * stride + b] ^= 0x5a;
            }
            // Bytes beyond what a row reads differ too: they must neither count nor be kept.
            for (uint32_t r = 0; r < c.h; ++r)
                for (uint32_t x = c.w; x < c.ys; ++x) y[size_t(r) * c.ys + x] ^= 0xff;
            const KeptChange change = keep_i420(y.data(), c.ys, uv.data(), c.uvs, c.w, c.h, kept);
            EXPECT_EQ(change.luma_rows, edited && !e.chroma ? 1u : 0u);
            EXPECT_EQ(change.chroma, edited && e.chroma);
            EXPECT_EQ(kept.data, expected_i420(y, c.ys, uv, c.uvs, c.w, c.h));
            EXPECT_EQ(kept.width, c.w);
            EXPECT_EQ(kept.height, c.h);
        }
    }
}
