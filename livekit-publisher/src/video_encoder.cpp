#include "video_encoder.h"

namespace lkpub {

int max_qp_for(uint32_t bitrate_bps) {
    if (bitrate_bps >= 2000000) return 30;
    if (bitrate_bps >= 1000000) return 34;
    return 51;  // the rate control's own choice: below 1 Mbit/s a cap would hold the link
}

bool VideoEncoder::encode_planar(const I420Picture& pic, int64_t timestamp_us, bool force_key, AccessUnit& out) {
    thread_local std::vector<uint8_t> uv;
    const uint32_t cw = pic.width / 2, rows = pic.height / 2;
    uv.resize(size_t(pic.width) * rows);
    for (uint32_t r = 0; r < rows; ++r) {
        const uint8_t* u = pic.u + size_t(r) * pic.c_stride;
        const uint8_t* v = pic.v + size_t(r) * pic.c_stride;
        uint8_t* d = uv.data() + size_t(r) * pic.width;
        for (uint32_t i = 0; i < cw; ++i) {
            d[2 * i] = u[i];
            d[2 * i + 1] = v[i];
        }
    }
    return encode({pic.y, pic.y_stride, uv.data(), pic.width, pic.width, pic.height}, timestamp_us, force_key, out);
}

EncoderChoice choose_encoder(const std::function<std::vector<std::string>()>& probe) {
    auto nodes = probe ? probe() : std::vector<std::string>{};
    if (nodes.empty()) return {EncoderKind::Software, {}};
    return {EncoderKind::Vaapi, nodes.front()};
}

std::unique_ptr<VideoEncoder> make_encoder(const EncoderConfig& config,
                                           const std::function<std::vector<std::string>()>& probe) {
    EncoderChoice choice = choose_encoder(probe);
    if (choice.kind == EncoderKind::Vaapi) {
        if (auto hw = make_vaapi_encoder(choice.render_node); hw && hw->configure(config)) return hw;
    }
    auto sw = make_openh264_encoder();
    if (sw->configure(config)) return sw;
    return nullptr;
}

}  // namespace lkpub
