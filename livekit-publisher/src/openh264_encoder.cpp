// Software H.264 by OpenH264, set up for shared screens: the picture a viewer sees of a page of
// text matters more than the frame rate, so no changed picture is ever skipped, the rate control
// spends what the target allows on quality, and key frames come only when asked for.
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>

#include "h264_qp.h"
#include "video_encoder.h"

namespace lkpub {

namespace {

// OpenH264 takes frame rates up to this for its rate control.
constexpr double kMaxRate = 60;
// Slices let the encoder use more than one thread on large pictures; a single slice below.
constexpr uint32_t kSlicedFrom = 1280 * 720;
constexpr unsigned kSlices = 4;
// Finer than this buys nothing a viewer sees on a screen.
constexpr int kMinQp = 12;
// Below this target the rate control may skip a picture to hold the link: there, a picture coded
// late beats a link that queues for seconds (a 1 Mbit/s uplink froze for 13 s without it). Above
// it no changed picture is ever skipped.
constexpr uint32_t kSkipBelowBps = 1000000;

class OpenH264Encoder final : public VideoEncoder {
public:
    ~OpenH264Encoder() override { release(); }

    bool configure(const EncoderConfig& c) override {
        release();
        if (c.width < 16 || c.height < 16 || (c.width | c.height) & 1u) return false;
        if (WelsCreateSVCEncoder(&enc_) != 0 || !enc_) return false;
        // Its notes (parameter warnings at set-up) would go to standard error.
        int trace = WELS_LOG_QUIET;
        enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
        SEncParamExt p;
        std::memset(&p, 0, sizeof p);
        enc_->GetDefaultParams(&p);
        p.iUsageType = c.motion ? CAMERA_VIDEO_REAL_TIME : SCREEN_CONTENT_REAL_TIME;
        p.iPicWidth = int(c.width);
        p.iPicHeight = int(c.height);
        p.iTargetBitrate = int(std::max<uint32_t>(c.bitrate_bps, 1000));
        p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
        // Quality first within the target: the bit-rate mode would code a new page coarsely to
        // meet the target per frame; this one spends more on a change and less on a still spell.
        // With a quantiser of the caller's, the rate control is off: each picture is coded at the
        // quantiser last set (set_picture_qp), and changing it needs no new key frame.
        p.iRCMode = c.qp > 0 ? RC_OFF_MODE : RC_QUALITY_MODE;
        p.fMaxFrameRate = float(std::clamp(c.fps, 1.0, kMaxRate));
        p.bEnableFrameSkip = c.qp <= 0 && c.bitrate_bps < kSkipBelowBps;
        p.uiIntraPeriod = 0;  // key frames only when asked for
        p.iTemporalLayerNum = 1;
        p.iSpatialLayerNum = 1;
        p.iNumRefFrame = 1;
        p.iEntropyCodingModeFlag = 0;  // CAVLC: constrained baseline
        p.eSpsPpsIdStrategy = CONSTANT_ID;
        p.bPrefixNalAddingCtrl = false;
        p.bEnableSSEI = false;
        p.bSimulcastAVC = false;
        p.iPaddingFlag = 0;
        p.bEnableDenoise = false;
        p.bEnableBackgroundDetection = false;
        p.bEnableAdaptiveQuant = false;
        p.bEnableSceneChangeDetect = false;  // would insert key frames of its own
        p.bEnableLongTermReference = false;
        p.bEnableFrameCroppingFlag = true;
        p.iLoopFilterDisableIdc = 0;
        p.iMaxQp = c.max_qp > 0 ? c.max_qp : max_qp_for(c.bitrate_bps);
        p.iMinQp = std::min(p.iMaxQp, kMinQp);
        p.iComplexityMode = LOW_COMPLEXITY;
        const bool sliced = uint64_t(c.width) * c.height > kSlicedFrom;
        // The camera tools code a 1080p picture in about 4 ms on one thread; more threads save
        // wall time but cost 2-3 ms of CPU a picture in their shared rate-control figures.
        p.iMultipleThreadIdc = sliced && !c.motion ? kSlices : 1;
        SSpatialLayerConfig& l = p.sSpatialLayers[0];
        l.iVideoWidth = p.iPicWidth;
        l.iVideoHeight = p.iPicHeight;
        l.fFrameRate = p.fMaxFrameRate;
        l.iSpatialBitrate = p.iTargetBitrate;
        l.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
        l.uiProfileIdc = PRO_BASELINE;
        l.uiLevelIdc = LEVEL_UNKNOWN;
        l.sSliceArgument.uiSliceMode = sliced ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
        l.sSliceArgument.uiSliceNum = sliced ? kSlices : 1;
        l.iDLayerQp = c.qp > 0 ? std::clamp(c.qp, 0, 51) : 26;
        if (enc_->InitializeExt(&p) != cmResultSuccess) {
            release();
            return false;
        }
        int format = videoFormatI420;
        enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
        config_ = c;
        params_ = p;
        qp_ = SliceQpReader();
        u_.resize(size_t(c.width / 2) * (c.height / 2));
        v_.resize(u_.size());
        return true;
    }

