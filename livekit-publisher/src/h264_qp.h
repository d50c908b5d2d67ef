// The quantiser of coded H.264 pictures, read from their slice headers (the figure WebRTC's own
// statistics report as qpSum): our encoder's library does not report it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lkpub {

// Reads Annex B access units in stream order; keeps the parameter sets it has seen, since delta
// frames carry none. Constrained baseline only (progressive, CAVLC, one slice group), which is
// what our encoders write.
class SliceQpReader {
public:
    // The QP of the first slice of the unit, or none when it cannot be read (no parameter sets
    // seen yet, or a stream this reader does not follow).
    std::optional<int> read(const uint8_t* data, size_t size);

private:
    bool sps_ok_ = false, pps_ok_ = false;
    uint32_t log2_max_frame_num_ = 0, poc_type_ = 0, log2_max_poc_lsb_ = 0;
    bool redundant_pic_cnt_ = false;
    int pic_init_qp_ = 26;
};

}  // namespace lkpub
