// The VAAPI encoder against a stand-in driver (there is no GPU here): the stand-in keeps what it
// is given (config, surfaces, parameter buffers) and "codes" each picture as a slice of
// uncompressed macroblocks of its input surface, with the slice header a driver writes from the
// parameters. So OpenH264's decoder shows exactly the uploaded pictures only when the parameter
// sets, the picture and slice parameters, the upload and the order of calls all fit together.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "h264_pcm_stream.h"
#include "linux/vaapi.h"
#include "video_encoder.h"

using namespace lkpub;
using namespace lkpub::testing;

namespace {

constexpr uint32_t kAllPacked = VA_ENC_PACKED_HEADER_SEQUENCE | VA_ENC_PACKED_HEADER_PICTURE |
                                VA_ENC_PACKED_HEADER_SLICE | VA_ENC_PACKED_HEADER_MISC;

struct Driver {
    // What the driver offers.
    std::vector<std::pair<VAProfile, std::vector<VAEntrypoint>>> offer = {
        {VAProfileH264ConstrainedBaseline, {VAEntrypointEncSlice}}};
    uint32_t rt_formats = VA_RT_FORMAT_YUV420;
    uint32_t rc_modes = VA_RC_CBR | VA_RC_CQP;
    uint32_t packed = kAllPacked;  // or VA_ATTRIB_NOT_SUPPORTED
    bool derive = true;            // lends the surfaces' memory as NV12 images
    bool writes_parameter_sets = false;
    bool drops_packed = false;  // takes packed headers and leaves them out
    bool init_ok = true;
    std::string fail_call = {};  // this call fails from now on
};

struct Picture {
    bool idr = false, sequence = false;
    std::optional<VAEncMiscParameterRateControl> rc;
    std::optional<uint32_t> framerate;
    int slice_qp_delta = 0;
};

struct Buffer {
    VABufferType type{};
    std::vector<uint8_t> data;
    uint8_t* lent = nullptr;  // a derived image's buffer is the surface's memory
};

// The stand-in's state; the display handle points at it.
struct Fake {
    Driver d;
    bool initialized = false, terminated = false;
    VAProfile profile{};
    VAEntrypoint entrypoint{};
    uint32_t config_rc = 0, config_packed = 0;
    bool config_packed_given = false;
    int configs = 0, contexts = 0;
    uint32_t sw = 0, sh = 0, pitch = 0;
    std::map<VASurfaceID, std::vector<uint8_t>> surfaces;
    std::map<VABufferID, Buffer> buffers;
    std::map<VAImageID, std::pair<VABufferID, VAImage>> images;
    unsigned next_id = 100;
    VABufferID coded = VA_INVALID_ID;
    VASurfaceID target = VA_INVALID_SURFACE;
    bool open_picture = false;
    std::vector<VABufferID> rendered;
    std::optional<VAEncSequenceParameterBufferH264> seq;
    VASurfaceID last_recon = VA_INVALID_SURFACE;
    std::vector<Picture> pictures;
    std::vector<uint8_t> out;
    VACodedBufferSegment segment{};
    std::vector<std::string> faults;  // what a real driver would refuse or mis-code

    bool fails(const char* call) const { return d.fail_call == call; }
    size_t param_buffers() const {
        size_t n = 0;
        for (const auto& [id, b] : buffers) n += b.type != VAEncCodedBufferType && b.type != VAImageBufferType;
        return n;
    }
    uint8_t* surface_y(VASurfaceID s) { return surfaces[s].data(); }
    uint8_t* surface_uv(VASurfaceID s) { return surfaces[s].data() + size_t(pitch) * sh; }

