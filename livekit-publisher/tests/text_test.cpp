#include <gtest/gtest.h>

#include <cstring>

#include "e2ee.h"
#include "redaction_cases.h"
#include "text.h"

using namespace lkpub;

TEST(ErrorBuffer, CutByBytes) {
    struct Case {
        size_t len;
        std::string msg;
        std::string want;
    } cases[] = {
        {512, "null string", "null string"},
        {5, "null string", "null"},
        {1, "null string", ""},
        {3, "\xc3\xa9t\xc3\xa9", "\xc3\xa9"},
        {4, "\xc3\xa9t\xc3\xa9", "\xc3\xa9t"},
        {3, "\xe2\x82\xac", "\xe2\x82"},  // may end inside a character
    };
    for (const auto& c : cases) {
        char buf[600];
        std::memset(buf, 'x', sizeof buf);
        write_error(buf, c.len, c.msg);
        EXPECT_EQ(std::string(buf), c.want);
        EXPECT_EQ(buf[c.want.size() + 1], 'x') << "nothing written after the NUL";
    }
    char buf[4] = {'x', 'x', 'x', 'x'};
    write_error(buf, 0, "abc");
    EXPECT_EQ(buf[0], 'x');
    write_error(nullptr, 10, "abc");  // no crash
}

TEST(Cstr, NullAndDecodingErrors) {
    EXPECT_EQ(std::get<std::string>(cstr(nullptr)), "null string");
    EXPECT_EQ(std::get<std::string_view>(cstr("wss://h\xc3\xa9")), "wss://h\xc3\xa9");
    struct {
        const char* text;
        const char* at;
    } bad[] = {
        {"ab\xff", "2"},
        {"\xc3(", "0"},
        {"ok\xed\xa0\x80", "2"} /* surrogate */,
        {"x\xc0\xaf", "1"} /* overlong */,
        {"abc\xe2\x82", "3"} /* cut short */,
    };
    for (const auto& b : bad) {
        auto r = cstr(b.text);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << b.text;
        EXPECT_NE(std::get<std::string>(r).find(std::string("index ") + b.at), std::string::npos)
            << std::get<std::string>(r);
    }
}

TEST(Redact, SecretsNeverSurvive) {
    register_secrets({"tok-SECRET-123", "turnpass"});
    struct {
        const char* in;
        const char* gone;
    } cases[] = {
        {"failed with tok-SECRET-123 twice tok-SECRET-123", "tok-SECRET-123"},
        {"GET /rtc?access_token=abc.def.ghi&auto_subscribe=1", "abc.def.ghi"},
        {"bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.sig-part_1", "eyJzdWIiOiJ4In0"},
        {R"(ice_servers: [IceServer { urls: ["turn:x"], username: "name", credential: "turnpass" }])", "turnpass"},
        {R"({"password":"hunter2"})", "hunter2"},
    };
    for (const auto& c : cases) {
        std::string out = redact(c.in);
        EXPECT_EQ(out.find(c.gone), std::string::npos) << out;
        EXPECT_NE(out.find("[redacted]"), std::string::npos) << out;
    }
    withdraw_secrets({"tok-SECRET-123", "turnpass"});
    EXPECT_EQ(redact("plain text 401 Unauthorized"), "plain text 401 Unauthorized");
}

// Short secrets inside the token and inside words, the token whole and in pieces: nothing of the
// token can be read back, and text without secrets stays as it was.
TEST(Redact, OnePassLeavesNoPiece) {
    const std::string header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
    const std::string payload = "eyJzdWIiOiJxdW9ydml4IiwidmlkZW8iOnsicm9vbUpvaW4iOnRydWV9fQ";
    const std::string signature = "Zk9mA1eZ401eq2xL0ve4oR-uQ8Yd_3pN7wKc5sTb0jE";
    const std::string token = header + "." + payload + "." + signature;
    std::vector<std::string> secrets = token_secrets(token);
    secrets.insert(secrets.end(), {"e", "401", "turn-user-77"});
    register_secrets(secrets);
    struct Case {
        std::string in, want;
    } cases[] = {
        {"could not join: 401 with " + token, "could not join: [redacted] with [redacted]"},
        {"Authorization: Bearer " + token.substr(0, 70), "Authorization: Bearer [redacted]"},
        {"sig " + signature + " end", "sig [redacted] end"},
        {"mid" + payload.substr(0, 30), "mid[redacted]"},
        {"turn-user-77 e E", "[redacted] [redacted] E"},
        {"engine: signal failure: client error: 4010 (everything else stays)",
         "engine: signal failure: client error: 4010 (everything else stays)"},
        {"token: abc, tokens: 3", "token: [redacted], tokens: 3"},
    };
    for (const auto& c : cases) {
        std::string out = redact(c.in);
        EXPECT_EQ(out, c.want) << c.in;
        for (const auto& piece : {header.substr(4, 8), payload.substr(30, 8), signature.substr(9, 8)})
            EXPECT_EQ(out.find(piece), std::string::npos) << out;
    }
    withdraw_secrets(secrets);
    EXPECT_EQ(redact("e 401"), "e 401");
}

