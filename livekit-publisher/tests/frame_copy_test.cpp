#include <gtest/gtest.h>

#include <numeric>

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