    bool encode(const Nv12Picture& pic, int64_t timestamp_us, bool force_key, AccessUnit& out) override {
        if (!enc_ || pic.width != config_.width || pic.height != config_.height) return false;
        // The encoder reads planar chroma: split the interleaved plane.
        const uint32_t cw = config_.width / 2, ch = config_.height / 2;
        for (uint32_t r = 0; r < ch; ++r) {
            const uint8_t* src = pic.uv + size_t(r) * pic.uv_stride;
            uint8_t* u = u_.data() + size_t(r) * cw;
            uint8_t* v = v_.data() + size_t(r) * cw;
            for (uint32_t i = 0; i < cw; ++i) {
                u[i] = src[2 * i];
                v[i] = src[2 * i + 1];
            }
        }
        return encode_planar({pic.y, pic.y_stride, u_.data(), v_.data(), cw, pic.width, pic.height}, timestamp_us,
                             force_key, out);
    }

    bool encode_planar(const I420Picture& pic, int64_t timestamp_us, bool force_key, AccessUnit& out) override {
        if (!enc_ || pic.width != config_.width || pic.height != config_.height) return false;
        SSourcePicture src;
        std::memset(&src, 0, sizeof src);
        src.iColorFormat = videoFormatI420;
        src.iPicWidth = int(config_.width);
        src.iPicHeight = int(config_.height);
        src.iStride[0] = int(pic.y_stride);
        src.iStride[1] = src.iStride[2] = int(pic.c_stride);
        src.pData[0] = const_cast<uint8_t*>(pic.y);
        src.pData[1] = const_cast<uint8_t*>(pic.u);
        src.pData[2] = const_cast<uint8_t*>(pic.v);
        src.uiTimeStamp = timestamp_us / 1000;
        if (force_key) enc_->ForceIntraFrame(true);
        SFrameBSInfo info;
        std::memset(&info, 0, sizeof info);
        if (enc_->EncodeFrame(&src, &info) != cmResultSuccess) return false;
        if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return false;
        out.data.clear();
        for (int i = 0; i < info.iLayerNum; ++i) {
            const SLayerBSInfo& layer = info.sLayerInfo[i];
            size_t len = 0;
            for (int n = 0; n < layer.iNalCount; ++n) len += size_t(layer.pNalLengthInByte[n]);
            out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + len);
        }
        out.key = info.eFrameType == videoFrameTypeIDR;
        out.qp = qp_.read(out.data.data(), out.data.size()).value_or(0);
        return !out.data.empty();
    }

    void set_rate(uint32_t bitrate_bps, double fps) override {
        if (!enc_ || config_.qp > 0) return;  // the caller's quantiser follows the rate
        SBitrateInfo b;
        std::memset(&b, 0, sizeof b);
        b.iLayer = SPATIAL_LAYER_ALL;
        b.iBitrate = int(std::max<uint32_t>(bitrate_bps, 1000));
        enc_->SetOption(ENCODER_OPTION_BITRATE, &b);
        float rate = float(std::clamp(fps, 1.0, kMaxRate));
        enc_->SetOption(ENCODER_OPTION_FRAME_RATE, &rate);
        bool skip = bitrate_bps < kSkipBelowBps;
        enc_->SetOption(ENCODER_OPTION_RC_FRAME_SKIP, &skip);
    }

    bool set_picture_qp(int qp) override {
        if (!enc_ || config_.qp <= 0) return false;
        qp = std::clamp(qp, 0, 51);
        SSpatialLayerConfig& l = params_.sSpatialLayers[0];
        if (qp != l.iDLayerQp) {
            // Only the layer's quantiser differs from the parameters the encoder runs with, so it
            // takes them over without starting a new stream (no key frame).
            const int was = l.iDLayerQp;
            l.iDLayerQp = qp;
            if (enc_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params_) != cmResultSuccess) {
                l.iDLayerQp = was;
                return false;
            }
        }
        return true;
    }

    const char* name() const override { return "OpenH264"; }

private:
    void release() {
        if (!enc_) return;
        enc_->Uninitialize();
        WelsDestroySVCEncoder(enc_);
        enc_ = nullptr;
    }

    ISVCEncoder* enc_ = nullptr;
    EncoderConfig config_;
    SEncParamExt params_{};
    std::vector<uint8_t> u_, v_;  // the chroma planes of an NV12 picture
    SliceQpReader qp_;
};

}  // namespace

std::unique_ptr<VideoEncoder> make_openh264_encoder() { return std::make_unique<OpenH264Encoder>(); }

}  // namespace lkpub
