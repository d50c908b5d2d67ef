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

namespace {

class FallbackEncoder final : public VideoEncoder {
public:
    FallbackEncoder(std::unique_ptr<VideoEncoder> hardware, const EncoderConfig& config)
        : active_(std::move(hardware)), config_(config) {}

    bool configure(const EncoderConfig& config) override {
        config_ = config;
        return active_->configure(config);
    }

    bool encode(const Nv12Picture& picture, int64_t timestamp_us, bool force_key, AccessUnit& out) override {
        return coded([&](VideoEncoder& e, bool key) { return e.encode(picture, timestamp_us, key, out); }, force_key);
    }

    // The planar picture goes on as it is: the base class would interleave its chroma only for
    // the software encoder to split it again.
    bool encode_planar(const I420Picture& picture, int64_t timestamp_us, bool force_key, AccessUnit& out) override {
        return coded([&](VideoEncoder& e, bool key) { return e.encode_planar(picture, timestamp_us, key, out); },
                     force_key);
    }

    void set_rate(uint32_t bitrate_bps, double fps) override {
        config_.bitrate_bps = bitrate_bps;
        config_.fps = fps;
        active_->set_rate(bitrate_bps, fps);
    }

    bool set_picture_qp(int qp) override {
        if (!active_->set_picture_qp(qp)) return false;
        qp_taken_ = true;
        return true;
    }

    const char* name() const override { return active_->name(); }
    bool failed() const override { return active_->failed(); }

private:
    template <typename Encode>
    bool coded(const Encode& encode, bool force_key) {
        if (encode(*active_, force_key)) return true;
        if (!active_->failed() || software_) return false;
        auto sw = make_openh264_encoder();
        // The caller set no quantisers for the hardware encoder and sets none now: the software
        // one keeps its own rate control (else it would code every picture at the first one).
        EncoderConfig config = config_;
        if (!qp_taken_) config.qp = 0;
        if (!sw->configure(config)) return false;
        active_ = std::move(sw);
        software_ = true;
        // A new encoder's first picture is a key frame; forcing one more would make its second a key frame too.
        return encode(*active_, false);
    }

    std::unique_ptr<VideoEncoder> active_;
    EncoderConfig config_;  // with the latest rate, for the software encoder
    bool software_ = false;
    bool qp_taken_ = false;  // the caller sets each picture's quantiser
};

}  // namespace

std::unique_ptr<VideoEncoder> with_software_fallback(std::unique_ptr<VideoEncoder> hardware,
                                                     const EncoderConfig& config) {
    return std::make_unique<FallbackEncoder>(std::move(hardware), config);
}

std::unique_ptr<VideoEncoder> make_encoder(const EncoderConfig& config,
                                           const std::function<std::vector<std::string>()>& probe) {
    EncoderChoice choice = choose_encoder(probe);
    if (choice.kind == EncoderKind::Vaapi) {
        if (auto hw = make_vaapi_encoder(choice.render_node); hw && hw->configure(config))
            return with_software_fallback(std::move(hw), config);
    }
    auto sw = make_openh264_encoder();
    if (sw->configure(config)) return sw;
    return nullptr;
}

}  // namespace lkpub
