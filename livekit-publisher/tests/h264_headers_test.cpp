/*
 * Checks the H.264 bit writer, NAL escaping, level choice and parameter sets, from single codes up
 * to a decoded stream. The first tests compare exact bits, bytes or levels with literal
 * expectations. The last one builds access units from the SPS, PPS and uncompressed slices, then
 * needs one decoder and one QP reader to follow them in stream order.
 */
#include "h264_headers.h"

#include <gtest/gtest.h>

#include <string>

#include "h264_pcm_stream.h"
#include "h264_qp.h"

using namespace lkpub;
using namespace lkpub::testing;

namespace {

// Reads exactly bit_length() bits, highest bit of each byte first, so unused bits of a partial
// last byte stay out.
std::string bit_string(const h264::BitWriter& w) {
    std::string s;
    for (size_t i = 0; i < w.bit_length(); ++i) s += (w.bytes()[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return s;
}

}  // namespace

// An unsigned code is value + 1 in binary after one fewer zeros than it has digits: 7 gives 1000,
// hence 0001000. Signed 1, -1, 2, -2 take the codes of unsigned 1, 2, 3, 4.
TEST(H264Bits, ExpGolombCodes) {
    struct Case {
        bool is_signed;
        int64_t value;
        std::string bits;
    } cases[] = {
        {false, 0, "1"},       {false, 1, "010"},
        {false, 2, "011"},     {false, 3, "00100"},
        {false, 7, "0001000"}, {false, 14, "0001111"},
        {true, 1, "010"},      {true, -1, "011"},
        {true, 2, "00100"},    {true, -2, "00101"},
        {true, 0, "1"},        {false, 0xfffffffe, std::string(31, '0') + "1" + std::string(31, '1')},
    };
    for (const auto& c : cases) {
        h264::BitWriter w;
        if (c.is_signed) w.se(int32_t(c.value));
        else w.ue(uint32_t(c.value));
        EXPECT_EQ(bit_string(w), c.bits) << c.value;
    }
    h264::BitWriter w;
    w.u(3, 5);
    w.u(16, 0xbeef);
    // 3 + 16 bits leave 19, so a one and four zeros fill the third byte.
    w.trailing();
    EXPECT_EQ(bit_string(w),
              "101"
              "1011111011101111"
              "10000");
    EXPECT_TRUE(w.aligned());
}

TEST(H264Bits, NalUnitsEscapeWhatWouldReadAsAStartCode) {
    std::vector<uint8_t> out;
    // The header byte is 3 << 5 | 7 = 0x67. A 3 goes in after two zeros when the next byte is 0 to
    // 3, and the zero count then restarts; the 4 needs none.
    h264::append_nal(out, 3, 7, {0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0x80});
    const std::vector<uint8_t> want = {0, 0, 0, 1, 0x67, 0, 0, 3, 0, 0, 3, 1, 0, 0, 3, 2, 0, 0, 3, 3, 0, 0, 4, 0x80};
    EXPECT_EQ(out, want);
}

TEST(H264Headers, LevelsFollowSizeAndRate) {
    struct Case {
        uint32_t w, h;
        double fps;
        uint8_t level;
    } cases[] = {
        {176, 144, 15, 10},   {640, 480, 30, 30},   {1280, 720, 30, 31},  {1280, 720, 60, 32},
        {1920, 1080, 30, 40}, {1920, 1080, 60, 42}, {2560, 1600, 30, 50}, {8192, 4320, 60, 52},
    };
    for (const auto& c : cases) {
        auto p = h264::stream_params(c.w, c.h, c.fps);
        EXPECT_EQ(p.level_idc, c.level) << c.w << "x" << c.h << "@" << c.fps;
    }
}

// Our SPS and PPS ahead of slices that hold the pictures uncompressed: the decoder must show
// exactly the pictures, at their size (cropping), through key frames and a delta frame between.
TEST(H264Headers, ParameterSetsDecodeToThePicturesAtTheirSize) {
    struct Case {
        uint32_t w, h;
    } cases[] = {{16, 16}, {64, 48}, {100, 36}, {1920, 1080}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        auto params = h264::stream_params(c.w, c.h, 30);
        params.pic_init_qp = 30;
        Decoder dec;
        SliceQpReader qp;
        // Only key frames carry parameter sets, so the delta frame relies on those already read.
        const SliceFields frames[] = {{true, 0, 0, 4, 0}, {false, 1, 0, -6, 0}, {true, 0, 1, 0, 1}};
        unsigned seed = 1;
        for (const auto& f : frames) {
            Nv12 pic(c.w, c.h, seed++);
            // 100x36 is coded as 112x48, yet the output must equal the unpadded picture.
            Nv12 coded = padded(pic, params);
            std::vector<uint8_t> au;
            if (f.idr) {
                au = h264::sps(params);
                auto p = h264::pps(params);
                au.insert(au.end(), p.begin(), p.end());
            }
            auto slice = pcm_slice(params, f, coded.y.data(), coded.w, coded.uv.data(), coded.w);
            au.insert(au.end(), slice.begin(), slice.end());
            Nv12 out;
            ASSERT_TRUE(dec.decode(au, out)) << "frame " << f.frame_num;
            EXPECT_TRUE(out == pic) << "frame " << f.frame_num << " decoded " << out.w << "x" << out.h;
            // Expected values are 34, 24 and 30.
            EXPECT_EQ(qp.read(au.data(), au.size()), 30 + f.qp_delta);
        }
    }
}
