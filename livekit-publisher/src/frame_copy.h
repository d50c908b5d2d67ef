// How an NV12 frame reaches the engine with exactly one copy. The engine copies planes given
// as (pointer, stride, stride x rows) into its own buffer, so ordinary frames go straight to it;
// a frame whose stride is shorter than a row the encoder reads is first copied by rows into a
// buffer with tight strides.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace lkpub {

struct Plane {
    const uint8_t* data;
    uint32_t stride;
    uint32_t size;  // stride x rows, as the engine expects
};
struct Nv12View {
    Plane y, uv;
};

inline uint32_t even_up(uint32_t w) { return w + (w & 1u); }
inline uint32_t chroma_rows(uint32_t h) { return h - h / 2; }

// True when the planes can be handed to the engine as they are.
bool ordinary_strides(uint32_t width, uint32_t y_stride, uint32_t uv_stride);

// Copies by the row rules into `dst` (strides: width and width rounded up to even): `width`
// luma bytes per row; min(even width, dst uv stride, uv_stride) chroma bytes per chroma row.
// Returns the view of `dst`.
Nv12View copy_nv12(const uint8_t* y, uint32_t y_stride, const uint8_t* uv, uint32_t uv_stride, uint32_t width,
                   uint32_t height, std::vector<uint8_t>& dst);

// A picture kept as tight planar 4:2:0 (I420) of even size: what our own encoder reads.
struct I420Frame {
    std::vector<uint8_t> data;
    uint32_t width = 0, height = 0;
    bool empty() const { return data.empty(); }
    void clear() { *this = {}; }
    void resize(uint32_t w, uint32_t h) {
        width = w;
        height = h;
        data.resize(size_t(w) * h + 2 * (size_t(w / 2) * (h / 2)));
    }
    const uint8_t* y() const { return data.data(); }
    const uint8_t* u() const { return data.data() + size_t(width) * height; }
    const uint8_t* v() const { return u() + size_t(width / 2) * (height / 2); }
    uint8_t* u() { return data.data() + size_t(width) * height; }
    uint8_t* v() { return u() + size_t(width / 2) * (height / 2); }
};

// What a new picture changed in the kept one: how many luma rows, and whether any chroma row.
struct KeptChange {
    uint32_t luma_rows = 0;
    bool chroma = false;
    bool any() const { return luma_rows > 0 || chroma; }
};

// Takes an NV12 picture of even `width` and `height` into `frame` as I420 in one pass that
// compares and copies: only the rows that differ from what `frame` holds are written (an empty
// frame, or one of another size, is filled whole and counts as all changed). Chroma rows take
// min(width, uv_stride) bytes of the source, as copy_nv12 does, the rest reads as 0.
KeptChange keep_i420(const uint8_t* y, uint32_t y_stride, const uint8_t* uv, uint32_t uv_stride, uint32_t width,
                     uint32_t height, I420Frame& frame);

// The planes as given, or nothing when their sizes do not fit the engine's 32-bit fields.
std::optional<Nv12View> direct_view(const uint8_t* y, uint32_t y_stride, const uint8_t* uv, uint32_t uv_stride,
                                    uint32_t height);

}  // namespace lkpub
