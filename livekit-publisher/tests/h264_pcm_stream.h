// Test helpers: slices that hold a picture uncompressed (I_PCM macroblocks), so a stream made of
// our parameter sets and such slices decodes to exactly the picture in any decoder
// (openh264_decoder.h reads it back).
#pragma once

#include <algorithm>
#include <vector>

#include "h264_headers.h"
#include "openh264_decoder.h"

namespace lkpub::testing {

struct SliceFields {
    bool idr = true;
    uint32_t frame_num = 0;
    uint32_t idr_pic_id = 0;
    int qp_delta = 0;
    unsigned disable_deblocking = 0;
};

// The slice header as a driver writes it for the stream shape of h264_headers.h.
inline void slice_header(h264::BitWriter& w, const h264::StreamParams& p, const SliceFields& f) {
    w.ue(0);              // first_mb_in_slice
    w.ue(f.idr ? 2 : 0);  // slice_type I or P
    w.ue(0);              // pic_parameter_set_id
    w.u(p.log2_max_frame_num, f.frame_num);
    if (f.idr) w.ue(f.idr_pic_id);
    if (!f.idr) {
        w.u(1, 0);  // num_ref_idx_active_override_flag
        w.u(1, 0);  // ref_pic_list_modification_flag_l0
    }
    if (f.idr) {
        w.u(1, 0);  // no_output_of_prior_pics_flag
        w.u(1, 0);  // long_term_reference_flag
    } else {
        w.u(1, 0);  // adaptive_ref_pic_marking_mode_flag
    }
    w.se(f.qp_delta);
    if (p.deblocking_control) {
        w.ue(f.disable_deblocking);
        if (f.disable_deblocking != 1) {
            w.se(0);
            w.se(0);
        }
    }
}

// One slice NAL of I_PCM macroblocks from a picture of the coded size (whole macroblocks).
inline std::vector<uint8_t> pcm_slice(const h264::StreamParams& p, const SliceFields& f, const uint8_t* y,
                                      uint32_t y_stride, const uint8_t* uv, uint32_t uv_stride) {
    h264::BitWriter w;
    slice_header(w, p, f);
    for (uint32_t mb = 0; mb < p.mb_width * p.mb_height; ++mb) {
        const uint32_t mx = mb % p.mb_width * 16, my = mb / p.mb_width * 16;
        if (!f.idr) w.ue(0);    // mb_skip_run
        w.ue(f.idr ? 25 : 30);  // I_PCM
        while (!w.aligned()) w.u(1, 0);
        for (uint32_t r = 0; r < 16; ++r)
            for (uint32_t c = 0; c < 16; ++c) w.u(8, y[size_t(my + r) * y_stride + mx + c]);
        for (unsigned plane = 0; plane < 2; ++plane)
            for (uint32_t r = 0; r < 8; ++r)
                for (uint32_t c = 0; c < 8; ++c) w.u(8, uv[size_t(my / 2 + r) * uv_stride + mx + 2 * c + plane]);
    }
    w.trailing();
    std::vector<uint8_t> out;
    h264::append_nal(out, f.idr ? 3 : 2, f.idr ? 5 : 1, w.bytes());
    return out;
}

// The picture padded to whole macroblocks (last column and row repeated).
inline Nv12 padded(const Nv12& pic, const h264::StreamParams& p) {
    Nv12 out;
    out.w = p.mb_width * 16;
    out.h = p.mb_height * 16;
    out.y.resize(size_t(out.w) * out.h);
    out.uv.resize(size_t(out.w) * (out.h / 2));
    for (uint32_t r = 0; r < out.h; ++r)
        for (uint32_t c = 0; c < out.w; ++c)
            out.y[size_t(r) * out.w + c] = pic.y[size_t(std::min(r, pic.h - 1)) * pic.w + std::min(c, pic.w - 1)];
    for (uint32_t r = 0; r < out.h / 2; ++r)
        for (uint32_t c = 0; c < out.w; ++c) {
            const uint32_t sc = std::min(c / 2, pic.w / 2 - 1) * 2 + c % 2;
            out.uv[size_t(r) * out.w + c] = pic.uv[size_t(std::min(r, pic.h / 2 - 1)) * pic.w + sc];
        }
    return out;
}

}  // namespace lkpub::testing
