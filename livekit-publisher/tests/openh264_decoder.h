// Test helper: OpenH264's decoder reading our H.264 back into tight NV12 pictures.
#pragma once

#include <wels/codec_api.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace lkpub::testing {

// A picture in tight NV12 rows: what the decoder shows, or a seeded test pattern.
struct Nv12 {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> y, uv;  // tight rows
    Nv12() = default;
    // A pattern that differs per seed, with every byte value a decoder could mangle (low values
    // that need emulation prevention among them).
    Nv12(uint32_t w_, uint32_t h_, unsigned seed) : w(w_), h(h_), y(size_t(w_) * h_), uv(size_t(w_) * (h_ / 2)) {
        for (size_t i = 0; i < y.size(); ++i) y[i] = uint8_t((i * 7 + seed * 31 + (i / w) * 3) % 256);
        for (size_t i = 0; i < uv.size(); ++i) uv[i] = uint8_t((i * 5 + seed * 17) % 256);
        for (size_t i = 0; i < y.size(); i += 97) y[i] = 0;
    }
    bool operator==(const Nv12& o) const { return w == o.w && h == o.h && y == o.y && uv == o.uv; }
};

// OpenH264's decoder; each access unit in, the picture out.
class Decoder {
public:
    Decoder() {
        WelsCreateDecoder(&dec_);
        int trace = WELS_LOG_QUIET;
        dec_->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace);
        SDecodingParam p;
        std::memset(&p, 0, sizeof p);
        p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
        dec_->Initialize(&p);
    }
    ~Decoder() {
        dec_->Uninitialize();
        WelsDestroyDecoder(dec_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    // False when the unit does not decode to a picture.
    bool decode(const std::vector<uint8_t>& au, Nv12& out) {
        unsigned char* planes[3] = {};
        SBufferInfo info;
        std::memset(&info, 0, sizeof info);
        if (dec_->DecodeFrameNoDelay(au.data(), int(au.size()), planes, &info) != dsErrorFree) return false;
        if (info.iBufferStatus != 1) return false;
        const auto& b = info.UsrData.sSystemBuffer;
        out.w = uint32_t(b.iWidth);
        out.h = uint32_t(b.iHeight);
        out.y.resize(size_t(out.w) * out.h);
        out.uv.resize(size_t(out.w) * (out.h / 2));
        for (uint32_t r = 0; r < out.h; ++r)
            std::memcpy(&out.y[size_t(r) * out.w], planes[0] + size_t(r) * b.iStride[0], out.w);
        for (uint32_t r = 0; r < out.h / 2; ++r)
            for (uint32_t c = 0; c < out.w / 2; ++c) {
                out.uv[size_t(r) * out.w + 2 * c] = planes[1][size_t(r) * b.iStride[1] + c];
                out.uv[size_t(r) * out.w + 2 * c + 1] = planes[2][size_t(r) * b.iStride[1] + c];
            }
        return true;
    }

private:
    ISVCDecoder* dec_ = nullptr;
};

}  // namespace lkpub::testing
