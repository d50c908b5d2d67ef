// H.264 encoding through VAAPI on a render node, and the probe for nodes that offer it. Linux only
// (the macOS build has VideoToolbox in its place); the choice itself is portable (video_encoder.cpp).
//
// The stream is the one the software encoder writes: constrained baseline (CAVLC, no B slices),
// one reference frame, key frames only when asked, Annex B with the parameter sets ahead of every
// key frame. The parameter sets are ours (h264_headers.h) wherever the driver takes them as packed
// headers; the driver writes the slice headers, since only it knows the quantiser its rate
// control picks.
#include "linux/vaapi.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <va/va_enc_h264.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <type_traits>
#include <vector>

#include "h264_headers.h"
#include "h264_qp.h"

namespace lkpub {

bool VaApi::can_encode() const {
    return can_probe() && get_config_attributes && create_config && destroy_config && create_surfaces &&
           destroy_surfaces && create_context && destroy_context && create_buffer && destroy_buffer && map_buffer &&
           unmap_buffer && derive_image && create_image && destroy_image && put_image && begin_picture &&
           render_picture && end_picture && sync_surface;
}

const VaApi* system_va_api() {
    static const VaApi* api = []() -> const VaApi* {
        // Kept open for the process: encoders hold the driver's code.
        void* va = dlopen("libva.so.2", RTLD_NOW | RTLD_LOCAL);
        void* drm = dlopen("libva-drm.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!va || !drm) return nullptr;
        static VaApi a;
        auto sym = [&](auto& fn, void* lib, const char* name) {
            fn = reinterpret_cast<std::decay_t<decltype(fn)>>(dlsym(lib, name));
        };
        sym(a.get_display, drm, "vaGetDisplayDRM");
        sym(a.initialize, va, "vaInitialize");
        sym(a.terminate, va, "vaTerminate");
        sym(a.set_error, va, "vaSetErrorCallback");
        sym(a.set_info, va, "vaSetInfoCallback");
        sym(a.max_entrypoints, va, "vaMaxNumEntrypoints");
        sym(a.query_entrypoints, va, "vaQueryConfigEntrypoints");
        sym(a.get_config_attributes, va, "vaGetConfigAttributes");
        sym(a.create_config, va, "vaCreateConfig");
        sym(a.destroy_config, va, "vaDestroyConfig");
        sym(a.create_surfaces, va, "vaCreateSurfaces");
        sym(a.destroy_surfaces, va, "vaDestroySurfaces");
        sym(a.create_context, va, "vaCreateContext");
        sym(a.destroy_context, va, "vaDestroyContext");
        sym(a.create_buffer, va, "vaCreateBuffer");
        sym(a.destroy_buffer, va, "vaDestroyBuffer");
        sym(a.map_buffer, va, "vaMapBuffer");
        sym(a.unmap_buffer, va, "vaUnmapBuffer");
        sym(a.derive_image, va, "vaDeriveImage");
        sym(a.create_image, va, "vaCreateImage");
        sym(a.destroy_image, va, "vaDestroyImage");
        sym(a.put_image, va, "vaPutImage");
        sym(a.begin_picture, va, "vaBeginPicture");
        sym(a.render_picture, va, "vaRenderPicture");
        sym(a.end_picture, va, "vaEndPicture");
        sym(a.sync_surface, va, "vaSyncSurface");
        return a.can_probe() ? &a : nullptr;
    }();
    return api;
}

namespace {

void quiet(void*, const char*) {}

// An open, initialised display on a render node; closed with it.
class Device {
public:
    Device(const VaApi& va, const std::string& node) : va_(va) {
        fd_ = open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) return;
        dpy_ = va_.get_display(fd_);
        if (!dpy_) return;
        // libva writes its own notes to standard error, which is ours to keep clean.
        if (va_.set_error) va_.set_error(dpy_, quiet, nullptr);
        if (va_.set_info) va_.set_info(dpy_, quiet, nullptr);
        int major = 0, minor = 0;
        ok_ = va_.initialize(dpy_, &major, &minor) == VA_STATUS_SUCCESS;
    }
    ~Device() {
        // Also after a failed initialisation: it frees the display.
        if (dpy_) va_.terminate(dpy_);
        if (fd_ >= 0) close(fd_);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    bool ok() const { return ok_; }
    VADisplay dpy() const { return dpy_; }

private:
    const VaApi& va_;
    int fd_ = -1;
    VADisplay dpy_ = nullptr;
    bool ok_ = false;
};

struct EncodeEntry {
    VAProfile profile = VAProfileNone;
    VAEntrypoint entrypoint = VAEntrypointEncSlice;
};

// Constrained baseline where the driver offers it, else main (coded as constrained baseline all
// the same); the full encoder ahead of the low-power one.
std::optional<EncodeEntry> find_encode_entry(const VaApi& va, VADisplay dpy) {
    std::vector<VAEntrypoint> points(size_t(std::max(va.max_entrypoints(dpy), 1)));
    for (VAProfile profile : {VAProfileH264ConstrainedBaseline, VAProfileH264Main}) {
        int n = 0;
        if (va.query_entrypoints(dpy, profile, points.data(), &n) != VA_STATUS_SUCCESS) continue;
        const auto end = points.begin() + std::clamp(n, 0, int(points.size()));
        for (VAEntrypoint want : {VAEntrypointEncSlice, VAEntrypointEncSliceLP})
            if (std::find(points.begin(), end, want) != end) return EncodeEntry{profile, want};
    }
    return std::nullopt;
}

// Finer than this buys nothing a viewer sees on a screen (as in the software encoder).
constexpr int kMinQp = 12;
// The quantiser of every picture where the driver offers no rate control, when the target sets
// no cap of its own.
constexpr int kFixedQpUncapped = 36;
constexpr double kMaxRate = 60;
// The rate control plans for an intra picture this rarely; which pictures are key frames stays
// ours. Finite: a driver's rate control may divide by it.
constexpr uint32_t kIntraPeriodHint = 3600;
// input, then the reconstructed picture and its one reference, in turn
constexpr int kSurfaces = 3;

class VaapiEncoder final : public VideoEncoder {
public:
    VaapiEncoder(const VaApi& va, std::string node) : va_(va), node_(std::move(node)) {}
    ~VaapiEncoder() override { release(); }

    bool configure(const EncoderConfig& c) override {
        release();
        failed_ = false;
        if (!va_.can_encode() || c.width < 16 || c.height < 16 || (c.width | c.height) & 1u) return false;
        device_ = std::make_unique<Device>(va_, node_);
        if (!device_->ok() || !create_config() || !create_session(c)) {
            release();
            return false;
        }
        return true;
    }

    bool encode(const Nv12Picture& pic, int64_t, bool force_key, AccessUnit& out) override {
        if (failed_ || context_ == VA_INVALID_ID) return false;
        if (pic.width != config_.width || pic.height != config_.height || !pic.y || !pic.uv) return false;
        if (!encode_picture(pic, force_key || frames_ == 0, out)) {
            // A fault of the device or driver: nothing more is coded here (the choice moves on).
            failed_ = true;
            return false;
        }
        return true;
    }

    void set_rate(uint32_t bitrate_bps, double fps) override {
        if (context_ == VA_INVALID_ID) return;
        bitrate_bps_ = std::max<uint32_t>(bitrate_bps, 1000);
        fps_ = std::clamp(fps, 1.0, kMaxRate);
        rate_pending_ = true;  // sent with the next picture, which stays a delta frame
    }

    const char* name() const override { return "VAAPI"; }
    bool failed() const override { return failed_; }

private:
    VADisplay dpy() const { return device_->dpy(); }

    bool create_config() {
        auto entry = find_encode_entry(va_, dpy());
        if (!entry) return false;
        entry_ = *entry;
        VAConfigAttrib want[3] = {
            {VAConfigAttribRTFormat, 0}, {VAConfigAttribRateControl, 0}, {VAConfigAttribEncPackedHeaders, 0}};
        if (va_.get_config_attributes(dpy(), entry_.profile, entry_.entrypoint, want, 3) != VA_STATUS_SUCCESS)
            return false;
        if (want[0].value == VA_ATTRIB_NOT_SUPPORTED || !(want[0].value & VA_RT_FORMAT_YUV420)) return false;
        if (want[1].value == VA_ATTRIB_NOT_SUPPORTED) return false;
        if (want[1].value & VA_RC_CBR) rc_ = VA_RC_CBR;
        else if (want[1].value & VA_RC_CQP) rc_ = VA_RC_CQP;
        else return false;
        const bool packing = want[2].value != VA_ATTRIB_NOT_SUPPORTED;
        // SPS and PPS together as the sequence's packed header, as the most used VAAPI encoders
        // hand them to every driver; the driver writes the rest.
        packed_ = packing ? want[2].value & VA_ENC_PACKED_HEADER_SEQUENCE : 0;
        VAConfigAttrib use[3] = {{VAConfigAttribRTFormat, VA_RT_FORMAT_YUV420},
                                 {VAConfigAttribRateControl, rc_},
                                 {VAConfigAttribEncPackedHeaders, packed_}};
        if (va_.create_config(dpy(), entry_.profile, entry_.entrypoint, use, packing ? 3 : 2, &config_id_) !=
            VA_STATUS_SUCCESS) {
            config_id_ = VA_INVALID_ID;
            return false;
        }
        return true;
    }

    bool create_session(const EncoderConfig& c) {
        config_ = c;
        bitrate_bps_ = std::max<uint32_t>(c.bitrate_bps, 1000);
        fps_ = std::clamp(c.fps, 1.0, kMaxRate);
        max_qp_ = std::clamp(c.max_qp > 0 ? c.max_qp : max_qp_for(c.bitrate_bps), 1, 51);
        fixed_qp_ = max_qp_ < 51 ? max_qp_ : kFixedQpUncapped;
        params_ = h264::stream_params(c.width, c.height, fps_);
        sps_ = h264::sps(params_);
        pps_ = h264::pps(params_);
        coded_w_ = params_.mb_width * 16;
        coded_h_ = params_.mb_height * 16;
        VASurfaceAttrib format{};
        format.type = VASurfaceAttribPixelFormat;
        format.flags = VA_SURFACE_ATTRIB_SETTABLE;
        format.value.type = VAGenericValueTypeInteger;
        format.value.value.i = int32_t(VA_FOURCC_NV12);
        if (va_.create_surfaces(dpy(), VA_RT_FORMAT_YUV420, coded_w_, coded_h_, surfaces_, kSurfaces, &format, 1) !=
            VA_STATUS_SUCCESS)
            return false;
        have_surfaces_ = true;
        if (va_.create_context(dpy(), config_id_, int(coded_w_), int(coded_h_), VA_PROGRESSIVE, surfaces_, kSurfaces,
                               &context_) != VA_STATUS_SUCCESS) {
            context_ = VA_INVALID_ID;
            return false;
        }
        // Room for a picture of uncompressed macroblocks, the most an encoder writes, and headers.
        const unsigned size = coded_w_ * coded_h_ * 3 / 2 + 64 * 1024;
        if (va_.create_buffer(dpy(), context_, VAEncCodedBufferType, size, 1, nullptr, &coded_) != VA_STATUS_SUCCESS) {
            coded_ = VA_INVALID_ID;
            return false;
        }
        return true;
    }

    void release() {
        if (device_ && device_->ok()) {
            if (image_.image_id != VA_INVALID_ID) va_.destroy_image(dpy(), image_.image_id);
            if (coded_ != VA_INVALID_ID) va_.destroy_buffer(dpy(), coded_);
            if (context_ != VA_INVALID_ID) va_.destroy_context(dpy(), context_);
            if (have_surfaces_) va_.destroy_surfaces(dpy(), surfaces_, kSurfaces);
            if (config_id_ != VA_INVALID_ID) va_.destroy_config(dpy(), config_id_);
        }
        image_.image_id = VA_INVALID_ID;
        coded_ = context_ = config_id_ = VA_INVALID_ID;
        have_surfaces_ = false;
        derive_ = true;
        device_.reset();
        frames_ = 0;
        qp_reader_ = SliceQpReader();
    }

    // Copies a plane into a surface's image and fills the rest of the coded size with the last
    // column and row (cheaper to code than whatever the surface held).
    static void copy_plane(uint8_t* dst, uint32_t pitch, uint32_t dst_bytes, uint32_t dst_rows, const uint8_t* src,
                           uint32_t stride, uint32_t bytes, uint32_t rows, uint32_t step) {
        for (uint32_t r = 0; r < rows; ++r) {
            uint8_t* d = dst + size_t(r) * pitch;
            std::memcpy(d, src + size_t(r) * stride, bytes);
            for (uint32_t x = bytes; x < dst_bytes; ++x) d[x] = d[x - step];
        }
        for (uint32_t r = rows; r < dst_rows; ++r)
            std::memcpy(dst + size_t(r) * pitch, dst + size_t(rows - 1) * pitch, dst_bytes);
    }

    bool upload(const Nv12Picture& pic) {
        const VASurfaceID input = surfaces_[0];
        VAImage image = no_image();
        bool derived = false;
        if (derive_) {
            // The surface's own memory where the driver lends it; else an image put into it.
            if (va_.derive_image(dpy(), input, &image) == VA_STATUS_SUCCESS) {
                derived = image.format.fourcc == VA_FOURCC_NV12;
                if (!derived) va_.destroy_image(dpy(), image.image_id);
            }
            derive_ = derived;
        }
        if (!derived) {
            if (image_.image_id == VA_INVALID_ID) {
                VAImageFormat nv12{};
                nv12.fourcc = VA_FOURCC_NV12;
                nv12.byte_order = VA_LSB_FIRST;
                nv12.bits_per_pixel = 12;
                if (va_.create_image(dpy(), &nv12, int(coded_w_), int(coded_h_), &image_) != VA_STATUS_SUCCESS) {
                    image_.image_id = VA_INVALID_ID;
                    return false;
                }
            }
            image = image_;
        }
        bool ok = image.width >= coded_w_ && image.height >= coded_h_;
        void* mem = nullptr;
        if (ok) ok = va_.map_buffer(dpy(), image.buf, &mem) == VA_STATUS_SUCCESS && mem;
        if (ok) {
            auto* base = static_cast<uint8_t*>(mem);
            copy_plane(base + image.offsets[0], image.pitches[0], coded_w_, coded_h_, pic.y, pic.y_stride, pic.width,
                       pic.height, 1);
            copy_plane(base + image.offsets[1], image.pitches[1], coded_w_, coded_h_ / 2, pic.uv, pic.uv_stride,
                       pic.width, pic.height / 2, 2);
            ok = va_.unmap_buffer(dpy(), image.buf) == VA_STATUS_SUCCESS;
        }
        if (derived) {
            ok = va_.destroy_image(dpy(), image.image_id) == VA_STATUS_SUCCESS && ok;
        } else if (ok) {
            ok = va_.put_image(dpy(), input, image.image_id, 0, 0, coded_w_, coded_h_, 0, 0, coded_w_, coded_h_) ==
                 VA_STATUS_SUCCESS;
        }
        return ok;
    }

    static VAImage no_image() {
        VAImage i{};
        i.image_id = VA_INVALID_ID;
        return i;
    }

    static void no_picture(VAPictureH264& p) {
        p = VAPictureH264{};
        p.picture_id = VA_INVALID_SURFACE;
        p.flags = VA_PICTURE_H264_INVALID;
    }

    template <typename T>
    static std::vector<uint8_t> misc(VAEncMiscParameterType type, const T& value) {
        std::vector<uint8_t> b(sizeof(VAEncMiscParameterBuffer) + sizeof(T));
        reinterpret_cast<VAEncMiscParameterBuffer*>(b.data())->type = type;
        std::memcpy(b.data() + sizeof(VAEncMiscParameterBuffer), &value, sizeof(T));
        return b;
    }

    // The buffers of one picture, destroyed when it has been handed over.
    struct Buffers {
        const VaApi& va;
        VADisplay dpy;
        std::vector<VABufferID> ids;
        ~Buffers() {
            for (VABufferID id : ids) va.destroy_buffer(dpy, id);
        }
        bool add(VAContextID ctx, VABufferType type, const void* data, size_t size) {
            VABufferID id = VA_INVALID_ID;
            if (va.create_buffer(dpy, ctx, type, unsigned(size), 1, const_cast<void*>(data), &id) != VA_STATUS_SUCCESS)
                return false;
            ids.push_back(id);
            return true;
        }
        bool packed(VAContextID ctx, uint32_t type, const std::vector<uint8_t>& data) {
            VAEncPackedHeaderParameterBuffer p{};
            p.type = type;
            p.bit_length = uint32_t(data.size() * 8);
            p.has_emulation_bytes = 1;
            return add(ctx, VAEncPackedHeaderParameterBufferType, &p, sizeof p) &&
                   add(ctx, VAEncPackedHeaderDataBufferType, data.data(), data.size());
        }
    };

    bool rate_buffers(Buffers& b) {
        if (rc_ != VA_RC_CBR) return true;
        VAEncMiscParameterRateControl rc{};
        rc.bits_per_second = bitrate_bps_;
        rc.target_percentage = 100;
        rc.window_size = 1000;
        rc.min_qp = uint32_t(std::min(kMinQp, max_qp_));
        rc.max_qp = uint32_t(max_qp_);
        // A changed picture is never skipped: the link budget upstream holds pictures back instead.
        rc.rc_flags.bits.disable_frame_skip = 1;
        VAEncMiscParameterFrameRate fr{};
        fr.framerate = uint32_t(std::lround(fps_ * 100)) | (100u << 16);
        VAEncMiscParameterHRD hrd{};
        hrd.buffer_size = bitrate_bps_;  // a second of the target
        hrd.initial_buffer_fullness = bitrate_bps_ / 2;
        auto a = misc(VAEncMiscParameterTypeRateControl, rc);
        auto f = misc(VAEncMiscParameterTypeFrameRate, fr);
        auto h = misc(VAEncMiscParameterTypeHRD, hrd);
        return b.add(context_, VAEncMiscParameterBufferType, a.data(), a.size()) &&
               b.add(context_, VAEncMiscParameterBufferType, f.data(), f.size()) &&
               b.add(context_, VAEncMiscParameterBufferType, h.data(), h.size());
    }

    bool encode_picture(const Nv12Picture& pic, bool idr, AccessUnit& out) {
        if (!upload(pic)) return false;
        if (idr) {
            frame_num_ = 0;
            since_idr_ = 0;
        }
        const VASurfaceID recon = surfaces_[1 + cur_], ref = surfaces_[2 - cur_];
        Buffers b{va_, dpy(), {}};

        if (idr) {
            VAEncSequenceParameterBufferH264 seq{};
            seq.seq_parameter_set_id = 0;
            seq.level_idc = params_.level_idc;
            seq.intra_period = seq.intra_idr_period = kIntraPeriodHint;
            seq.ip_period = 1;
            seq.bits_per_second = rc_ == VA_RC_CBR ? bitrate_bps_ : 0;
            seq.max_num_ref_frames = params_.max_num_ref_frames;
            seq.picture_width_in_mbs = uint16_t(params_.mb_width);
            seq.picture_height_in_mbs = uint16_t(params_.mb_height);
            seq.seq_fields.bits.chroma_format_idc = 1;
            seq.seq_fields.bits.frame_mbs_only_flag = 1;
            seq.seq_fields.bits.direct_8x8_inference_flag = 1;
            seq.seq_fields.bits.log2_max_frame_num_minus4 = params_.log2_max_frame_num - 4;
            seq.seq_fields.bits.pic_order_cnt_type = 2;
            seq.frame_cropping_flag = params_.crop_right || params_.crop_bottom;
            seq.frame_crop_right_offset = params_.crop_right;
            seq.frame_crop_bottom_offset = params_.crop_bottom;
            seq.vui_parameters_present_flag = 1;
            seq.vui_fields.bits.bitstream_restriction_flag = 1;
            seq.vui_fields.bits.motion_vectors_over_pic_boundaries_flag = 1;
            seq.vui_fields.bits.log2_max_mv_length_horizontal = 16;
            seq.vui_fields.bits.log2_max_mv_length_vertical = 16;
            // Not written to the stream (no timing info); some drivers take the frame rate from here.
            seq.num_units_in_tick = 100;
            seq.time_scale = uint32_t(std::lround(fps_ * 200));
            if (!b.add(context_, VAEncSequenceParameterBufferType, &seq, sizeof seq)) return false;
        }
        if (idr || rate_pending_) {
            if (!rate_buffers(b)) return false;
        }

        VAPictureH264 ref_pic;
        no_picture(ref_pic);
        if (!idr) {
            ref_pic.picture_id = ref;
            ref_pic.frame_idx = prev_frame_num_;
            ref_pic.flags = VA_PICTURE_H264_SHORT_TERM_REFERENCE;
            ref_pic.TopFieldOrderCnt = ref_pic.BottomFieldOrderCnt = int32_t(2 * (since_idr_ - 1));
        }

        VAEncPictureParameterBufferH264 pp{};
        pp.CurrPic.picture_id = recon;
        pp.CurrPic.frame_idx = frame_num_;
        pp.CurrPic.TopFieldOrderCnt = pp.CurrPic.BottomFieldOrderCnt = int32_t(2 * since_idr_);
        for (auto& r : pp.ReferenceFrames) no_picture(r);
        if (!idr) pp.ReferenceFrames[0] = ref_pic;
        pp.coded_buf = coded_;
        pp.frame_num = uint16_t(frame_num_);
        pp.pic_init_qp = uint8_t(params_.pic_init_qp);
        pp.pic_fields.bits.idr_pic_flag = idr;
        pp.pic_fields.bits.reference_pic_flag = 1;
        pp.pic_fields.bits.deblocking_filter_control_present_flag = params_.deblocking_control;
        if (!b.add(context_, VAEncPictureParameterBufferType, &pp, sizeof pp)) return false;

        if (idr && (packed_ & VA_ENC_PACKED_HEADER_SEQUENCE)) {
            std::vector<uint8_t> seq_header = sps_;
            seq_header.insert(seq_header.end(), pps_.begin(), pps_.end());
            if (!b.packed(context_, VAEncPackedHeaderSequence, seq_header)) return false;
        }

        VAEncSliceParameterBufferH264 sp{};
        sp.macroblock_address = 0;
        sp.num_macroblocks = params_.mb_width * params_.mb_height;
        sp.macroblock_info = VA_INVALID_ID;
        sp.slice_type = idr ? 2 : 0;  // I or P
        sp.idr_pic_id = idr_pic_id_;
        for (auto& r : sp.RefPicList0) no_picture(r);
        for (auto& r : sp.RefPicList1) no_picture(r);
        if (!idr) sp.RefPicList0[0] = ref_pic;
        sp.slice_qp_delta = int8_t(rc_ == VA_RC_CQP ? fixed_qp_ - params_.pic_init_qp : 0);
        if (!b.add(context_, VAEncSliceParameterBufferType, &sp, sizeof sp)) return false;

        if (va_.begin_picture(dpy(), context_, surfaces_[0]) != VA_STATUS_SUCCESS) return false;
        const bool rendered = va_.render_picture(dpy(), context_, b.ids.data(), int(b.ids.size())) == VA_STATUS_SUCCESS;
        // A begun picture is ended also when its buffers were refused.
        if (va_.end_picture(dpy(), context_) != VA_STATUS_SUCCESS || !rendered) return false;
        if (va_.sync_surface(dpy(), surfaces_[0]) != VA_STATUS_SUCCESS) return false;
        if (!read_coded(out)) return false;
        if (!complete_unit(idr, out)) return false;

        rate_pending_ = false;
        cur_ ^= 1;
        ++frames_;
        ++since_idr_;
        prev_frame_num_ = frame_num_;
        frame_num_ = (frame_num_ + 1) % (1u << params_.log2_max_frame_num);
        if (idr) ++idr_pic_id_;
        return true;
    }

    bool read_coded(AccessUnit& out) {
        void* mem = nullptr;
        if (va_.map_buffer(dpy(), coded_, &mem) != VA_STATUS_SUCCESS || !mem) return false;
        out.data.clear();
        uint32_t status = 0;
        bool ok = true;
        for (auto* seg = static_cast<VACodedBufferSegment*>(mem); seg;
             seg = static_cast<VACodedBufferSegment*>(seg->next)) {
            if (seg->size && !seg->buf) ok = false;
            if (!ok) break;
            const auto* d = static_cast<const uint8_t*>(seg->buf);
            out.data.insert(out.data.end(), d, d + seg->size);
            status |= seg->status;
        }
        // A picture cut short by a full buffer would decode as garbage.
        if (status & VA_CODED_BUF_STATUS_SLICE_OVERFLOW_MASK) ok = false;
        if (va_.unmap_buffer(dpy(), coded_) != VA_STATUS_SUCCESS) ok = false;
        reported_qp_ = int(status & VA_CODED_BUF_STATUS_PICTURE_AVE_QP_MASK);
        return ok;
    }

    // Checks what came out: a slice, and ahead of a key frame's slice the parameter sets (ours
    // where the driver left them out; a driver that writes its own and wrote none fails the unit).
    bool complete_unit(bool idr, AccessUnit& out) {
        const auto types = h264::nal_types(out.data.data(), out.data.size());
        const auto first_slice = std::find_if(types.begin(), types.end(), [](unsigned t) { return t == 1 || t == 5; });
        if (first_slice == types.end()) return false;
        out.key = *first_slice == 5;
        if (out.key != idr) return false;  // the driver coded another kind of picture than asked
        if (idr) {
            const bool sps = std::find(types.begin(), first_slice, 7u) != first_slice;
            const bool pps = std::find(types.begin(), first_slice, 8u) != first_slice;
            if (!sps || !pps) {
                if (!packed_ || sps || pps) return false;
                std::vector<uint8_t> head = sps_;
                head.insert(head.end(), pps_.begin(), pps_.end());
                out.data.insert(out.data.begin(), head.begin(), head.end());
            }
        }
        out.qp = qp_reader_.read(out.data.data(), out.data.size()).value_or(reported_qp_);
        return true;
    }

    const VaApi& va_;
    const std::string node_;
    std::unique_ptr<Device> device_;
    EncodeEntry entry_;
    uint32_t rc_ = VA_RC_CBR;
    uint32_t packed_ = 0;
    VAConfigID config_id_ = VA_INVALID_ID;
    VAContextID context_ = VA_INVALID_ID;
    VASurfaceID surfaces_[kSurfaces] = {};
    bool have_surfaces_ = false;
    VABufferID coded_ = VA_INVALID_ID;
    VAImage image_ = no_image();
    bool derive_ = true;

    EncoderConfig config_;
    h264::StreamParams params_;
    std::vector<uint8_t> sps_, pps_;
    uint32_t coded_w_ = 0, coded_h_ = 0;
    uint32_t bitrate_bps_ = 0;
    double fps_ = 30;
    int max_qp_ = 51, fixed_qp_ = kFixedQpUncapped;
    bool rate_pending_ = false;
    bool failed_ = false;

    uint64_t frames_ = 0;
    uint32_t frame_num_ = 0, prev_frame_num_ = 0, since_idr_ = 0;
    uint16_t idr_pic_id_ = 0;
    int cur_ = 0;
    int reported_qp_ = 0;
    SliceQpReader qp_reader_;
};

}  // namespace

std::vector<std::string> vaapi_h264_encode_nodes() {
    std::vector<std::string> nodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("renderD", 0) == 0) nodes.push_back(entry.path().string());
    }
    if (nodes.empty()) return nodes;
    std::sort(nodes.begin(), nodes.end());
    const VaApi* va = system_va_api();
    if (!va) return {};
    std::vector<std::string> found;
    for (const auto& n : nodes) {
        Device device(*va, n);
        if (device.ok() && find_encode_entry(*va, device.dpy())) found.push_back(n);
    }
    return found;
}

std::unique_ptr<VideoEncoder> make_vaapi_encoder(const VaApi& api, const std::string& render_node) {
    return std::make_unique<VaapiEncoder>(api, render_node);
}

std::unique_ptr<VideoEncoder> make_vaapi_encoder(const std::string& render_node) {
    const VaApi* va = system_va_api();
    if (!va || !va->can_encode()) return nullptr;
    return make_vaapi_encoder(*va, render_node);
}

}  // namespace lkpub