// The forms a library may print a secret in: the token in the standard base64 alphabet, with
// "/" escaped for JSON, upper-cased, split across lines, percent-encoded in a URL; an ICE
// credential percent-encoded. None of them may leave a readable piece behind.
TEST(Redact, ReEncodedSecrets) {
    const std::string token =
        "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJxdW9ydml4In0."
        "Zk9mA1eZ401eq2xL0ve4oR-uQ8Yd_3pN7wKc5sTb0jE";
    auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
        return s;
    };
    const std::string standard = replace_all(replace_all(token, "-", "+"), "_", "/");
    std::string upper = token;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    std::vector<std::string> secrets = token_secrets(token);
    secrets.push_back("pa55:word/x");
    register_secrets(secrets);
    struct Case {
        std::string in, want, encoded;
    } cases[] = {
        {"sent " + standard + " twice", "sent [redacted] twice", standard},
        {R"({"auth":")" + replace_all(standard, "/", "\\/") + R"("})", R"({"auth":"[redacted]"})",
         replace_all(standard, "/", "\\/")},
        {"AUTHORIZATION: BEARER " + upper, "AUTHORIZATION: BEARER [redacted]", upper},
        {"header " + token.substr(0, 50) + "\n" + token.substr(50) + " end", "header [redacted] end", token},
        {"wrapped " + token.substr(0, 30) + "\r\n    " + token.substr(30, 40) + "\\n" + token.substr(70) + ".",
         "wrapped [redacted].", token},
        {"GET /rtc?t=" + replace_all(replace_all(standard, "+", "%2B"), "/", "%2F") + "&x=1",
         "GET /rtc?t=[redacted]&x=1", replace_all(replace_all(standard, "+", "%2B"), "/", "%2F")},
        {"turn:h?c=pa55%3Aword%2Fx;", "turn:h?c=[redacted];", "pa55%3Aword%2Fx"},
        {"turn:h?c=pa55%3aword%2fx;", "turn:h?c=[redacted];", "pa55%3aword%2fx"},
    };
    for (const auto& c : cases) {
        std::string out = redact(c.in);
        EXPECT_EQ(out, c.want) << c.in;
        for (size_t at = 0; at + 10 <= c.encoded.size(); ++at) {
            std::string piece = c.encoded.substr(at, 10);
            if (piece.find_first_of("\r\n ") != std::string::npos) continue;
            EXPECT_EQ(out.find(piece), std::string::npos) << piece << " in " << out;
        }
    }
    withdraw_secrets(secrets);
    // Text that merely looks encoded stays as it was.
    EXPECT_EQ(redact("100%25 done\nnext line \\/ %2F"), "100%25 done\nnext line \\/ %2F");
}

// Every form of the table (redaction_cases.h, shared with the capture helper's layer): the
// token's and the key's registered forms find them all.
TEST(Redact, EveryFormOfTokenAndKey) {
    auto secrets = token_secrets(redaction_cases::kToken);
    auto key = key_secrets(redaction_cases::kKey);
    secrets.insert(secrets.end(), key.begin(), key.end());
    register_secrets(secrets);
    for (const auto& c : redaction_cases::cases()) {
        const std::string out = redact(c.text);
        EXPECT_EQ(redaction_cases::readable_piece(out, c.hidden), "") << c.why << ": " << out;
        EXPECT_EQ(out.rfind("before ", 0), 0u) << c.why << ": " << out;
        EXPECT_NE(out.find("[redacted]"), std::string::npos) << c.why << ": " << out;
        EXPECT_EQ(out.substr(out.size() - 6), " after") << c.why << ": " << out;
    }
    withdraw_secrets(secrets);
}
