/*
 * Finds the quantiser of a picture by parsing just enough H.264 header syntax to reach the slice's
 * QP delta. The reader walks the NAL units in order, and sequence and picture parameter sets
 * update members that persist across calls, so a slice can be read only after a usable set of
 * both. Fields are skipped in exact bitstream order, since one misread width would shift
 * everything after it.
 */
#include "h264_qp.h"

#include <vector>

namespace lkpub {

namespace {

// Exp-Golomb reader over a NAL unit's payload with the emulation prevention bytes removed.
class Bits {
public:
    Bits(const uint8_t* d, size_t n) {
        rbsp_.reserve(n);
        int zeros = 0;
        for (size_t i = 0; i < n; ++i) {
            // A 3 after two zeros is stuffing: 00 00 03 01 becomes 00 00 01. The zero count
            // restarts there, so a following 00 00 03 is unstuffed too.
            if (zeros >= 2 && d[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = d[i] == 0 ? zeros + 1 : 0;
            rbsp_.push_back(d[i]);
        }
    }
    bool ok() const { return ok_; }
    uint32_t u(unsigned n) {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    uint32_t ue() {
        // The loop also consumes the 1 that ends the zeros. For 00101, zeros is 2 and the
        // remaining bits 01 give 3 + 1 = 4. The limit of 31 keeps the shift within 32 bits.
        unsigned zeros = 0;
        while (ok_ && bit() == 0)
            if (++zeros > 31) ok_ = false;
        if (!ok_) return 0;
        return (1u << zeros) - 1 + u(zeros);
    }
    int32_t se() {
        uint32_t k = ue();
        // Odd codes are positive and even ones negative: 3 gives 2, 4 gives -2.
        return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }

private:
    uint32_t bit() {
        // Reading past the end yields zeros and clears ok_ for good, so callers can parse on and
        // check once.
        if (pos_ >= rbsp_.size() * 8) {
            ok_ = false;
            return 0;
        }
        uint32_t b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
        ++pos_;
        return b;
    }
    std::vector<uint8_t> rbsp_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace

std::optional<int> SliceQpReader::read(const uint8_t* data, size_t size) {
    // Walk the NAL units between start codes.
    size_t i = 0;
    auto next_start = [&](size_t from) {
        for (size_t k = from; k + 2 < size; ++k)
            if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1) return k + 3;
        return size;
    };
    i = next_start(0);
    while (i < size) {
        size_t end = next_start(i);
        size_t nal_end = end == size ? size : end - 3;
        while (nal_end > i && data[nal_end - 1] == 0) --nal_end;  // trailing zeros of a 4-byte start code
        const uint8_t header = data[i];
        const int type = header & 0x1f, ref_idc = (header >> 5) & 3;
        Bits b(data + i + 1, nal_end - i - 1);
        if (type == 7) {
            const uint32_t profile = b.u(8);
            b.u(16);  // constraint flags, level
            b.ue();   // sps id
            if (profile != 66 && profile != 77) {
                sps_ok_ = false;  // would carry chroma format and scaling lists
            } else {
                log2_max_frame_num_ = b.ue() + 4;
                poc_type_ = b.ue();
                if (poc_type_ == 0) log2_max_poc_lsb_ = b.ue() + 4;
                // Order count type 1 would add slice header fields that are not skipped below.
                sps_ok_ = b.ok() && poc_type_ != 1 && log2_max_frame_num_ <= 16;
            }
        } else if (type == 8) {
            b.ue();
            b.ue();
            const bool cabac = b.u(1);
            b.u(1);
            const uint32_t groups = b.ue();
            b.ue();
            b.ue();
            b.u(1);
            b.u(2);
            pic_init_qp_ = 26 + b.se();
            b.se();
            b.se();
            b.u(1);
            b.u(1);
            redundant_pic_cnt_ = b.u(1);
            // CABAC would add a slice header field, and several slice groups would add fields to
            // this set.
            pps_ok_ = b.ok() && !cabac && groups == 0;
        } else if ((type == 1 || type == 5) && sps_ok_ && pps_ok_) {
            b.ue();  // first mb
            const uint32_t slice_type = b.ue() % 5;
            b.ue();  // pps id
            b.u(log2_max_frame_num_);
            if (type == 5) b.ue();  // idr pic id
            if (poc_type_ == 0) b.u(log2_max_poc_lsb_);
            if (redundant_pic_cnt_) b.ue();
            if (slice_type == 0) {   // P
                if (b.u(1)) b.ue();  // num_ref_idx override
                if (b.u(1)) {        // ref pic list modification
                    for (uint32_t op = b.ue(); b.ok() && op != 3; op = b.ue()) b.ue();
                }
            } else if (slice_type != 2) {
                return std::nullopt;  // B, SP, SI: not baseline
            }
            if (ref_idc != 0) {
                if (type == 5) {
                    b.u(2);
                } else if (b.u(1)) {
                    // Operation 3 carries two values, hence its place in two of the tests; 0 ends
                    // the list.
                    for (uint32_t op = b.ue(); b.ok() && op != 0; op = b.ue()) {
                        if (op == 1 || op == 3) b.ue();
                        if (op == 2) b.ue();
                        if (op == 3 || op == 6) b.ue();
                        if (op == 4) b.ue();
                    }
                }
            }
            // With an initial 23 and a delta of 5, the result is 28.
            const int qp = pic_init_qp_ + b.se();
            if (!b.ok() || qp < 0 || qp > 51) return std::nullopt;
            return qp;
        }
        i = end;
    }
    return std::nullopt;
}

}  // namespace lkpub