    void code_picture();
};

Fake* g_fake = nullptr;
Fake& F(VADisplay dpy) { return *static_cast<Fake*>(dpy); }
constexpr VAStatus kFail = VA_STATUS_ERROR_OPERATION_FAILED;

void Fake::code_picture() {
    out.clear();
    const VAEncPictureParameterBufferH264* pp = nullptr;
    const VAEncSliceParameterBufferH264* sp = nullptr;
    Picture pic;
    uint32_t packed_type = 0;
    for (VABufferID id : rendered) {
        const Buffer& b = buffers.at(id);
        switch (b.type) {
            case VAEncSequenceParameterBufferType:
                seq = *reinterpret_cast<const VAEncSequenceParameterBufferH264*>(b.data.data());
                pic.sequence = true;
                break;
            case VAEncPictureParameterBufferType:
                pp = reinterpret_cast<const VAEncPictureParameterBufferH264*>(b.data.data());
                break;
            case VAEncSliceParameterBufferType:
                sp = reinterpret_cast<const VAEncSliceParameterBufferH264*>(b.data.data());
                break;
            case VAEncMiscParameterBufferType: {
                auto* m = reinterpret_cast<const VAEncMiscParameterBuffer*>(b.data.data());
                if (m->type == VAEncMiscParameterTypeRateControl)
                    pic.rc = *reinterpret_cast<const VAEncMiscParameterRateControl*>(m->data);
                if (m->type == VAEncMiscParameterTypeFrameRate)
                    pic.framerate = reinterpret_cast<const VAEncMiscParameterFrameRate*>(m->data)->framerate;
                break;
            }
            case VAEncPackedHeaderParameterBufferType: {
                auto* p = reinterpret_cast<const VAEncPackedHeaderParameterBuffer*>(b.data.data());
                packed_type = p->type;
                if (!p->has_emulation_bytes) faults.push_back("packed header without emulation prevention");
                break;
            }
            case VAEncPackedHeaderDataBufferType: {
                const uint32_t bit = packed_type == VAEncPackedHeaderSequence  ? VA_ENC_PACKED_HEADER_SEQUENCE
                                     : packed_type == VAEncPackedHeaderPicture ? VA_ENC_PACKED_HEADER_PICTURE
                                                                               : 0;
                if (!(config_packed & bit)) faults.push_back("packed header of a kind not enabled");
                if (!d.drops_packed) out.insert(out.end(), b.data.begin(), b.data.end());
                break;
            }
            default: faults.push_back("unexpected buffer type " + std::to_string(b.type));
        }
    }
    if (!seq || !pp || !sp) {
        faults.push_back("picture without sequence, picture or slice parameters");
        return;
    }
    pic.idr = pp->pic_fields.bits.idr_pic_flag;
    pic.slice_qp_delta = sp->slice_qp_delta;
    if (pic.idr != pic.sequence) faults.push_back("sequence parameters not exactly with the key frames");
    if (pp->coded_buf != coded) faults.push_back("picture codes into another buffer");
    if (pp->CurrPic.picture_id == target) faults.push_back("reconstructs into its input");
    if (!pic.idr) {
        if (sp->RefPicList0[0].picture_id != last_recon || pp->ReferenceFrames[0].picture_id != last_recon)
            faults.push_back("delta frame does not refer to the last picture");
        if (pp->CurrPic.picture_id == last_recon) faults.push_back("reconstructs into its reference");
        if (sp->RefPicList0[1].picture_id != VA_INVALID_SURFACE) faults.push_back("more than one reference");
    }
    if (sp->num_macroblocks != uint32_t(seq->picture_width_in_mbs) * seq->picture_height_in_mbs)
        faults.push_back("slice does not cover the picture");
    last_recon = pp->CurrPic.picture_id;

    // The stream as a driver writes it from these parameters.
    h264::StreamParams sp_params;
    sp_params.mb_width = seq->picture_width_in_mbs;
    sp_params.mb_height = seq->picture_height_in_mbs;
    sp_params.width = sp_params.mb_width * 16 - 2 * seq->frame_crop_right_offset;
    sp_params.height = sp_params.mb_height * 16 - 2 * seq->frame_crop_bottom_offset;
    sp_params.crop_right = seq->frame_crop_right_offset;
    sp_params.crop_bottom = seq->frame_crop_bottom_offset;
    sp_params.level_idc = seq->level_idc;
    sp_params.log2_max_frame_num = seq->seq_fields.bits.log2_max_frame_num_minus4 + 4;
    sp_params.pic_init_qp = pp->pic_init_qp;
    sp_params.deblocking_control = pp->pic_fields.bits.deblocking_filter_control_present_flag;
    if (seq->seq_fields.bits.pic_order_cnt_type != 2) faults.push_back("picture order type the stream lacks");
    if (pic.idr && d.writes_parameter_sets) {
        auto s = h264::sps(sp_params), p = h264::pps(sp_params);
        out.insert(out.end(), s.begin(), s.end());
        out.insert(out.end(), p.begin(), p.end());
    }
    SliceFields f{bool(pic.idr), pp->frame_num, sp->idr_pic_id, sp->slice_qp_delta, sp->disable_deblocking_filter_idc};
    auto slice = pcm_slice(sp_params, f, surface_y(target), pitch, surface_uv(target), pitch);
    out.insert(out.end(), slice.begin(), slice.end());
    pictures.push_back(pic);
}

VADisplay fake_get_display(int) { return g_fake; }
VAStatus fake_initialize(VADisplay dpy, int* major, int* minor) {
    *major = 1;
    *minor = 17;
    F(dpy).initialized = F(dpy).d.init_ok;
    return F(dpy).d.init_ok ? VA_STATUS_SUCCESS : kFail;
}
VAStatus fake_terminate(VADisplay dpy) {
    F(dpy).terminated = true;
    return VA_STATUS_SUCCESS;
}
int fake_max_entrypoints(VADisplay) { return 4; }
VAStatus fake_query_entrypoints(VADisplay dpy, VAProfile profile, VAEntrypoint* list, int* n) {
    for (const auto& [p, points] : F(dpy).d.offer)
        if (p == profile) {
            *n = int(points.size());
            std::copy(points.begin(), points.end(), list);
            return VA_STATUS_SUCCESS;
        }
    return VA_STATUS_ERROR_UNSUPPORTED_PROFILE;
}
VAStatus fake_get_config_attributes(VADisplay dpy, VAProfile, VAEntrypoint, VAConfigAttrib* a, int n) {
    for (int i = 0; i < n; ++i) {
        switch (a[i].type) {
            case VAConfigAttribRTFormat: a[i].value = F(dpy).d.rt_formats; break;
            case VAConfigAttribRateControl: a[i].value = F(dpy).d.rc_modes; break;
            case VAConfigAttribEncPackedHeaders: a[i].value = F(dpy).d.packed; break;
            default: a[i].value = VA_ATTRIB_NOT_SUPPORTED;
        }
    }
    return VA_STATUS_SUCCESS;
}
VAStatus fake_create_config(VADisplay dpy, VAProfile profile, VAEntrypoint entry, VAConfigAttrib* a, int n,
                            VAConfigID* id) {
    Fake& f = F(dpy);
    if (f.fails("vaCreateConfig")) return kFail;
    f.profile = profile;
    f.entrypoint = entry;
    for (int i = 0; i < n; ++i) {
        if (a[i].type == VAConfigAttribRateControl) f.config_rc = a[i].value;
        if (a[i].type == VAConfigAttribEncPackedHeaders) {
            f.config_packed = a[i].value;
            f.config_packed_given = true;
        }
    }
    ++f.configs;
    *id = 7;
    return VA_STATUS_SUCCESS;
}
VAStatus fake_destroy_config(VADisplay dpy, VAConfigID) {
    --F(dpy).configs;
    return VA_STATUS_SUCCESS;
}
VAStatus fake_create_surfaces(VADisplay dpy, unsigned format, unsigned w, unsigned h, VASurfaceID* s, unsigned n,
                              VASurfaceAttrib*, unsigned) {
    Fake& f = F(dpy);
    if (format != VA_RT_FORMAT_YUV420) return kFail;
    f.sw = w;
    f.sh = h;
    f.pitch = w + 64;  // drivers pad their rows
    for (unsigned i = 0; i < n; ++i) {
        s[i] = f.next_id++;
        f.surfaces[s[i]].assign(size_t(f.pitch) * h * 3 / 2, 0x5a);
    }
    return VA_STATUS_SUCCESS;
}
VAStatus fake_destroy_surfaces(VADisplay dpy, VASurfaceID* s, int n) {
    for (int i = 0; i < n; ++i) F(dpy).surfaces.erase(s[i]);
    return VA_STATUS_SUCCESS;
}
VAStatus fake_create_context(VADisplay dpy, VAConfigID, int w, int h, int, VASurfaceID*, int, VAContextID* ctx) {
    Fake& f = F(dpy);
    if (unsigned(w) != f.sw || unsigned(h) != f.sh) f.faults.push_back("context and surfaces differ in size");
    ++f.contexts;
    *ctx = 9;
    return VA_STATUS_SUCCESS;
}
VAStatus fake_destroy_context(VADisplay dpy, VAContextID) {
    --F(dpy).contexts;
    return VA_STATUS_SUCCESS;
}
VAStatus fake_create_buffer(VADisplay dpy, VAContextID, VABufferType type, unsigned size, unsigned n, void* data,
                            VABufferID* id) {
    Fake& f = F(dpy);
    if (f.fails("vaCreateBuffer") && type != VAEncCodedBufferType) return kFail;
    Buffer b;
    b.type = type;
    b.data.resize(size_t(size) * n);
    if (data) std::memcpy(b.data.data(), data, b.data.size());
    *id = f.next_id++;
    if (type == VAEncCodedBufferType) f.coded = *id;
    f.buffers[*id] = std::move(b);
    return VA_STATUS_SUCCESS;
}
VAStatus fake_destroy_buffer(VADisplay dpy, VABufferID id) {
    return F(dpy).buffers.erase(id) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_BUFFER;
}
VAStatus fake_map_buffer(VADisplay dpy, VABufferID id, void** p) {
    Fake& f = F(dpy);
    if (f.fails("vaMapBuffer")) return kFail;
    auto it = f.buffers.find(id);
    if (it == f.buffers.end()) return VA_STATUS_ERROR_INVALID_BUFFER;
    if (id == f.coded) {
        f.segment = VACodedBufferSegment{};
        f.segment.size = uint32_t(f.out.size());
        f.segment.buf = f.out.data();
        *p = &f.segment;
    } else {
        *p = it->second.lent ? it->second.lent : it->second.data.data();
    }
    return VA_STATUS_SUCCESS;
}
VAStatus fake_unmap_buffer(VADisplay, VABufferID) { return VA_STATUS_SUCCESS; }
VAImage nv12_image(Fake& f, VAImageID id, VABufferID buf) {
    VAImage i{};
    i.image_id = id;
    i.format.fourcc = VA_FOURCC_NV12;
    i.buf = buf;
    i.width = uint16_t(f.sw);
    i.height = uint16_t(f.sh);
    i.num_planes = 2;
    i.pitches[0] = i.pitches[1] = f.pitch;
    i.offsets[1] = f.pitch * f.sh;
    return i;
}
VAStatus fake_derive_image(VADisplay dpy, VASurfaceID s, VAImage* image) {
    Fake& f = F(dpy);
    if (!f.d.derive) return kFail;
    VABufferID buf = f.next_id++;
    f.buffers[buf] = Buffer{VAImageBufferType, {}, f.surfaces.at(s).data()};
    VAImageID id = f.next_id++;
    *image = nv12_image(f, id, buf);
    f.images[id] = {buf, *image};
    return VA_STATUS_SUCCESS;
}
VAStatus fake_create_image(VADisplay dpy, VAImageFormat* format, int w, int h, VAImage* image) {
    Fake& f = F(dpy);
    if (format->fourcc != VA_FOURCC_NV12 || unsigned(w) != f.sw || unsigned(h) != f.sh) return kFail;
    VABufferID buf = f.next_id++;
    f.buffers[buf] = Buffer{VAImageBufferType, std::vector<uint8_t>(size_t(f.pitch) * f.sh * 3 / 2), nullptr};
    VAImageID id = f.next_id++;
    *image = nv12_image(f, id, buf);
    f.images[id] = {buf, *image};
    return VA_STATUS_SUCCESS;
}
VAStatus fake_destroy_image(VADisplay dpy, VAImageID id) {
    Fake& f = F(dpy);
    auto it = f.images.find(id);
    if (it == f.images.end()) return VA_STATUS_ERROR_INVALID_IMAGE;
    f.buffers.erase(it->second.first);
    f.images.erase(it);
    return VA_STATUS_SUCCESS;
}
VAStatus fake_put_image(VADisplay dpy, VASurfaceID s, VAImageID id, int, int, unsigned w, unsigned h, int, int,
                        unsigned, unsigned) {
    Fake& f = F(dpy);
    if (w != f.sw || h != f.sh) f.faults.push_back("partial put");
    const auto& mem = f.buffers.at(f.images.at(id).first).data;
    std::copy(mem.begin(), mem.end(), f.surfaces.at(s).begin());
    return VA_STATUS_SUCCESS;
}
VAStatus fake_begin_picture(VADisplay dpy, VAContextID, VASurfaceID target) {
    Fake& f = F(dpy);
    if (f.fails("vaBeginPicture")) return kFail;
    if (f.open_picture) f.faults.push_back("picture begun twice");
    f.open_picture = true;
    f.target = target;
    f.rendered.clear();
    return VA_STATUS_SUCCESS;
}
VAStatus fake_render_picture(VADisplay dpy, VAContextID, VABufferID* ids, int n) {
    Fake& f = F(dpy);
    if (f.fails("vaRenderPicture")) return kFail;
    f.rendered.insert(f.rendered.end(), ids, ids + n);
    return VA_STATUS_SUCCESS;
}
VAStatus fake_end_picture(VADisplay dpy, VAContextID) {
    Fake& f = F(dpy);
    f.open_picture = false;
    if (f.fails("vaEndPicture")) return kFail;
    f.code_picture();
    return VA_STATUS_SUCCESS;
}
VAStatus fake_sync_surface(VADisplay dpy, VASurfaceID) {
    return F(dpy).fails("vaSyncSurface") ? kFail : VA_STATUS_SUCCESS;
}

VaApi fake_api() {
    VaApi a;
    a.get_display = fake_get_display;
    a.initialize = fake_initialize;
    a.terminate = fake_terminate;
    a.max_entrypoints = fake_max_entrypoints;
    a.query_entrypoints = fake_query_entrypoints;
    a.get_config_attributes = fake_get_config_attributes;
    a.create_config = fake_create_config;
    a.destroy_config = fake_destroy_config;
    a.create_surfaces = fake_create_surfaces;
    a.destroy_surfaces = fake_destroy_surfaces;
    a.create_context = fake_create_context;
    a.destroy_context = fake_destroy_context;
    a.create_buffer = fake_create_buffer;
    a.destroy_buffer = fake_destroy_buffer;
    a.map_buffer = fake_map_buffer;
    a.unmap_buffer = fake_unmap_buffer;
    a.derive_image = fake_derive_image;
    a.create_image = fake_create_image;
    a.destroy_image = fake_destroy_image;
    a.put_image = fake_put_image;
    a.begin_picture = fake_begin_picture;
    a.render_picture = fake_render_picture;
    a.end_picture = fake_end_picture;
    a.sync_surface = fake_sync_surface;
    return a;
}

// A stand-in driver for one test; the encoder opens a real file as its node (the stand-in
// ignores it).
struct Rig {
    Fake fake;
    VaApi api = fake_api();
    explicit Rig(Driver d) {
        fake.d = std::move(d);
        g_fake = &fake;
    }
    ~Rig() { g_fake = nullptr; }
    std::unique_ptr<VideoEncoder> encoder() { return make_vaapi_encoder(api, "/dev/null"); }
};

Nv12Picture view(const Nv12& p) { return {p.y.data(), p.w, p.uv.data(), p.w, p.w, p.h}; }

std::vector<unsigned> types(const AccessUnit& au) { return h264::nal_types(au.data.data(), au.data.size()); }

constexpr uint32_t kW = 200, kH = 100;  // not whole macroblocks either way: the padding and cropping show

}  // namespace

