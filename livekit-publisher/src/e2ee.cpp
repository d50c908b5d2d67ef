/*
 * Builds the encryption options for joining a room and judges, from the engine's events and
 * cryptor list, whether our own tracks are encrypted. Key rules and the list of a key's printable
 * forms are delegated to the keys and scan helpers; no state is kept between calls.
 */
#include "e2ee.h"

#include <algorithm>

#include "secret_scan.h"

namespace lkpub {

std::string shared_key_problem(const uint8_t* key, size_t len) {
    // Checked before the view is built, since a null pointer with a non-zero length must not reach
    // the key rules.
    if (!key) return "encryption key: null";
    const char* problem = keys::key_problem(std::string_view(reinterpret_cast<const char*>(key), len));
    return problem ? std::string("encryption key: ") + problem : std::string();
}

proto::E2eeOptions e2ee_options(std::string_view shared_key) {
    proto::E2eeOptions o;
    o.set_encryption_type(proto::GCM);
    auto* kp = o.mutable_key_provider_options();
    kp->set_shared_key(std::string(shared_key));
    kp->set_ratchet_salt(std::string(kRatchetSalt));
    kp->set_ratchet_window_size(kRatchetWindow);
    kp->set_failure_tolerance(kFailureTolerance);
    kp->set_key_ring_size(kKeyRingSize);
    kp->set_key_derivation_function(proto::PBKDF2);
    return o;
}

std::vector<std::string> key_secrets(std::string_view key) { return scan::key_forms(key); }

bool own_encryption_failure(const proto::RoomEvent& event, std::string_view identity) {
    if (!event.has_e2ee_state_changed()) return false;
    const auto& st = event.e2ee_state_changed();
    // Compared first because the same event type also carries other participants' states.
    if (st.participant_identity() != identity) return false;
    switch (st.state()) {
        case proto::ENCRYPTION_FAILED:
        case proto::MISSING_KEY:
        case proto::INTERNAL_ERROR: return true;
        default: return false;  // new, ok, ratcheted, decryption failed
    }
}

bool all_encrypting(const std::vector<proto::FrameCryptor>& cryptors, std::string_view identity,
                    const std::vector<std::string>& ours) {
    // With no tracks of ours the result is true, even if there are no cryptors. Otherwise a single
    // sid without a match makes it false, and a cryptor that exists but is disabled does not
    // count.
    return std::all_of(ours.begin(), ours.end(), [&](const std::string& sid) {
        return std::any_of(cryptors.begin(), cryptors.end(), [&](const proto::FrameCryptor& c) {
            return c.participant_identity() == identity && c.track_sid() == sid && c.enabled();
        });
    });
}

}  // namespace lkpub
