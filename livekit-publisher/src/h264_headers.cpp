#include "h264_headers.h"

#include <algorithm>
#include <cmath>

namespace lkpub::h264 {

void BitWriter::u(unsigned bits, uint32_t value) {
    for (unsigned i = bits; i-- > 0;) {
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if ((value >> i) & 1u) bytes_.back() |= uint8_t(0x80u >> (bits_ % 8));
        ++bits_;
    }
}

void BitWriter::ue(uint32_t value) {
    const uint64_t v = uint64_t(value) + 1;
    unsigned len = 0;
    while ((v >> (len + 1)) != 0) ++len;
    u(len, 0);
    // len + 1 bits of v, written in two steps since u() takes at most 32.
    u(1, 1);
    u(len, uint32_t(v & ((uint64_t(1) << len) - 1)));
}

void BitWriter::se(int32_t value) { ue(value > 0 ? uint32_t(2 * int64_t(value) - 1) : uint32_t(-2 * int64_t(value))); }

void BitWriter::trailing() {
    u(1, 1);
    while (!aligned()) u(1, 0);
}

void append_nal(std::vector<uint8_t>& out, unsigned ref_idc, unsigned type, const std::vector<uint8_t>& rbsp) {
    out.insert(out.end(), {0, 0, 0, 1, uint8_t((ref_idc & 3u) << 5 | (type & 31u))});
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // Two zeros followed by 0..3 would read as a start code (or an escape): break them up.
        if (zeros == 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

uint8_t level_for(uint32_t mb_width, uint32_t mb_height, double fps) {
    struct Level {
        uint8_t idc;
        uint32_t max_mbps, max_fs;
    };
    static constexpr Level levels[] = {
        {10, 1485, 99},     {11, 3000, 396},    {12, 6000, 396},     {13, 11880, 396},    {20, 11880, 396},
        {21, 19800, 792},   {22, 20250, 1620},  {30, 40500, 1620},   {31, 108000, 3600},  {32, 216000, 5120},
        {40, 245760, 8192}, {42, 522240, 8704}, {50, 589824, 22080}, {51, 983040, 36864}, {52, 2073600, 36864},
    };
    const uint64_t fs = uint64_t(mb_width) * mb_height;
    const double mbps = double(fs) * std::max(fps, 1.0);
    for (const Level& l : levels) {
        // A side may be at most sqrt(8 * MaxFS) macroblocks long.
        const auto side = uint32_t(std::sqrt(8.0 * l.max_fs));
        if (fs <= l.max_fs && mbps <= l.max_mbps && mb_width <= side && mb_height <= side) return l.idc;
    }
    return 52;
}

StreamParams stream_params(uint32_t width, uint32_t height, double fps) {
    StreamParams p;
    p.width = width;
    p.height = height;
    p.mb_width = (width + 15) / 16;
    p.mb_height = (height + 15) / 16;
    p.crop_right = (p.mb_width * 16 - width) / 2;
    p.crop_bottom = (p.mb_height * 16 - height) / 2;
    p.level_idc = level_for(p.mb_width, p.mb_height, fps);
    return p;
}

std::vector<uint8_t> sps(const StreamParams& p) {
    BitWriter w;
    w.u(8, 66);
    w.u(1, 1);  // constraint_set0_flag and constraint_set1_flag: constrained baseline
    w.u(1, 1);
    w.u(6, 0);
    w.u(8, p.level_idc);
    w.ue(0);  // seq_parameter_set_id
    w.ue(p.log2_max_frame_num - 4);
    w.ue(2);  // pic_order_cnt_type: output order is decoding order
    w.ue(p.max_num_ref_frames);
    w.u(1, 0);  // gaps_in_frame_num_value_allowed_flag
    w.ue(p.mb_width - 1);
    w.ue(p.mb_height - 1);
    w.u(1, 1);  // frame_mbs_only_flag
    w.u(1, 1);  // direct_8x8_inference_flag
    const bool crop = p.crop_right || p.crop_bottom;
    w.u(1, crop);
    if (crop) {
        w.ue(0);
        w.ue(p.crop_right);
        w.ue(0);
        w.ue(p.crop_bottom);
    }
    // VUI with only the bitstream restriction: no picture waits in a decoder's buffer for
    // reordering, so players that honour it show each picture at once.
    w.u(1, 1);
    w.u(1, 0);                   // aspect_ratio_info_present_flag
    w.u(1, 0);                   // overscan_info_present_flag
    w.u(1, 0);                   // video_signal_type_present_flag (video range, the default)
    w.u(1, 0);                   // chroma_loc_info_present_flag
    w.u(1, 0);                   // timing_info_present_flag
    w.u(1, 0);                   // nal_hrd_parameters_present_flag
    w.u(1, 0);                   // vcl_hrd_parameters_present_flag
    w.u(1, 0);                   // pic_struct_present_flag
    w.u(1, 1);                   // bitstream_restriction_flag
    w.u(1, 1);                   // motion_vectors_over_pic_boundaries_flag
    w.ue(0);                     // max_bytes_per_pic_denom
    w.ue(0);                     // max_bits_per_mb_denom
    w.ue(16);                    // log2_max_mv_length_horizontal
    w.ue(16);                    // log2_max_mv_length_vertical
    w.ue(0);                     // max_num_reorder_frames
    w.ue(p.max_num_ref_frames);  // max_dec_frame_buffering
    w.trailing();
    std::vector<uint8_t> out;
    append_nal(out, 3, 7, w.bytes());
    return out;
}

std::vector<uint8_t> pps(const StreamParams& p) {
    BitWriter w;
    w.ue(0);    // pic_parameter_set_id
    w.ue(0);    // seq_parameter_set_id
    w.u(1, 0);  // entropy_coding_mode_flag: CAVLC
    w.u(1, 0);  // bottom_field_pic_order_in_frame_present_flag
    w.ue(0);    // num_slice_groups_minus1
    w.ue(0);    // num_ref_idx_l0_default_active_minus1
    w.ue(0);    // num_ref_idx_l1_default_active_minus1
    w.u(1, 0);  // weighted_pred_flag
    w.u(2, 0);  // weighted_bipred_idc
    w.se(p.pic_init_qp - 26);
    w.se(0);  // pic_init_qs_minus26
    w.se(0);  // chroma_qp_index_offset
    w.u(1, p.deblocking_control);
    w.u(1, 0);  // constrained_intra_pred_flag
    w.u(1, 0);  // redundant_pic_cnt_present_flag
    w.trailing();
    std::vector<uint8_t> out;
    append_nal(out, 3, 8, w.bytes());
    return out;
}

std::vector<unsigned> nal_types(const uint8_t* data, size_t size) {
    std::vector<unsigned> types;
    for (size_t i = 0; i + 3 < size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            types.push_back(data[i + 3] & 31u);
            i += 3;
        }
    return types;
}

}  // namespace lkpub::h264
