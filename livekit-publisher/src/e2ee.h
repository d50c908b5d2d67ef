// Frame encryption settings: the key provider options we join with, the checks on a shared key,
// the forms under which a key could show up in a text (all of them secrets), and how the
// engine's encryption states of our own tracks are judged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "e2ee.pb.h"
#include "key_rules.h"
#include "lk_publisher.h"
#include "room.pb.h"

namespace lkpub {

namespace proto = livekit::proto;

// LiveKit's defaults, shared by its web client and its native SDKs: a passphrase given to either
// derives the same AES-GCM keys only with the same salt and derivation.
inline constexpr std::string_view kRatchetSalt = "LKFrameEncryptionKey";
inline constexpr int32_t kRatchetWindow = 16;
inline constexpr int32_t kFailureTolerance = -1;
inline constexpr int32_t kKeyRingSize = LK_PUBLISHER_KEY_RING_SIZE;

using keys::kMaxSharedKey;
using keys::kMinSharedKey;

// Empty when `len` bytes at `key` can be a shared key (key_rules.h), else why not (the key
// itself is never quoted).
std::string shared_key_problem(const uint8_t* key, size_t len);

// The options the room is joined with: AES-GCM, the shared key, LiveKit's default derivation.
proto::E2eeOptions e2ee_options(std::string_view shared_key);

// The key and the encodings an engine or library text might print it in (secret_scan.h's
// key_forms: hexadecimal, base64, lists of its bytes).
std::vector<std::string> key_secrets(std::string_view key);

// Whether a room event reports that one of our own senders (participant `identity`) cannot
// encrypt: encryption failed, its key is missing, or the cryptor broke. Other participants'
// states, and decryption (not ours to judge), are not.
bool own_encryption_failure(const proto::RoomEvent& event, std::string_view identity);

// Whether every track sid in `ours` has an enabled cryptor of `identity` among `cryptors`: a
// sender without one sends its frames in the clear.
bool all_encrypting(const std::vector<proto::FrameCryptor>& cryptors, std::string_view identity,
                    const std::vector<std::string>& ours);

}  // namespace lkpub
