/*
 * Exercises the path from captured samples to the publisher: converting float audio to 16-bit
 * stereo, counting and collecting what arrives, connecting and pushing frames, and keeping secrets
 * out of error text. Samples enter an Output through didOutputFrame and didOutputAudio, and its
 * room() holds the session that connect starts and disconnect ends. The fakes above the tests
 * supply buffers whose every property is chosen by the test. The publishing library is steered
 * through QUORVIX_FAKEPUB_ environment variables, which belong to the whole process, so a test
 * sets them before connect and unsets them afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "errors.h"
#include "output.h"
#include "redaction.h"
#include "redaction_cases.h"
#include "source.h"

using namespace quorvix;
using platform::AudioPlanes;

namespace {

// The spans point into the caller's vectors and copy nothing, so the planes must outlive the
// returned list. An empty plane becomes a span with a null pointer and no length.
AudioPlanes buffers(const std::vector<std::vector<float>>& planes) {
    AudioPlanes list;
    for (const auto& p : planes) list.push_back(p.empty() ? std::span<const float>() : std::span<const float>(p));
    return list;
}

}  // namespace

TEST(Interleave, ConversionTable) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> planes;
        uint32_t channels;
        bool planar;
        std::vector<int16_t> expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<Case> cases = {
        {"mono interleaved duplicates", {{0.5f, -0.5f}}, 1, false, {16383, 16383, -16383, -16383}},
        {"stereo interleaved", {{0.5f, -0.25f, 1.0f, -1.0f}}, 2, false, {16383, -8191, 32767, -32767}},
        {"clipping and truncation", {{1.5f, -1.5f, 0.99999f, nan}}, 2, false, {32767, -32767, 32766, 32767}},
        {"three channels drop the third and a partial frame",
         {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f}},
         3,
         false,
         {3276, 6553, 13106, 16383}},
        {"fewer samples than channels", {{0.1f, 0.2f}}, 3, false, {}},
        {"channels 0 counts as one", {{0.5f}}, 0, false, {16383, 16383}},
        {"planar stereo", {{0.5f, 0.25f}, {-0.5f, -0.25f}}, 2, true, {16383, -16383, 8191, -8191}},
        {"planar with one buffer duplicates left", {{0.5f, -1.0f}}, 2, true, {16383, 16383, -32767, -32767}},
        {"planar with an empty second buffer", {{0.5f}, {}}, 2, true, {16383, 16383}},
        {"no data", {{}}, 2, true, {}},
        {"no buffers", {}, 2, false, {}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(Output::interleave(buffers(c.planes), c.channels, c.planar), c.expected) << c.name;
    }
}

TEST(Interleave, PlanarNeverReadsPastAShortSecondPlane) {
    std::vector<std::vector<float>> planes = {{0.5f, 0.5f, 0.5f, 0.5f}, {-0.5f, -0.5f}};
    auto pcm = Output::interleave(buffers(planes), 2, true);
    // The right plane holds two samples against four on the left, so only two stereo pairs, four
    // values, can come out. Going by the left plane alone would read beyond the end of the right
    // one.
    EXPECT_EQ(pcm.size(), 4u);
}

namespace {

// Audio as a backend hands it over, with every property set by the test.
struct FakeAudio {
    std::optional<platform::AudioSamples::Format> format;
    std::vector<std::vector<float>> planes;
    // When set, planes stays unset in the result, which is a different state from a list that
    // holds no planes.
    bool listFails = false;

    // The result refers to this object's own planes, so the FakeAudio has to stay alive and
    // unchanged while the samples are in use.
    platform::AudioSamples samples() const {
        platform::AudioSamples s{format, std::nullopt, std::nullopt};
        if (!listFails) s.planes = buffers(planes);
        return s;
    }
};

// Counts locks and unlocks so a test can tell whether the pixels were read and whether each lock
// was released. Every plane returns the same 16 bytes, which is enough because a plane of 4 bytes
// per row and 2 rows needs 8.
class FakePixels : public platform::PixelBuffer {
public:
    explicit FakePixels(size_t planes) : planes_(planes) {}
    size_t planeCount() const override { return planes_; }
    size_t width() const override { return 4; }
    size_t height() const override { return 2; }
    // Deliberately unrelated to the 4 by 2 size, so a byte count of 1000 can only have come from
    // this method.
    size_t dataSize() const override { return 1000; }
    bool lockReadOnly() override {
        ++locks;
        return true;
    }
    void unlockReadOnly() override { ++unlocks; }
    const uint8_t* planeBaseAddress(size_t) const override { return data_; }
    size_t planeBytesPerRow(size_t) const override { return 4; }
    int locks = 0, unlocks = 0;

private:
    size_t planes_;
    uint8_t data_[16] = {};
};

using platform::FrameStatus;

}  // namespace

// A frame counts only when it is complete and has an image. An unknown status counts as dropped
// with or without an image, while a known status other than complete, or a complete frame lacking
// its image, changes none of the three counters.
TEST(SampleHandler, CountsVideoSamples) {
    struct Case {
        const char* name;
        std::optional<FrameStatus> status;
        bool image;
        int64_t frames, bytes, dropped;
    };
    const Case cases[] = {
        {"complete", FrameStatus::Complete, true, 1, 1000, 0},
        {"idle", FrameStatus::Idle, true, 0, 0, 0},
        {"blank", FrameStatus::Blank, true, 0, 0, 0},
        {"stopped", FrameStatus::Stopped, true, 0, 0, 0},
        {"status unknown", std::nullopt, true, 0, 0, 1},
        {"status unknown without image", std::nullopt, false, 0, 0, 1},
        {"complete without image", FrameStatus::Complete, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // A new Output for each case starts the counters at zero, so the expected numbers are
        // totals and not differences.
        Output out;
        FakePixels pixels(2);
        out.didOutputFrame({c.status, c.image ? &pixels : nullptr, 1.5});
        EXPECT_EQ(out.counts().frames, c.frames) << c.name;
        EXPECT_EQ(out.counts().bytes, c.bytes) << c.name;
        EXPECT_EQ(out.counts().dropped, c.dropped) << c.name;
        EXPECT_EQ(pixels.locks, 0) << c.name << ": nothing pushed without a publisher";
    }
}

TEST(SampleHandler, AudioFormatsAndProbeCollection) {
    using Format = platform::AudioSamples::Format;
    Output out;
    FakeAudio unread;  // samples in a form the helper does not read
    unread.planes = {{0.5f}};
    out.didOutputAudio(unread.samples());
    FakeAudio noFormat;
    out.didOutputAudio(noFormat.samples());
    // Buffers are counted on arrival, before the format is looked at, so these two count although
    // nothing is collected from them.
    EXPECT_EQ(out.counts().audioBuffers, 2);
    EXPECT_TRUE(out.probeAudio().format.empty());
    EXPECT_TRUE(out.probeAudio().samples.empty());

    FakeAudio interleaved;
    // The last field says whether the channels are interleaved in one plane; here five samples
    // over two channels end in half a frame.
    interleaved.format = Format{48000, 2, true};
    interleaved.planes = {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}};
    out.didOutputAudio(interleaved.samples());
    EXPECT_EQ(out.probeAudio().format,
              (Json{{"sampleRate", 48000.0}, {"channels", 2}, {"format", "float32"}, {"interleaved", true}}));
    // Channel 0 only: positions 0, 2, 4.
    EXPECT_EQ(out.probeAudio().samples, (std::vector<float>{0.1f, 0.3f, 0.5f}));

    FakeAudio planar;
    planar.format = Format{44100, 2, false};
    planar.planes = {{0.7f, 0.8f}, {-0.7f, -0.8f}};
    out.didOutputAudio(planar.samples());
    EXPECT_EQ(out.probeAudio().format["sampleRate"], 48000.0) << "the first usable format is kept";
    // The planar buffer has another format than the one kept, so its two samples are not appended.
    // Mixing them in would leave a collection that the single stored format no longer describes.
    EXPECT_EQ(out.probeAudio().samples.size(), 5u);

    FakeAudio failing = planar;
    failing.listFails = true;
    out.didOutputAudio(failing.samples());
    // All five deliveries count: two without a format, one interleaved, one planar and one whose
    // planes could not be obtained.
    EXPECT_EQ(out.counts().audioBuffers, 5);
    EXPECT_EQ(out.probeAudio().samples.size(), 5u);
}

TEST(SampleHandler, AudioCollectionIsBounded) {
    Output out;
    FakeAudio s;
    s.format = platform::AudioSamples::Format{48000, 2, false};
    s.planes = {std::vector<float>(48000, 0.1f)};
    for (int i = 0; i < 12; ++i) out.didOutputAudio(s.samples());
    // Twelve buffers offer 576,000 samples of channel 0, more than is kept. Collection stops
    // exactly at the limit, even in the middle of a buffer, while the buffer count below goes on
    // rising.
    EXPECT_EQ(out.probeAudio().samples.size(), kMaxAudioSamples);
    EXPECT_EQ(out.counts().audioBuffers, 12);
}

TEST(OutputPublisher, WithoutSessionAnswersNeutrally) {
    Output out;
    // Without a session there is no connection to have lost, so the answer is true. Callers that
    // need to know whether a session exists must ask hasPublisher().
    EXPECT_TRUE(out.room().connected());
    EXPECT_EQ(out.room().bytesSent(), 0u);
    EXPECT_TRUE(out.room().videoLayers().empty());
    out.room().disconnect();  // nothing to stop
}

TEST(OutputPublisher, ConnectPushesAndLayers) {
    ::setenv("QUORVIX_FAKEPUB_LAYERS", "6", 1);
    ::unsetenv("QUORVIX_FAKEPUB_FAIL");
    Publish p;
    p.url = "ws://127.0.0.1:1";
    p.token = "secret";
    p.fps = 30;
    Output out;
    out.room().connect(p, 640, 360, false);
    EXPECT_EQ(out.room().width(), 640);
    EXPECT_TRUE(out.room().hasPublisher());

    FakePixels nv12(2), bgra(1);
    out.didOutputFrame({FrameStatus::Complete, &bgra, 1.5});
    EXPECT_EQ(bgra.locks, 0) << "one-plane frames are never pushed";
    out.didOutputFrame({FrameStatus::Complete, &nv12, 1.5});
    EXPECT_EQ(nv12.locks, 2) << "read for the push, and once more for the still refresh's copy";
    EXPECT_EQ(nv12.unlocks, 2);
    // The one-plane frame is counted like the other even though it was not pushed: counting
    // follows capture and does not depend on publishing.
    EXPECT_EQ(out.counts().frames, 2);
    EXPECT_GT(out.room().bytesSent(), 0u);

    Json layers = out.room().videoLayers();
    // The library is told to report six layers. This is an ASSERT because the lines below index
    // into the array and need the entries to be there.
    ASSERT_EQ(layers.size(), 4u) << "at most four layers are read";
    EXPECT_EQ(layers[0]["rid"], "h");
    EXPECT_EQ(layers[1]["rid"], "q");
    EXPECT_EQ(layers[0]["width"], 640);
    EXPECT_EQ(layers[0]["active"], true);
    out.room().disconnect();
    EXPECT_FALSE(out.room().hasPublisher());
    ::unsetenv("QUORVIX_FAKEPUB_LAYERS");
}

TEST(OutputPublisher, RedactsTokenAndIceCredentials) {
    Publish p;
    p.token = "eyJhbGciOi.token";
    // The list is JSON text in which urls may be an array or a single string. User names and
    // credentials are both secrets, down to the two-letter "ab", which is hidden where it stands
    // as a word of its own.
    p.iceServers = R"([{"urls":["turn:127.0.0.1"],"username":"1700000000:user","credential":"pa55word"},)"
                   R"({"urls":"stun:127.0.0.1","credential":"ab"}])";
    EXPECT_EQ(redactSecrets("token eyJhbGciOi.token, turn 1700000000:user/pa55word pa55word ab", p),
              "token [redacted], turn [redacted]/[redacted] [redacted] [redacted]");
    // A list that cannot be parsed yields no secrets and raises no error, so the same word now
    // passes through unchanged.
    p.iceServers = "not json";
    EXPECT_EQ(redactSecrets("pa55word", p), "pa55word");
}

// The helper's own layer finds every form the library's does (redaction_cases.h), with the
// token and key of the publish target alone.
TEST(OutputPublisher, RedactsEveryFormOfTokenAndKey) {
    Publish p;
    p.token = redaction_cases::kToken;
    p.sharedKey = redaction_cases::kKey;
    for (const auto& c : redaction_cases::cases()) {
        const std::string out = redactSecrets(c.text, p);
        EXPECT_EQ(redaction_cases::readable_piece(out, c.hidden), "") << c.why << ": " << out;
        // The surrounding words must survive, here at the start and below at the end. Without
        // these checks, a redaction that swallowed the whole text would pass.
        EXPECT_EQ(out.rfind("before ", 0), 0u) << c.why << ": " << out;
        EXPECT_NE(out.find("[redacted]"), std::string::npos) << c.why << ": " << out;
        EXPECT_EQ(out.substr(out.size() - 6), " after") << c.why << ": " << out;
    }
}

TEST(OutputPublisher, FailedConnectKeepsNothingAndHidesTheToken) {
    Publish p;
    p.token = "s3cr3t-token";
    struct Case {
        const char* library;
        const char* message;
    };
    // Where the library's text has TOKEN: the real token appears in the message, and the caller
    // must see [redacted] in its place. The prefix is the helper's own.
    const Case cases[] = {
        {"", "publish failed: "},
        {"could not connect", "publish failed: could not connect"},
        {"bad token TOKEN: in request", "publish failed: bad token [redacted] in request"},
    };
    for (const auto& c : cases) {
        ::setenv("QUORVIX_FAKEPUB_FAIL", c.library, 1);
        Output out;
        try {
            out.room().connect(p, 640, 360, true);
            // Reached only if connect returns without throwing. It records the failure without
            // leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.library;
        } catch (const HelperError& e) {
            EXPECT_EQ(e.kind, HelperError::Kind::Failure);
            EXPECT_EQ(e.message, c.message);
        }
        EXPECT_FALSE(out.room().hasPublisher());
        // The size passed to connect must not linger after a failure, or width() would describe a
        // session that never came about.
        EXPECT_EQ(out.room().width(), 0);
    }
    ::unsetenv("QUORVIX_FAKEPUB_FAIL");
}

TEST(OutputPublisher, SizeTooSmallIsRefusedBeforeTheLibrary) {
    Publish p;
    p.token = "t";
    ::setenv("QUORVIX_FAKEPUB_FAIL", "the library was called", 1);  // would make it a Failure
    // The pairs fail on either side: 1920x2 shows that a large width does not make up for a small
    // height, and 16x14 that a size well above the smallest ones can still be refused.
    for (auto [w, h] : {std::pair<int64_t, int64_t>{2, 2}, {1920, 2}, {4, 2}, {16, 14}}) {
        Output out;
        try {
            out.room().connect(p, w, h, false);
            ADD_FAILURE() << w << "x" << h;
        } catch (const HelperError& e) {
            EXPECT_EQ(e.kind, HelperError::Kind::BadRequest) << e.message;
            // The message must be the very text publishSizeError gives, so both report a size in
            // the same words. The dereference relies on it returning an error for each of these
            // pairs.
            EXPECT_EQ(e.message, *publishSizeError(w, h));
        }
        EXPECT_FALSE(out.room().hasPublisher());
    }
    ::unsetenv("QUORVIX_FAKEPUB_FAIL");
}

// A token and short ICE secrets found inside it and inside ordinary words: nothing of the token
// may be readable afterwards, and words that hold no secret stay as they are.
TEST(OutputPublisher, RedactionLeavesNoPieceOfASecret) {
    const std::string header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
    const std::string payload = "eyJzdWIiOiJxdW9ydml4IiwidmlkZW8iOnsicm9vbUpvaW4iOnRydWV9fQ";
    const std::string signature = "Zk9mA1eZ401eq2xL0ve4oR-uQ8Yd_3pN7wKc5sTb0jE";
    Publish p;
    p.token = header + "." + payload + "." + signature;
    // Both credentials also occur inside the token's signature, which starts with Zk9mA1eZ401.
    // Were 401 replaced first, the token would no longer match as a whole and the rest of the
    // signature would stay readable, so the order in which secrets are replaced matters.
    p.iceServers = R"([{"urls":"turn:127.0.0.1","username":"e","credential":"401"},)"
                   R"({"urls":"turn:127.0.0.1","username":"turn-user-77","credential":"Zk9mA1eZ"}])";
    // Short secrets match only as whole words: 401 is hidden but 4010 stays, and the user name "e"
    // goes while the letters of "engine" remain. The 60-character cut holds the whole header and
    // 23 characters of the payload, and must still be found. A token that is not in the settings
    // is hidden by its shape alone.
    struct Case {
        std::string in, want;
    } cases[] = {
        {"could not join: engine said 401 for " + p.token, "could not join: engine said [redacted] for [redacted]"},
        {"cut short: " + p.token.substr(0, 60), "cut short: [redacted]"},
        {"payload " + payload + " alone", "payload [redacted] alone"},
        {"signature " + signature + ".", "signature [redacted]."},
        {"someone's eyJ0eXAiOiJKV1QifQ.eyJpc3MiOiJ4In0.c2ln token", "someone's [redacted] token"},
        {"user turn-user-77 e", "user [redacted] [redacted]"},
        {"engine: signal failure: client error: 4010 elsewhere",
         "engine: signal failure: client error: 4010 elsewhere"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string out = redactSecrets(c.in, p);
        EXPECT_EQ(out, c.want) << c.in;
        // Eight characters from inside each of the token's three parts, to catch a redaction that
        // removes only the edges.
        for (const auto& piece : {header.substr(3, 8), payload.substr(20, 8), signature.substr(8, 8)}) {
            EXPECT_EQ(out.find(piece), std::string::npos) << out;
        }
    }
}

// The forms a library may print a secret in (the library's own redaction follows the same
// rules): the token in the standard base64 alphabet, with "/" escaped for JSON, upper-cased,
// split across lines, percent-encoded; an ICE credential percent-encoded.
TEST(OutputPublisher, RedactsReEncodedSecrets) {
    auto replaceAll = [](std::string s, const std::string& from, const std::string& to) {
        // The search resumes behind the inserted text. Replacing "/" with "\/" would otherwise
        // find its own slash again and never end.
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
            s.replace(at, from.size(), to);
        }
        return s;
    };
    Publish p;
    p.token =
        "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJxdW9ydml4In0."
        "Zk9mA1eZ401eq2xL0ve4oR-uQ8Yd_3pN7wKc5sTb0jE";
    p.iceServers = R"([{"urls":"turn:h","username":"u","credential":"pa55:word/x"}])";
    // The signature contains one "-" and one "_", so this form really differs from the token: they
    // become "+" and "/", which the escaped and percent-encoded forms then build on.
    const std::string standard = replaceAll(replaceAll(p.token, "-", "+"), "_", "/");
    std::string upper = p.token;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string percent = replaceAll(replaceAll(standard, "+", "%2B"), "/", "%2F");
    // Each want also fixes where redaction ends: at "&" in the query, at ";" after the credential
    // and at the closing quote in the JSON. The token split by a newline must become one
    // [redacted], with the newline gone too.
    struct Case {
        std::string in, want, encoded;
    } cases[] = {
        {"sent " + standard + " twice", "sent [redacted] twice", standard},
        {R"({"auth":")" + replaceAll(standard, "/", "\\/") + R"("})", R"({"auth":"[redacted]"})",
         replaceAll(standard, "/", "\\/")},
        {"BEARER " + upper, "BEARER [redacted]", upper},
        {"header " + p.token.substr(0, 50) + "\n" + p.token.substr(50) + " end", "header [redacted] end", p.token},
        {"GET /rtc?t=" + percent + "&x=1", "GET /rtc?t=[redacted]&x=1", percent},
        {"turn:h?c=pa55%3Aword%2Fx;", "turn:h?c=[redacted];", "pa55%3Aword%2Fx"},
    };
    for (const auto& c : cases) {
        std::string out = redactSecrets(c.in, p);
        EXPECT_EQ(out, c.want) << c.in;
        // Slides a ten-character window over the encoded secret, so a leftover of that length is
        // caught wherever it lies. The 15 characters of the credential give six windows. Adding on
        // the left avoids an unsigned subtraction that would wrap for shorter text.
        for (size_t at = 0; at + 10 <= c.encoded.size(); ++at) {
            std::string piece = c.encoded.substr(at, 10);
            if (piece.find('\n') != std::string::npos) continue;
            EXPECT_EQ(out.find(piece), std::string::npos) << piece << " in " << out;
        }
    }
}

// The shared key is a secret like the token: out of every library text, whole or cut short, and
// an encrypted target goes to the library's encrypted start (never the clear one).
TEST(OutputPublisher, EncryptedConnectHidesTheKey) {
    Publish p;
    p.token = "s3cr3t-token";
    p.sharedKey = "correct horse battery staple";
    EXPECT_EQ(redactSecrets("key correct horse battery staple!", p), "key [redacted]!");
    // A beginning of the key is enough to be hidden, even though it stops in the middle of a word.
    EXPECT_EQ(redactSecrets("cut short: correct horse bat", p), "cut short: [redacted]");
    struct Case {
        const char* library;
        const char* message;
    };
    const Case cases[] = {
        {"bad key KEY: for TOKEN: now", "publish failed: bad key [redacted] for [redacted] now"},
        {"KEY:", "publish failed: [redacted]"},
    };
    for (const auto& c : cases) {
        ::setenv("QUORVIX_FAKEPUB_FAIL", c.library, 1);
        Output out;
        try {
            out.room().connect(p, 640, 360, false);
            ADD_FAILURE() << c.library;
        } catch (const HelperError& e) {
            EXPECT_EQ(e.message, c.message);
        }
        EXPECT_FALSE(out.room().hasPublisher());
    }
    ::unsetenv("QUORVIX_FAKEPUB_FAIL");
    // This connect has to follow the unsetenv above, since the failure setting would make it throw
    // as in the loop.
    Output out;
    out.room().connect(p, 640, 360, false);
    EXPECT_FALSE(out.room().encryptionFailed());
    EXPECT_TRUE(out.room().setSharedKey("a second shared key", 1));
    out.room().disconnect();
    // The same call succeeded a moment ago, so only the ended session can make it return false.
    EXPECT_FALSE(out.room().setSharedKey("a second shared key", 1)) << "no session, no key change";
}

// Values from 0 to 1000 are taken as given, and 0 is a real setting, not a missing one. Anything
// else falls back to the default and is not clamped: 1001 does not become 1000. The whole text
// must be a number, so "12ms" is not read as 12.
TEST(OutputPublisher, PictureHoldSetting) {
    struct Case {
        const char* text;
        uint32_t ms;
    };
    const Case cases[] = {
        {nullptr, kPictureHoldForSoundMs},
        {"", kPictureHoldForSoundMs},
        {"0", 0},
        {"1000", 1000},
        {"1001", kPictureHoldForSoundMs},
        {"12ms", kPictureHoldForSoundMs},
        {"-5", kPictureHoldForSoundMs},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RoomConnection::pictureHoldFor(c.text), c.ms) << (c.text ? c.text : "(none)");
    }
}
