// Frames as every Linux backend gets them: 32-bit BGRX pictures, fitted and converted into the
// frame size and format a stream asks for (NV12 for the encoder, BGRA for previews).
#ifndef QUORVIX_LINUX_FRAMES_H
#define QUORVIX_LINUX_FRAMES_H

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvix::linuxdesk {

// A 32-bit pixel view: bytes B, G, R, X per pixel (little-endian 0xXXRRGGBB words).
struct BgrxView {
    uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

// The largest rectangle of the source's aspect that fits tw x th, centred, in even pixels.
struct FitRect {
    int x, y, w, h;
};
FitRect fitInside(int sw, int sh, int tw, int th);

// Copies view pixels into an owned image with opaque alpha.
platform::Image toImage(const BgrxView& v);

// Scales `src` into a target of tw x th, keeping its aspect ratio (black bars where it differs);
// writes NV12 (video range) planes or BGRA into `out`. Returns false for empty sizes.
struct Converted {
    int width = 0;
    int height = 0;
    bool nv12 = false;
    size_t stride0 = 0, stride1 = 0;
    size_t offset1 = 0;  // start of the chroma plane in the buffer
};
bool convertFrame(const BgrxView& src, int tw, int th, bool nv12, std::vector<uint8_t>& scratch,
                  std::vector<uint8_t>& out, Converted& info);

}  // namespace quorvix::linuxdesk

#endif
