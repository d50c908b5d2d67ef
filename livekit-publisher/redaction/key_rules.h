// What a shared encryption key must be, for the publisher library and the capture helper alike
// (header-only, like secret_scan.h beside it).
#pragma once

#include <bitset>
#include <cstddef>
#include <string_view>

#include "lk_publisher.h"

namespace lkpub::keys {

// Bounds in bytes. The lower one keeps keys out of reach of a word-sized guess and makes them
// long enough to be redacted wherever they occur.
inline constexpr size_t kMinSharedKey = LK_PUBLISHER_MIN_SHARED_KEY_BYTES;
inline constexpr size_t kMaxSharedKey = LK_PUBLISHER_MAX_SHARED_KEY_BYTES;
// A key made of fewer different bytes is a pattern, not a secret ("\0\0\0\0\0\0\0\0", "aaaaaaaa",
// "abababab", "12121212"): guessed at once, and found by redaction inside ordinary text. A
// random 8-byte key has fewer than this with a chance of about one in a billion.
inline constexpr size_t kMinDistinctKeyBytes = LK_PUBLISHER_MIN_DISTINCT_KEY_BYTES;
static_assert(kMinSharedKey == 8 && kMaxSharedKey == 1024 && kMinDistinctKeyBytes == 4,
              "the texts below name these bounds");

inline size_t distinct_bytes(std::string_view key) {
    std::bitset<256> seen;
    for (unsigned char c : key) seen.set(c);
    return seen.count();
}

// Why `key` cannot be a shared key, or null when it can (the key itself is never quoted).
inline const char* key_problem(std::string_view key) {
    if (key.size() < kMinSharedKey) return "shorter than 8 bytes";
    if (key.size() > kMaxSharedKey) return "longer than 1024 bytes";
    if (distinct_bytes(key) < kMinDistinctKeyBytes) return "too weak: fewer than 4 different bytes";
    return nullptr;
}

}  // namespace lkpub::keys
