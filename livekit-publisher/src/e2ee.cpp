#include "e2ee.h"

#include <algorithm>

namespace lkpub {

std::string shared_key_problem(const uint8_t *key, size_t len) {
    if (!key) return "encryption key: null";
    const char *problem = keys::key_problem(std::string_view(reinterpret_cast<const char *>(key), len));
    return problem ? std::string("encryption key: ") + problem : std::string();
}

proto::E2eeOptions e2ee_options(std::string_view shared_key) {
    proto::E2eeOptions o;
    o.set_encryption_type(proto::GCM);
    auto *kp = o.mutable_key_provider_options();
    kp->set_shared_key(std::string(shared_key));
    kp->set_ratchet_salt(std::string(kRatchetSalt));
    kp->set_ratchet_window_size(kRatchetWindow);
    kp->set_failure_tolerance(kFailureTolerance);
    kp->set_key_ring_size(kKeyRingSize);
    kp->set_key_derivation_function(proto::PBKDF2);
    return o;
}

namespace {

std::string hex(std::string_view s, const char *digits) {
    std::string o;
    for (unsigned char c : s) {
        o += digits[c >> 4];
        o += digits[c & 15];
    }
    return o;
}

std::string base64(std::string_view s, bool url, bool pad) {
    const char *a = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string o;
    size_t i = 0;
    for (; i + 3 <= s.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
        for (int k = 18; k >= 0; k -= 6) o += a[(v >> k) & 63];
    }
    if (size_t rest = s.size() - i) {
        uint32_t v = uint32_t(uint8_t(s[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(s[i + 1])) << 8 : 0);
        o += a[(v >> 18) & 63];
        o += a[(v >> 12) & 63];
        if (rest == 2) o += a[(v >> 6) & 63];
        if (pad) o.append(3 - rest, '=');
    }
    return o;
}

}  // namespace

std::vector<std::string> key_secrets(std::string_view key) {
    std::vector<std::string> out{std::string(key), hex(key, "0123456789abcdef"), hex(key, "0123456789ABCDEF"),
                                 base64(key, false, true), base64(key, false, false), base64(key, true, false)};
    // Rust's debug form of a byte vector: "[104, 117, ...]".
    std::string list = "[";
    for (size_t i = 0; i < key.size(); ++i) list += (i ? ", " : "") + std::to_string(uint8_t(key[i]));
    out.push_back(list + "]");
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool own_encryption_failure(const proto::RoomEvent &event, std::string_view identity) {
    if (!event.has_e2ee_state_changed()) return false;
    const auto &st = event.e2ee_state_changed();
    if (st.participant_identity() != identity) return false;
    switch (st.state()) {
        case proto::ENCRYPTION_FAILED:
        case proto::MISSING_KEY:
        case proto::INTERNAL_ERROR: return true;
        default: return false;  // new, ok, ratcheted, decryption failed
    }
}

bool all_encrypting(const std::vector<proto::FrameCryptor> &cryptors, std::string_view identity,
                    const std::vector<std::string> &ours) {
    return std::all_of(ours.begin(), ours.end(), [&](const std::string &sid) {
        return std::any_of(cryptors.begin(), cryptors.end(), [&](const proto::FrameCryptor &c) {
            return c.participant_identity() == identity && c.track_sid() == sid && c.enabled();
        });
    });
}

}  // namespace lkpub
