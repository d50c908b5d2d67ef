// Our own H.264 encoding stage: one small interface that every encoder implements (OpenH264 in
// software here, VAAPI where a render node offers H.264 encoding, VideoToolbox on macOS later),
// and the choice between them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lkpub {

struct EncoderConfig {
    uint32_t width = 0, height = 0;  // even sizes; the picture is coded at this size
    uint32_t bitrate_bps = 0;        // target of the rate control
    double fps = 30;                 // frames the rate control spreads the target over
    // The coarsest quantiser a picture may get (0: max_qp_for(bitrate_bps)).
    int max_qp = 0;
    // Above 0: the caller sets each picture's quantiser (set_picture_qp), starting with this one,
    // in place of the encoder's rate control; bitrate_bps and max_qp are not used then.
    int qp = 0;
    // Moving content (a video, a game): coded with the tools for camera pictures, which cost a
    // third less CPU there than the screen-content tools that keep text sharp.
    bool motion = false;
};

// The quantiser cap for a target bit rate. A page turn costs far more than the per-frame budget,
// so the rate control codes it at its coarsest allowed quantiser: the cap is what a viewer sees
// of a new page. Narrow links get a coarser cap, and below 1 Mbit/s none, or the pictures would
// hold the link for seconds (measured: a 500 kbit/s uplink froze for 10 s with the cap of 3 Mbit/s).
int max_qp_for(uint32_t bitrate_bps);

// One NV12 picture, borrowed for the call.
struct Nv12Picture {
    const uint8_t* y = nullptr;
    uint32_t y_stride = 0;
    const uint8_t* uv = nullptr;
    uint32_t uv_stride = 0;
    uint32_t width = 0, height = 0;
};

// One planar 4:2:0 picture, borrowed for the call: how the own path keeps its last picture.
struct I420Picture {
    const uint8_t* y = nullptr;
    uint32_t y_stride = 0;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    uint32_t c_stride = 0;  // of both chroma planes
    uint32_t width = 0, height = 0;
};

// One coded picture as Annex B (start codes, parameter sets ahead of every key frame).
struct AccessUnit {
    std::vector<uint8_t> data;
    bool key = false;
    int qp = 0;  // average quantiser of the picture
};

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    // Sets the encoder up for pictures of config's size; false when it cannot code them.
    virtual bool configure(const EncoderConfig& config) = 0;
    // Codes one picture, a key frame when asked; false when nothing came out (an error, or the
    // rate control skipped it on a narrow link). The picture must have the configured size.
    virtual bool encode(const Nv12Picture& picture, int64_t timestamp_us, bool force_key, AccessUnit& out) = 0;
    // The same from planar chroma. Encoders that read planar chroma (OpenH264) take it as it is;
    // by default it is interleaved for encode().
    virtual bool encode_planar(const I420Picture& picture, int64_t timestamp_us, bool force_key, AccessUnit& out);
    // Follows a new target without a key frame.
    virtual void set_rate(uint32_t bitrate_bps, double fps) = 0;
    // With a quantiser of the caller's (EncoderConfig::qp): the pictures coded from now on get
    // this one, without a key frame. The same picture coded again at one finer by 6 or more
    // refines it (a smaller step codes next to nothing). False where the encoder has no such mode.
    virtual bool set_picture_qp(int qp) {
        (void)qp;
        return false;
    }
    virtual const char* name() const = 0;
    // True once the encoder can code nothing more (its device or driver failed); an encode that
    // returned false without it only skipped that picture.
    virtual bool failed() const { return false; }
};

// Software H.264 (OpenH264, set up for screen content: constrained baseline, no skipped
// pictures above 1 Mbit/s, key frames only when asked and at its own scene changes).
std::unique_ptr<VideoEncoder> make_openh264_encoder();

// Hardware H.264 through VAAPI on the given render node; null where it cannot be opened.
std::unique_ptr<VideoEncoder> make_vaapi_encoder(const std::string& render_node);

// Render nodes (/dev/dri/renderD*) whose driver offers H.264 encoding (VAEntrypointEncSlice
// for a constrained baseline or main profile), first one first.
std::vector<std::string> vaapi_h264_encode_nodes();

enum class EncoderKind { Vaapi, Software };
struct EncoderChoice {
    EncoderKind kind = EncoderKind::Software;
    std::string render_node;  // for Vaapi
};

// VAAPI on the first node the probe finds, else software.
EncoderChoice choose_encoder(const std::function<std::vector<std::string>()>& probe);

// A configured hardware encoder that hands over to the software one when it fails while running:
// the picture it failed on is coded there at once, as a key frame (a new stream starts), so a
// fault shows viewers one key frame, not a frozen share.
std::unique_ptr<VideoEncoder> with_software_fallback(std::unique_ptr<VideoEncoder> hardware,
                                                     const EncoderConfig& config);

// The chosen encoder, configured; when the hardware one cannot be made or configured, the
// software one, which also takes over should the hardware one fail later. Null only when no
// encoder takes the configuration.
std::unique_ptr<VideoEncoder> make_encoder(
    const EncoderConfig& config, const std::function<std::vector<std::string>()>& probe = vaapi_h264_encode_nodes);

}  // namespace lkpub