TEST(VaapiEncoder, CodesThePicturesAsAskedOnEachKindOfDriver) {
    struct Case {
        const char* what;
        Driver d;
        VAProfile profile;
        VAEntrypoint entrypoint;
        uint32_t rc, packed;
    } cases[] = {
        {"packed parameter sets, surfaces lent",
         {},
         VAProfileH264ConstrainedBaseline,
         VAEntrypointEncSlice,
         VA_RC_CBR,
         VA_ENC_PACKED_HEADER_SEQUENCE},
        {"main profile, low power, images put",
         {.offer = {{VAProfileH264Main, {VAEntrypointVLD, VAEntrypointEncSliceLP}}},
          .packed = VA_ENC_PACKED_HEADER_SEQUENCE | VA_ENC_PACKED_HEADER_SLICE,
          .derive = false},
         VAProfileH264Main,
         VAEntrypointEncSliceLP,
         VA_RC_CBR,
         VA_ENC_PACKED_HEADER_SEQUENCE},
        {"fixed quantiser, the driver's own parameter sets",
         {.rc_modes = VA_RC_CQP, .packed = VA_ATTRIB_NOT_SUPPORTED, .writes_parameter_sets = true},
         VAProfileH264ConstrainedBaseline,
         VAEntrypointEncSlice,
         VA_RC_CQP,
         0},
        {"packed parameter sets left out: ours go ahead",
         {.packed = VA_ENC_PACKED_HEADER_SEQUENCE, .drops_packed = true},
         VAProfileH264ConstrainedBaseline,
         VAEntrypointEncSlice,
         VA_RC_CBR,
         VA_ENC_PACKED_HEADER_SEQUENCE},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.d);
        {
            auto enc = rig.encoder();
            ASSERT_TRUE(enc->configure({kW, kH, 3000000, 30}));
            EXPECT_EQ(rig.fake.profile, c.profile);
            EXPECT_EQ(rig.fake.entrypoint, c.entrypoint);
            EXPECT_EQ(rig.fake.config_rc, c.rc);
            EXPECT_EQ(rig.fake.config_packed, c.packed);
            EXPECT_EQ(rig.fake.config_packed_given, c.d.packed != VA_ATTRIB_NOT_SUPPORTED);

            Decoder dec;
            // first picture, a delta frame, a new rate (a delta frame still), a key frame asked for
            const bool force[] = {false, false, false, true, false};
            for (int i = 0; i < 5; ++i) {
                SCOPED_TRACE("picture " + std::to_string(i));
                if (i == 2) enc->set_rate(1200000, 15);
                Nv12 pic(kW, kH, unsigned(i + 1));
                AccessUnit au;
                ASSERT_TRUE(enc->encode(view(pic), i * 33000, force[i], au));
                const bool key = i == 0 || force[i];
                EXPECT_EQ(au.key, key);
                auto t = types(au);
                if (key) EXPECT_EQ(t, (std::vector<unsigned>{7, 8, 5}));
                else EXPECT_EQ(t, (std::vector<unsigned>{1}));
                Nv12 shown;
                ASSERT_TRUE(dec.decode(au.data, shown));
                EXPECT_TRUE(shown == pic) << "decoded " << shown.w << "x" << shown.h;
                EXPECT_EQ(rig.fake.param_buffers(), 0u) << "buffers left";
                const Picture& p = rig.fake.pictures.back();
                if (c.rc == VA_RC_CQP) {
                    EXPECT_FALSE(p.rc);
                    EXPECT_EQ(au.qp, max_qp_for(3000000));
                } else {
                    EXPECT_EQ(au.qp, 26);  // the stand-in keeps the picture's quantiser
                    EXPECT_EQ(bool(p.rc), key || i == 2);
                    if (p.rc) {
                        EXPECT_EQ(p.rc->bits_per_second, i >= 2 ? 1200000u : 3000000u);
                        EXPECT_EQ(p.rc->max_qp, uint32_t(max_qp_for(3000000)));
                        EXPECT_TRUE(p.rc->rc_flags.bits.disable_frame_skip);
                        ASSERT_TRUE(p.framerate);
                        EXPECT_EQ(*p.framerate, (i >= 2 ? 1500u : 3000u) | (100u << 16));
                    }
                }
            }
            EXPECT_FALSE(enc->failed());
            EXPECT_EQ(rig.fake.faults, std::vector<std::string>{});
        }
        EXPECT_TRUE(rig.fake.terminated);
        EXPECT_EQ(rig.fake.configs, 0);
        EXPECT_EQ(rig.fake.contexts, 0);
        EXPECT_TRUE(rig.fake.surfaces.empty());
        EXPECT_TRUE(rig.fake.buffers.empty());
    }
}

