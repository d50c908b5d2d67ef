/*
 * Turns a captured 32-bit picture into an owned image or into a frame of exactly the requested
 * size and format. convertFrame asks fitInside for the placement, scales into the caller's scratch
 * buffer when the sizes differ, then writes NV12 or BGRA into the caller's output buffer. Nothing
 * is kept here between calls, so a caller that reuses both vectors avoids new allocations while
 * the size stays the same.
 */
#include "frames.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvix::linuxdesk {

platform::Image toImage(const BgrxView& v) {
    platform::Image img;
    img.width = size_t(v.width);
    img.height = size_t(v.height);
    img.stride = size_t(v.width) * 4;
    img.format = platform::PixelFormat::BGRA8888;
    img.pixels.resize(img.stride * img.height);
    // The view's stride may exceed its row of pixels while the image is packed, so rows are copied
    // one by one.
    for (int y = 0; y < v.height; ++y) {
        const uint8_t* s = v.data + size_t(y) * v.stride;
        uint8_t* d = img.pixels.data() + size_t(y) * img.stride;
        std::memcpy(d, s, img.stride);
        for (int x = 0; x < v.width; ++x) d[x * 4 + 3] = 255;
    }
    return img;
}

FitRect fitInside(int sw, int sh, int tw, int th) {
    if (sw <= 0 || sh <= 0) return {0, 0, tw, th};
    // Same aspect (up to rounding of one pixel): fill the whole target.
    double sx = double(tw) / sw, sy = double(th) / sh;
    // 1366x768 into 1920x1080 scales to a height of 1079.47, within one pixel, so no bar appears.
    if (std::abs(sw * sy - tw) <= 1.0 || std::abs(sh * sx - th) <= 1.0) return {0, 0, tw, th};
    int w = tw, h = th;
    // The tighter axis fills the target: 1024x768 into 1920x1080 gives 1440x1080 at x = 240. The
    // scaled side and the offsets are even because NV12 shares one chroma pair among 2x2 pixels.
    if (sx < sy) h = std::max(2, int(sh * sx) & ~1);
    else w = std::max(2, int(sw * sy) & ~1);
    return {((tw - w) / 2) & ~1, ((th - h) / 2) & ~1, w, h};
}

bool convertFrame(const BgrxView& src, int tw, int th, bool nv12, std::vector<uint8_t>& scratch,
                  std::vector<uint8_t>& out, Converted& info) {
    if (tw <= 0 || th <= 0 || src.width <= 0 || src.height <= 0) return false;
    const uint8_t* argb = src.data;
    int argbStride = src.stride;
    if (src.width != tw || src.height != th) {
        FitRect r = fitInside(src.width, src.height, tw, th);
        scratch.resize(size_t(tw) * 4 * th);
        // Scratch may still hold an earlier frame, so the bars are painted whenever the picture
        // leaves part of the target uncovered.
        if (r.w != tw || r.h != th) libyuv::ARGBRect(scratch.data(), tw * 4, 0, 0, tw, th, 0xff000000u);
        libyuv::ARGBScale(src.data, src.stride, src.width, src.height,
                          scratch.data() + size_t(r.y) * tw * 4 + size_t(r.x) * 4, tw * 4, r.w, r.h,
                          libyuv::kFilterBilinear);
        argb = scratch.data();
        argbStride = tw * 4;
    }
    info.width = tw;
    info.height = th;
    info.nv12 = nv12;
    if (nv12) {
        // Rounded up so that an odd last column or row still gets chroma: 5 pixels across need 3
        // pairs, 6 bytes.
        int cw = (tw + 1) / 2, ch = (th + 1) / 2;
        info.stride0 = size_t(tw);
        info.stride1 = size_t(cw) * 2;
        info.offset1 = info.stride0 * th;
        out.resize(info.offset1 + info.stride1 * ch);
        libyuv::ARGBToNV12(argb, argbStride, out.data(), int(info.stride0), out.data() + info.offset1,
                           int(info.stride1), tw, th);
    } else {
        info.stride0 = size_t(tw) * 4;
        info.stride1 = 0;
        info.offset1 = 0;
        out.resize(info.stride0 * th);
        libyuv::ARGBCopy(argb, argbStride, out.data(), int(info.stride0), tw, th);
        // Depth-24 pixels carry undefined padding where alpha goes.
        for (size_t i = 3; i < out.size(); i += 4) out[i] = 255;
    }
    return true;
}

}  // namespace quorvix::linuxdesk
