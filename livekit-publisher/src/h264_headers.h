// H.264 parameter sets of our own, for encoders that leave them to the caller (a VAAPI driver
// takes them as packed headers). One shape of stream: progressive, CAVLC, one reference frame, no
// reordering, picture order from frame_num (type 2), so that every decoder a viewer has shows each
// picture as soon as it arrives. The parameter sets always say constrained baseline, also where
// the encoder was set up for the main profile: the stream keeps to it (no CABAC, no B slices, no
// weighted prediction), and OpenH264's decoder (Firefox's) holds back each picture of a stream
// that says main, in case a later one comes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lkpub::h264 {

// MSB-first bit writer with exp-Golomb codes.
class BitWriter {
public:
    void u(unsigned bits, uint32_t value);
    void ue(uint32_t value);
    void se(int32_t value);
    // rbsp_trailing_bits: a one, then zeros up to the byte.
    void trailing();
    bool aligned() const { return bits_ % 8 == 0; }
    size_t bit_length() const { return bits_; }
    // The bits written, the last byte padded with zeros.
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    size_t bits_ = 0;
};

// Appends one NAL unit as Annex B (4-byte start code, header, payload with emulation prevention).
void append_nal(std::vector<uint8_t>& out, unsigned ref_idc, unsigned type, const std::vector<uint8_t>& rbsp);

struct StreamParams {
    uint32_t width = 0, height = 0;  // picture size; the coded size is in whole macroblocks
    uint32_t mb_width = 0, mb_height = 0;
    uint32_t crop_right = 0, crop_bottom = 0;  // in chroma samples (2 pixels)
    uint8_t level_idc = 0;
    uint32_t log2_max_frame_num = 8;
    uint32_t max_num_ref_frames = 1;
    int pic_init_qp = 26;
    bool deblocking_control = true;  // slice headers carry disable_deblocking_filter_idc
};

// The smallest level that carries the size at the frame rate.
uint8_t level_for(uint32_t mb_width, uint32_t mb_height, double fps);

// The parameters for pictures of an even size of at least 16 pixels a side.
StreamParams stream_params(uint32_t width, uint32_t height, double fps);

// SPS and PPS, each one Annex B NAL unit.
std::vector<uint8_t> sps(const StreamParams& p);
std::vector<uint8_t> pps(const StreamParams& p);

// NAL unit types of an Annex B stream, in order.
std::vector<unsigned> nal_types(const uint8_t* data, size_t size);

}  // namespace lkpub::h264