TEST(VaapiEncoder, RefusesDriversItCannotUse) {
    struct Case {
        const char* what;
        Driver d;
    } cases[] = {
        {"no display", {.init_ok = false}},
        {"decoding only", {.offer = {{VAProfileH264ConstrainedBaseline, {VAEntrypointVLD}}}}},
        {"no 4:2:0 surfaces", {.rt_formats = VA_RT_FORMAT_YUV444}},
        {"neither constant rate nor fixed quantiser", {.rc_modes = VA_RC_VBR}},
        {"no config", {.fail_call = "vaCreateConfig"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.d);
        auto enc = rig.encoder();
        EXPECT_FALSE(enc->configure({kW, kH, 3000000, 30}));
        enc.reset();
        EXPECT_EQ(rig.fake.configs, 0);
        EXPECT_TRUE(rig.fake.surfaces.empty());
    }
    Rig rig({});
    EXPECT_FALSE(rig.encoder()->configure({kW, kH + 1, 3000000, 30}));  // odd sizes: the caller's to avoid
}

TEST(VaapiEncoder, AFaultingDriverFailsTheEncoderForGood) {
    for (const char* call :
         {"vaCreateBuffer", "vaMapBuffer", "vaBeginPicture", "vaRenderPicture", "vaEndPicture", "vaSyncSurface"}) {
        SCOPED_TRACE(call);
        Rig rig({});
        auto enc = rig.encoder();
        ASSERT_TRUE(enc->configure({kW, kH, 3000000, 30}));
        Nv12 pic(kW, kH, 1);
        AccessUnit au;
        ASSERT_TRUE(enc->encode(view(pic), 0, false, au));
        rig.fake.d.fail_call = call;
        EXPECT_FALSE(enc->encode(view(pic), 33000, false, au));
        EXPECT_TRUE(enc->failed());
        EXPECT_FALSE(rig.fake.open_picture) << "a begun picture was left open";
        EXPECT_EQ(rig.fake.param_buffers(), 0u);
        rig.fake.d.fail_call.clear();
        EXPECT_FALSE(enc->encode(view(pic), 66000, true, au));  // no more pictures from a device that faulted
    }
    // A driver that writes no parameter sets ahead of a key frame and takes none from us.
    Rig rig({.packed = 0});
    auto enc = rig.encoder();
    ASSERT_TRUE(enc->configure({kW, kH, 3000000, 30}));
    Nv12 pic(kW, kH, 1);
    AccessUnit au;
    EXPECT_FALSE(enc->encode(view(pic), 0, false, au));
    EXPECT_TRUE(enc->failed());
}

// The share goes on in software when the hardware encoder faults: the picture it failed on comes
// out of OpenH264 as a key frame, at once, and so do the pictures after it.
TEST(VaapiEncoder, ASoftwareEncoderTakesOverWhenTheHardwareOneFaults) {
    Rig rig({});
    // Configured as the own path configures every encoder: a quantiser of the caller's where the
    // encoder takes one (the hardware one does not, so the caller never sets one).
    EncoderConfig config{kW, kH, 3000000, 30, 0, 51};
    auto hw = rig.encoder();
    ASSERT_TRUE(hw->configure(config));
    auto enc = with_software_fallback(std::move(hw), config);
    Decoder dec;
    Nv12 shown;
    AccessUnit au;
    Nv12 first(kW, kH, 1);
    ASSERT_TRUE(enc->encode(view(first), 0, false, au));
    ASSERT_TRUE(dec.decode(au.data, shown));
    EXPECT_STREQ(enc->name(), "VAAPI");
    enc->set_rate(2000000, 20);

    rig.fake.d.fail_call = "vaEndPicture";
    Nv12 second(kW, kH, 2);
    ASSERT_TRUE(enc->encode(view(second), 33000, false, au));
    EXPECT_STREQ(enc->name(), "OpenH264");
    EXPECT_FALSE(enc->failed());
    EXPECT_TRUE(au.key);
    EXPECT_EQ(types(au).front(), 7u);
    ASSERT_TRUE(dec.decode(au.data, shown));
    double se = 0;
    for (size_t i = 0; i < shown.y.size(); ++i) se += std::pow(double(shown.y[i]) - double(second.y[i]), 2);
    EXPECT_GT(10 * std::log10(255.0 * 255.0 * double(shown.y.size()) / std::max(se, 1.0)), 30.0);
    // The planar picture the own path keeps reaches the software encoder too.
    std::vector<uint8_t> u(first.uv.size() / 2), v(u.size());
    for (size_t i = 0; i < u.size(); ++i) {
        u[i] = first.uv[2 * i];
        v[i] = first.uv[2 * i + 1];
    }
    ASSERT_TRUE(enc->encode_planar({first.y.data(), kW, u.data(), v.data(), kW / 2, kW, kH}, 66000, false, au));
    EXPECT_STREQ(enc->name(), "OpenH264");
    ASSERT_TRUE(dec.decode(au.data, shown));
    se = 0;
    for (size_t i = 0; i < shown.uv.size(); ++i) se += std::pow(double(shown.uv[i]) - double(first.uv[i]), 2);
    EXPECT_GT(10 * std::log10(255.0 * 255.0 * double(shown.uv.size()) / std::max(se, 1.0)), 30.0);
}

TEST(EncoderChoice, ANodeThatIsNoVaapiDeviceFallsBackToSoftware) {
    // Real libva, on a file that opens but is no render node.
    auto e = make_encoder({64, 48, 300000, 30}, [] { return std::vector<std::string>{"/dev/null"}; });
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->name(), "OpenH264");
}
