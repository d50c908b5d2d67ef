// Texts holding an access token and an encryption key in the forms a library may print them in,
// for the tests of both redaction layers (the library's and the capture helper's): each text
// must come out with nothing of `hidden` readable, and with the words around it kept.
#pragma once

#include <string>
#include <vector>

namespace redaction_cases {

inline const std::string kToken =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJxdW9ydml4IiwidmlkZW8iOnsicm9vbUpvaW4iOnRydWV9fQ."
    "Zk9mA1eZ401eq2xL0ve4oR-uQ8Yd_3pN7wKc5sTb0jE";
// Starts with what reads as an escape after "\" or "%"; holds a tab, a combining accent (which
// Rust's debug output escapes), a character beyond the BMP and quotes.
inline const std::string kKey = "0ff1ce key \t\xc3\xa9\xcc\x81 \xf0\x9f\x94\x91 \"q\"";

struct Case {
    std::string why, text, hidden;
};

inline std::string b64(const std::string& s) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string o;
    for (size_t i = 0; i < s.size(); i += 3) {
        unsigned v = unsigned((unsigned char)s[i]) << 16;
        if (i + 1 < s.size()) v |= unsigned((unsigned char)s[i + 1]) << 8;
        if (i + 2 < s.size()) v |= (unsigned char)s[i + 2];
        o += a[(v >> 18) & 63];
        o += a[(v >> 12) & 63];
        o += i + 1 < s.size() ? a[(v >> 6) & 63] : '=';
        o += i + 2 < s.size() ? a[v & 63] : '=';
    }
    return o;
}

inline std::string hex(const std::string& s, const char* digits) {
    std::string o;
    for (unsigned char c : s) (o += digits[c >> 4]) += digits[c & 15];
    return o;
}

inline std::vector<Case> cases() {
    const std::string rust_debug = "\"0ff1ce key \\t\xc3\xa9\\u{301} \xf0\x9f\x94\x91 \\\"q\\\"\"";
    const std::string json_ascii = "\"0ff1ce key \\t\\u00e9\\u0301 \\ud83d\\udd11 \\\"q\\\"\"";
    const std::string byte_string = "b\"0ff1ce key \\t\\xc3\\xa9\\xcc\\x81 \\xF0\\x9F\\x94\\x91 \\\"q\\\"\"";
    std::string spaced = "[", tight = "[";
    for (size_t i = 0; i < kKey.size(); ++i) {
        spaced += (i ? ", " : "") + std::to_string((unsigned char)kKey[i]);
        tight += (i ? "," : "") + std::to_string((unsigned char)kKey[i]);
    }
    spaced += "]";
    tight += "]";
    std::vector<Case> out = {
        {"the key", kKey, kKey},
        {"hex", hex(kKey, "0123456789abcdef"), hex(kKey, "0123456789abcdef")},
        {"upper-case hex", hex(kKey, "0123456789ABCDEF"), hex(kKey, "0123456789ABCDEF")},
        {"base64", b64(kKey), b64(kKey)},
        {"bytes as Rust prints them", spaced, spaced},
        {"bytes as JSON", tight, tight},
        {"Rust's debug escapes", "key: " + rust_debug, rust_debug},
        {"JSON's \\u escapes of non-ASCII", "{\"key\":" + json_ascii + "}", json_ascii},
        {"a byte string", byte_string, byte_string},
        {"the key right after %", "100%" + kKey, kKey},
        {"the key right after a backslash", "C:\\" + kKey, kKey},
        {"hex right after %", "%" + hex(kKey, "0123456789abcdef"), hex(kKey, "0123456789abcdef")},
        {"base64 of the token", b64(kToken), b64(kToken)},
    };
    // The token inside a longer base64 text, at each of the three alignments: what comes from
    // the token's bytes alone must go.
    for (const std::string prefix : {"Bearer ", "Bearer: ", "Bearer:  "}) {
        const std::string encoded = b64(prefix + kToken + "\n");
        const size_t begin = (prefix.size() / 3 + 1) * 4;
        out.push_back({"base64 of a text holding the token (" + std::to_string(prefix.size() % 3) + ")", encoded,
                       encoded.substr(begin, encoded.size() - begin - 4)});
    }
    for (auto& c : out) c.text = "before " + c.text + " after";
    return out;
}

// The first 10-byte piece of `hidden` still readable in `out`, or "".
inline std::string readable_piece(const std::string& out, const std::string& hidden) {
    for (size_t at = 0; at + 10 <= hidden.size(); ++at) {
        if (out.find(hidden.substr(at, 10)) != std::string::npos) return hidden.substr(at, 10);
    }
    return "";
}

}  // namespace redaction_cases
