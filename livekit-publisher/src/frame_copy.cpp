#include "frame_copy.h"

#include <algorithm>
#include <cstring>

namespace lkpub {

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
    for (uint32_t r = 0; r < height; ++r) std::memcpy(dst.data() + size_t(r) * dy, y + size_t(r) * y_stride, width);
    const uint32_t row = std::min({even_up(width), duv, uv_stride});
    uint8_t* duvp = dst.data() + y_size;
    for (uint32_t r = 0; r < rows; ++r) {
        std::memcpy(duvp + size_t(r) * duv, uv + size_t(r) * uv_stride, row);
        if (row < duv) std::memset(duvp + size_t(r) * duv + row, 0, duv - row);
    }
    return {{dst.data(), dy, uint32_t(y_size)}, {duvp, duv, uint32_t(uv_size)}};
}

std::optional<Nv12View> direct_view(const uint8_t* y, uint32_t y_stride, const uint8_t* uv, uint32_t uv_stride,
                                    uint32_t height) {
    uint64_t ys = uint64_t(y_stride) * height, uvs = uint64_t(uv_stride) * chroma_rows(height);
    if (ys > UINT32_MAX || uvs > UINT32_MAX) return std::nullopt;
    return Nv12View{{y, y_stride, uint32_t(ys)}, {uv, uv_stride, uint32_t(uvs)}};
}

}  // namespace lkpub
