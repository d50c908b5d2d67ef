/*
 * Prepares NV12 pictures in three forms: a view of the caller's own planes, a tight NV12 copy, and
 * a planar I420 picture updated row by row. ordinary_strides helps a caller choose between the
 * first two. No state is kept here: results live in the buffer or frame passed in, and a view owns
 * nothing, so the memory behind it must stay alive and unmoved while the view is used.
 */
#include "frame_copy.h"

#include <algorithm>
#include <cstring>

namespace lkpub {

// Chroma is read in whole U/V pairs, so an odd width needs one byte more than luma: width 5 asks
// for y_stride >= 5 and uv_stride >= 6.
bool ordinary_strides(uint32_t width, uint32_t y_stride, uint32_t uv_stride) {
    return y_stride >= width && uv_stride >= even_up(width);
}

Nv12View copy_nv12(const uint8_t* y, uint32_t y_stride, const uint8_t* uv, uint32_t uv_stride, uint32_t width,
                   uint32_t height, std::vector<uint8_t>& dst) {
    const uint32_t dy = width, duv = even_up(width), rows = chroma_rows(height);
    const size_t y_size = size_t(dy) * height, uv_size = size_t(duv) * rows;
    // A buffer of the right size is reused as it is (a held picture's, every frame): every byte
    // is written below, and those the rules do not copy are zero.
    dst.resize(y_size + uv_size);
    // Luma is not clamped to its stride as chroma is, so the source must hold (height - 1) *
    // y_stride + width bytes.
    for (uint32_t r = 0; r < height; ++r) std::memcpy(dst.data() + size_t(r) * dy, y + size_t(r) * y_stride, width);
    // Stopping at uv_stride keeps a row from running into the next: width 6 with uv_stride 4
    // copies 4 bytes and zeroes 2, which a reused dst would otherwise keep from the previous
    // picture.
    const uint32_t row = std::min({even_up(width), duv, uv_stride});
    uint8_t* duvp = dst.data() + y_size;
    for (uint32_t r = 0; r < rows; ++r) {
        std::memcpy(duvp + size_t(r) * duv, uv + size_t(r) * uv_stride, row);
        if (row < duv) std::memset(duvp + size_t(r) * duv + row, 0, duv - row);
    }
    return {{dst.data(), dy, uint32_t(y_size)}, {duvp, duv, uint32_t(uv_size)}};
}

namespace {

// Blocks of 16 pairs, so that compilers vectorise the loops at their usual optimisation level.
constexpr size_t kBlock = 16;

void split_pairs(const uint8_t* __restrict src, uint8_t* __restrict u, uint8_t* __restrict v, size_t pairs) {
    size_t i = 0;
    for (; i + kBlock <= pairs; i += kBlock)
        for (size_t k = 0; k < kBlock; ++k) {
            u[i + k] = src[2 * (i + k)];
            v[i + k] = src[2 * (i + k) + 1];
        }
    for (; i < pairs; ++i) {
        u[i] = src[2 * i];
        v[i] = src[2 * i + 1];
    }
}

bool same_pairs(const uint8_t* __restrict src, const uint8_t* __restrict u, const uint8_t* __restrict v, size_t pairs) {
    size_t i = 0;
    for (; i + kBlock <= pairs; i += kBlock) {
        // Differences are gathered over the block and tested once, as an exit inside the inner
        // loop would hinder vectorising.
        unsigned d = 0;
        for (size_t k = 0; k < kBlock; ++k)
            d |= unsigned(u[i + k] ^ src[2 * (i + k)]) | unsigned(v[i + k] ^ src[2 * (i + k) + 1]);
        if (d) return false;
    }
    for (; i < pairs; ++i)
        if (u[i] != src[2 * i] || v[i] != src[2 * i + 1]) return false;
    return true;
}

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// One chroma row: `bytes` interleaved bytes of the source (the rest of the row reads as 0) into
// `cw` planar pairs, written only when they differ; true when they did.
bool keep_chroma_row(const uint8_t* src, uint32_t bytes, uint8_t* u, uint8_t* v, uint32_t cw, bool known_new) {
    const uint32_t pairs = bytes / 2;
    const uint8_t half = bytes & 1u ? src[bytes - 1] : 0;  // a lone U byte at the end
    // pairs == cw must be tested first, since u[pairs] is then past the row. With cw 4 and bytes
    // 5, pairs is 2: u[2] must equal src[4], and v[2], u[3] and v[3] must be 0.
    if (!known_new && same_pairs(src, u, v, pairs) &&
        (pairs == cw || (u[pairs] == half && v[pairs] == 0 && all_zero(u + pairs + 1, cw - pairs - 1) &&
                         all_zero(v + pairs + 1, cw - pairs - 1))))
        return false;
    split_pairs(src, u, v, pairs);
    if (pairs < cw) {
        std::memset(u + pairs, 0, cw - pairs);
        std::memset(v + pairs, 0, cw - pairs);
        u[pairs] = half;
    }
    return true;
}

}  // namespace

KeptChange keep_i420(const uint8_t* y, uint32_t y_stride, const uint8_t* uv, uint32_t uv_stride, uint32_t width,
                     uint32_t height, I420Frame& frame) {
    // Without this flag a newly zero-filled frame could match a picture of zeros and be reported
    // as unchanged.
    const bool known_new = frame.data.empty() || frame.width != width || frame.height != height;
    if (known_new) frame.resize(width, height);
    KeptChange change;
    // Taken after resize, which may move the data.
    uint8_t* fy = frame.data.data();
    for (uint32_t r = 0; r < height; ++r) {
        const uint8_t* src = y + size_t(r) * y_stride;
        uint8_t* dst = fy + size_t(r) * width;
        if (!known_new && std::memcmp(src, dst, width) == 0) continue;
        std::memcpy(dst, src, width);
        ++change.luma_rows;
    }
    const uint32_t cw = width / 2, bytes = std::min(width, uv_stride);
    // The |= still calls keep_chroma_row after an earlier row has changed, so no row is skipped.
    for (uint32_t r = 0; r < height / 2; ++r)
        change.chroma |= keep_chroma_row(uv + size_t(r) * uv_stride, bytes, frame.u() + size_t(r) * cw,
                                         frame.v() + size_t(r) * cw, cw, known_new);
    return change;
}

std::optional<Nv12View> direct_view(const uint8_t* y, uint32_t y_stride, const uint8_t* uv, uint32_t uv_stride,
                                    uint32_t height) {
    // Multiplied in 64 bits because 65536 * 65536 would wrap to 0 in 32 and pass the check.
    uint64_t ys = uint64_t(y_stride) * height, uvs = uint64_t(uv_stride) * chroma_rows(height);
    if (ys > UINT32_MAX || uvs > UINT32_MAX) return std::nullopt;
    return Nv12View{{y, y_stride, uint32_t(ys)}, {uv, uv_stride, uint32_t(uvs)}};
}

}  // namespace lkpub
