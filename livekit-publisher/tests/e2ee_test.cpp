/*
 * Checks the encryption helpers one by one, with no room or connection: limits on a shared key,
 * the join options built from it, the spellings of a key that logs must hide, and two verdicts on
 * encryption state. Inputs are built in memory, mostly as tables whose rows pair an input with the
 * wanted answer. Keys travel as bytes with an explicit length, since they may hold NUL. The
 * redaction test is the one that changes state outside itself: it registers its secrets before
 * calling redact and withdraws them afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "e2ee.h"
#include "text.h"

using namespace lkpub;

namespace {

// Matches whole elements: a form that merely occurs inside a longer string does not count.
bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

TEST(E2ee, KeyBoundsAndWeakKeys) {
    // Longer than the largest length tried, 1025, so each call reads inside the buffer. The
    // repeated block has 8 different bytes, so a prefix of 8 or more can fail on length alone.
    std::string k;
    while (k.size() < 2000) k += "abcdefgh";
    auto p = [&](size_t n) { return shared_key_problem(reinterpret_cast<const uint8_t*>(k.data()), n); };
    EXPECT_EQ(p(0), "encryption key: shorter than 8 bytes");
    EXPECT_EQ(p(7), "encryption key: shorter than 8 bytes");
    EXPECT_EQ(p(8), "");
    EXPECT_EQ(p(1024), "");
    EXPECT_EQ(p(1025), "encryption key: longer than 1024 bytes");
    // 16 lies within the length limits, so the null pointer is what decides the message.
    EXPECT_EQ(shared_key_problem(nullptr, 16), "encryption key: null");
    // Patterns of fewer than 4 different bytes; binary keys with NUL bytes in them still pass.
    struct Case {
        // Rows with NUL bytes pass a count to std::string; built from a bare literal, the key
        // would end at its first NUL.
        std::string key;
        // Different bytes are counted, not repetition: "abcabcab" has 3 and is refused, while
        // "abcdabcd" repeats too but has 4 and passes.
        bool weak;
    } cases[] = {
        {std::string(8, '\0'), true},
        {std::string(1024, 'k'), true},
        {"abababab", true},
        {"12121212", true},
        {"abcabcab", true},
        {"abcdabcd", false},
        {std::string("\0\1\2\3\0\1\2\3", 8), false},
        {"correct horse battery staple", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shared_key_problem(reinterpret_cast<const uint8_t*>(c.key.data()), c.key.size()),
                  c.weak ? "encryption key: too weak: fewer than 4 different bytes" : "")
            << c.key.size() << " bytes";
    }
}

TEST(E2ee, JoinOptionsMatchTheWebClientDefaults) {
    auto o = e2ee_options(std::string("pass\0word", 9));
    EXPECT_EQ(o.encryption_type(), proto::GCM);
    const auto& kp = o.key_provider_options();
    EXPECT_EQ(kp.shared_key(), std::string("pass\0word", 9)) << "the key is taken as bytes, NUL included";
    // PBKDF2 mixes the salt into its result, so a peer using another salt would derive a different
    // key from the same shared key.
    EXPECT_EQ(kp.ratchet_salt(), "LKFrameEncryptionKey");
    EXPECT_EQ(kp.key_derivation_function(), proto::PBKDF2);
    EXPECT_EQ(kp.key_ring_size(), 16);
    EXPECT_TRUE(o.IsInitialized()) << "every required field of the engine's message is set";
}

TEST(E2ee, KeyFormsAreTheKnownEncodings) {
    // One, two and three trailing bytes exercise every base64 padding case.
    struct Case {
        // The lengths 8, 3 and 10 leave 2, 0 and 1 bytes after whole groups of three, hence one,
        // no and two padding signs. The second key encodes to the digits 62 and 63 alone, where
        // the two base64 alphabets differ.
        std::string key, hex, b64, b64url;
    } cases[] = {
        {"hunter2\xff", "68756e74657232ff", "aHVudGVyMv8=", "aHVudGVyMv8"},
        {"\xfb\xff\xbf", "fbffbf", "+/+/", "-_-_"},
        {"abcdefghij", "6162636465666768696a", "YWJjZGVmZ2hpag==", "YWJjZGVmZ2hpag"},
    };
    for (const auto& c : cases) {
        auto forms = key_secrets(c.key);
        EXPECT_TRUE(has(forms, c.key));
        EXPECT_TRUE(has(forms, c.hex)) << c.hex;
        std::string upper = c.hex;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        EXPECT_TRUE(has(forms, upper)) << upper;
        EXPECT_TRUE(has(forms, c.b64)) << c.b64;
        EXPECT_TRUE(has(forms, c.b64url)) << c.b64url;
    }
    // A byte list as a debug print shows it: decimal values, comma and space between them, in
    // brackets.
    EXPECT_TRUE(has(key_secrets("ab\x01"), "[97, 98, 1]"));
}

TEST(E2ee, RegisteredKeyFormsAreRedacted) {
    const std::string key = "correct horse battery staple";
    auto forms = key_secrets(key);
    register_secrets(forms);
    // The literals are wrapped in std::string because a braced list in a range-for needs a single
    // element type.
    for (const std::string& text :
         {"key=" + key, std::string("shared_key: 636f727265637420686f727365206261747465727920737461706c65 end"),
          std::string("Y29ycmVjdCBob3JzZSBiYXR0ZXJ5IHN0YXBsZQ==")}) {
        std::string out = redact(text);
        EXPECT_NE(out.find("[redacted]"), std::string::npos) << out;
        // Looks for all forms, not just the one put in, so no other spelling of the key may be
        // left in the output.
        for (const auto& f : forms) EXPECT_EQ(out.find(f), std::string::npos) << out;
    }
    // The expectations above do not end the test when they fail, so this is still reached and
    // later tests do not inherit the secrets.
    withdraw_secrets(forms);
    EXPECT_EQ(redact("no secret here"), "no secret here");
}

TEST(E2ee, EveryTrackNeedsAnEnabledCryptorOfOurs) {
    auto cryptor = [](const char* who, const char* sid, bool on) {
        proto::FrameCryptor c;
        c.set_participant_identity(who);
        c.set_track_sid(sid);
        c.set_key_index(0);
        c.set_enabled(on);
        return c;
    };
    // Each of these tracks needs its own enabled cryptor under our identity; one good cryptor does
    // not cover the other track.
    const std::vector<std::string> ours{"TR_v", "TR_a"};
    struct Case {
        std::vector<proto::FrameCryptor> cryptors;
        bool want;
        const char* why;
    } cases[] = {
        {{cryptor("me", "TR_v", true), cryptor("me", "TR_a", true)}, true, "both encrypted"},
        {{cryptor("me", "TR_v", true)}, false, "audio sender without a cryptor"},
        {{cryptor("me", "TR_v", true), cryptor("me", "TR_a", false)}, false, "a disabled cryptor passes frames clear"},
        {{cryptor("me", "TR_v", true), cryptor("you", "TR_a", true)}, false, "someone else's cryptor"},
        {{}, false, "none yet"},
    };
    for (const auto& c : cases) EXPECT_EQ(all_encrypting(c.cryptors, "me", ours), c.want) << c.why;
}

TEST(E2ee, OnlyOurOwnSendersFailingEndTheShare) {
    auto event = [](const char* who, proto::EncryptionState state) {
        proto::RoomEvent e;
        e.set_room_handle(1);
        // The mutable call creates the state-change part of the event, which the bare RoomEvent in
        // the last row lacks.
        e.mutable_e2ee_state_changed()->set_participant_identity(who);
        e.mutable_e2ee_state_changed()->set_state(state);
        return e;
    };
    struct Case {
        proto::RoomEvent event;
        bool want;
        const char* why;
    } cases[] = {
        {event("me", proto::ENCRYPTION_FAILED), true, "our sender cannot encrypt"},
        {event("me", proto::MISSING_KEY), true, "our sender has no key for its index"},
        {event("me", proto::INTERNAL_ERROR), true, "our cryptor broke"},
        {event("me", proto::OK), false, "encrypting"},
        {event("me", proto::NEW), false, "not started yet"},
        {event("me", proto::KEY_RATCHETED), false, "a ratchet is no failure"},
        {event("me", proto::DECRYPTION_FAILED), false, "we receive nothing"},
        {event("viewer", proto::ENCRYPTION_FAILED), false, "someone else's sender"},
        {event("mee", proto::MISSING_KEY), false, "an identity that only starts like ours"},
        {proto::RoomEvent(), false, "another kind of event"},
    };
    for (const auto& c : cases) EXPECT_EQ(own_encryption_failure(c.event, "me"), c.want) << c.why;
}
