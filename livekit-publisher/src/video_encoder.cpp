#include "video_encoder.h"

namespace lkpub {

int max_qp_for(uint32_t bitrate_bps) {
    if (bitrate_bps >= 2000000) return 30;
    if (bitrate_bps >= 1000000) return 34;
    return 51;  // the rate control's own choice: below 1 Mbit/s a cap would hold the link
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
