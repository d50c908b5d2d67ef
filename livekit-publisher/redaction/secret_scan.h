// Finding secrets in text that is about to leave the process, in the forms a library may print
// them in: as they are, in the standard base64 alphabet instead of base64url, with "/" escaped
// for JSON, upper- or lower-cased, percent-encoded, split across lines, with the escapes of JSON,
// of Rust's debug output ("\u{e9}", "\0", "\'") and of byte strings ("\xc3\xa9"); and, through
// the forms below, base64 of the whole secret (also inside a longer base64 text), a key in hex
// and as a list of bytes. Header-only, so that the publisher library and the capture helper
// redact by the same rules.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lkpub::scan {

// Secrets shorter than this occur inside ordinary words: they are removed only where they
// stand as a whole word. Longer ones are removed wherever they occur.
inline constexpr size_t kShortSecret = 8;

using Span = std::pair<size_t, size_t>;  // [begin, end) in the original text

// The text with those encodings undone (`decoded`), or only with the base64 alphabets made one
// (not decoded: a secret that merely follows a "%" or "\\" must not be taken apart with it), and
// for each byte of it the bytes of the original it came from. `cased` keeps the letters' case;
// `lower` is the form secrets are compared in.
struct Folded {
    std::string cased, lower;
    std::vector<size_t> from, to;
    bool decoded = true;
};

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends code point `v` as UTF-8; false for a surrogate or beyond U+10FFFF.
inline bool put_utf8(uint32_t v, std::string& out) {
    if (v >= 0xD800 && v <= 0xDFFF) return false;
    if (v < 0x80) {
        out += char(v);
    } else if (v < 0x800) {
        out += char(0xC0 | (v >> 6));
        out += char(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        out += char(0xE0 | (v >> 12));
        out += char(0x80 | ((v >> 6) & 0x3F));
        out += char(0x80 | (v & 0x3F));
    } else if (v <= 0x10FFFF) {
        out += char(0xF0 | (v >> 18));
        out += char(0x80 | ((v >> 12) & 0x3F));
        out += char(0x80 | ((v >> 6) & 0x3F));
        out += char(0x80 | (v & 0x3F));
    } else {
        return false;
    }
    return true;
}

// The value of `n` hex digits at `t[at]`, or -1.
inline long hex_run(std::string_view t, size_t at, size_t n) {
    if (at + n > t.size()) return -1;
    long v = 0;
    for (size_t k = 0; k < n; ++k) {
        int h = hex_value(t[at + k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// The bytes one backslash escape at `t[i]` stands for and its length, or 0: JSON's "\uXXXX" (a
// surrogate pair as one), Rust's "\u{X..}", "\0", "\t" and "\'", and a byte string's "\xHH".
inline size_t unescape(std::string_view t, size_t i, std::string& bytes) {
    bytes.clear();
    const char next = i + 1 < t.size() ? t[i + 1] : '\0';
    switch (next) {
        case '/':
        case '"':
        case '\\':
        case '\'': bytes = next; return 2;
        case '0': bytes.push_back('\0'); return 2;
        case 't': bytes = '\t'; return 2;
        case 'x': {
            long v = hex_run(t, i + 2, 2);
            if (v < 0) return 0;
            bytes.push_back(char(v));
            return 4;
        }
        case 'u': {
            if (i + 2 < t.size() && t[i + 2] == '{') {
                size_t close = t.find('}', i + 3);
                if (close == std::string_view::npos || close == i + 3 || close - (i + 3) > 6) return 0;
                long v = hex_run(t, i + 3, close - (i + 3));
                return v > 0 && put_utf8(uint32_t(v), bytes) ? close + 1 - i : 0;
            }
            long v = hex_run(t, i + 2, 4);
            if (v <= 0) return 0;
            if (v >= 0xD800 && v <= 0xDBFF && i + 7 < t.size() && t[i + 6] == '\\' && t[i + 7] == 'u') {
                long low = hex_run(t, i + 8, 4);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    put_utf8(uint32_t(0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00)), bytes);
                    return 12;
                }
            }
            return put_utf8(uint32_t(v), bytes) ? 6 : 0;
        }
        default: return 0;
    }
}

inline Folded fold(std::string_view t, bool decode = true) {
    Folded f;
    f.decoded = decode;
    f.cased.reserve(t.size());
    f.from.reserve(t.size());
    f.to.reserve(t.size());
    auto put = [&](char c, size_t begin, size_t end) {
        // The standard base64 alphabet differs from base64url in these two letters only.
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
        f.cased.push_back(c);
        f.from.push_back(begin);
        f.to.push_back(end);
    };
    std::string bytes;
    for (size_t i = 0; i < t.size();) {
        const char c = t[i];
        const char next = i + 1 < t.size() ? t[i + 1] : '\0';
        if (!decode) {
            put(c, i, i + 1);
            ++i;
            continue;
        }
        // A line break, raw or escaped, and the indentation after it belong to no secret.
        size_t brk = (c == '\r' || c == '\n') ? 1 : (c == '\\' && (next == 'n' || next == 'r')) ? 2 : 0;
        if (brk) {
            i += brk;
            while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
            continue;
        }
        if (c == '\\') {
            if (size_t n = unescape(t, i, bytes)) {
                for (char b : bytes) put(b, i, i + n);
                i += n;
                continue;
            }
        }
        if (c == '%' && i + 2 < t.size() && hex_value(t[i + 1]) >= 0 && hex_value(t[i + 2]) >= 0) {
            put(char(hex_value(t[i + 1]) * 16 + hex_value(t[i + 2])), i, i + 3);
            i += 3;
            continue;
        }
        put(c, i, i + 1);
        ++i;
    }
    f.lower = f.cased;
    for (char& c : f.lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return f;
}

inline bool word_byte(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
inline bool jwt_byte(char c) { return word_byte(c) || c == '_' || c == '-'; }

// Adds the original span of folded bytes [begin, end).
inline void add(const Folded& f, size_t begin, size_t end, std::vector<Span>& out) {
    if (begin < end) out.emplace_back(f.from[begin], f.to[end - 1]);
}

// Every occurrence of `secret` in any of the forms above (short ones in their own case only); a
// text cut short may also end in the first part of a long one.
inline void secret_spans(const Folded& f, std::string_view secret, std::vector<Span>& out) {
    const Folded folded = fold(secret, f.decoded);
    // Short secrets keep their case: matched regardless of it they would hit far more words.
    const bool whole = folded.cased.size() < kShortSecret;
    const std::string& s = whole ? folded.cased : folded.lower;
    if (s.empty()) return;
    const std::string& text = whole ? f.cased : f.lower;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) {
        size_t end = at + s.size();
        if (whole && ((at > 0 && word_byte(text[at - 1])) || (end < text.size() && word_byte(text[end])))) continue;
        add(f, at, end, out);
    }
    for (size_t n = std::min(s.size() - 1, text.size()); n >= kShortSecret; --n) {
        if (text.compare(text.size() - n, n, s, 0, n) == 0) {
            add(f, text.size() - n, text.size(), out);
            break;
        }
    }
}

// JWT shapes and pieces of them, whoever's token it is: "eyJ" (base64 of '{"'), upper-cased
// "EYJ", and what follows in the base64 alphabets with up to two dots.
inline void jwt_spans(const Folded& f, std::vector<Span>& out) {
    const std::string& text = f.cased;
    for (std::string_view start : {"eyJ", "EYJ"}) {
        size_t seen = 0;  // a later part of a JWT already taken whole starts no shape of its own
        for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
            if (at < seen) continue;
            size_t i = at, dots = 0;
            while (i < text.size() && (jwt_byte(text[i]) || (text[i] == '.' && dots < 2))) {
                if (text[i] == '.') ++dots;
                ++i;
            }
            if (i - at >= kShortSecret) add(f, at, i, out);
            seen = i;
        }
    }
}

// Both readings of a text: decoded, and as it stands (Folded). A secret found in either is gone.
struct Views {
    Folded decoded, plain;
};

inline Views views(std::string_view t) { return {fold(t, true), fold(t, false)}; }

inline void secret_spans(const Views& v, std::string_view secret, std::vector<Span>& out) {
    secret_spans(v.decoded, secret, out);
    secret_spans(v.plain, secret, out);
}

inline void jwt_spans(const Views& v, std::vector<Span>& out) {
    jwt_spans(v.decoded, out);
    jwt_spans(v.plain, out);
}

// Encodings a secret is registered in besides itself.
inline std::string hex(std::string_view s, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) {
        o += digits[c >> 4];
        o += digits[c & 15];
    }
    return o;
}

inline std::string base64(std::string_view s, bool url, bool pad) {
    const char* a = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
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

// The base64 of `secret` wherever it sits in a longer encoded text: for each of the three byte
// alignments, the characters that depend on the secret's bytes alone (the ones shared with the
// bytes around it are left out). Alignment 0 is the encoding of the secret by itself.
inline void base64_cores(std::string_view secret, std::vector<std::string>& out) {
    for (size_t lead = 0; lead < 3; ++lead) {
        std::string shifted(lead, '\0');
        shifted.append(secret);
        std::string encoded = base64(shifted, true, false);
        const size_t begin = lead ? lead + 1 : 0;
        const size_t end = encoded.size() - (shifted.size() % 3 ? 1 : 0);
        if (end > begin && end - begin >= kShortSecret) out.push_back(encoded.substr(begin, end - begin));
    }
}

// The secrets an access token stands for: itself, each of its dot-separated parts (a part alone
// must not be readable either), and its base64.
inline std::vector<std::string> token_secrets(std::string_view token) {
    std::vector<std::string> out{std::string(token)};
    for (size_t from = 0; from <= token.size();) {
        size_t dot = std::min(token.find('.', from), token.size());
        if (dot - from >= kShortSecret && dot - from < token.size()) out.emplace_back(token.substr(from, dot - from));
        from = dot + 1;
    }
    base64_cores(token, out);
    return out;
}

// An encryption key and the encodings a library may print it in: hexadecimal (both cases),
// base64 (standard, URL-safe, padded or not, also inside a longer base64 text) and a list of
// its bytes (Rust's debug form "[104, 117]", JSON's "[104,117]").
inline std::vector<std::string> key_forms(std::string_view key) {
    std::vector<std::string> out{std::string(key),         hex(key, false),           hex(key, true),
                                 base64(key, false, true), base64(key, false, false), base64(key, true, false)};
    base64_cores(key, out);
    std::string spaced = "[", tight = "[";
    for (size_t i = 0; i < key.size(); ++i) {
        const std::string n = std::to_string(uint8_t(key[i]));
        spaced += (i ? ", " : "") + n;
        tight += (i ? "," : "") + n;
    }
    out.push_back(spaced + "]");
    out.push_back(tight + "]");
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

inline size_t find_nocase(std::string_view text, std::string_view word, size_t from) {
    for (size_t i = from; i + word.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < word.size() && std::tolower(static_cast<unsigned char>(text[i + k])) == word[k]) ++k;
        if (k == word.size()) return i;
    }
    return std::string_view::npos;
}

// Values of access_token URL parameters and of credential, password, username and token
// fields ("name": "value", name=value), in the original text.
inline void named_value_spans(std::string_view text, std::vector<Span>& out) {
    for (size_t at = find_nocase(text, "access_token=", 0); at != std::string_view::npos;
         at = find_nocase(text, "access_token=", at + 1)) {
        size_t begin = at + 13, end = begin;
        while (end < text.size() && !std::strchr("& \t\r\n\"'", text[end])) ++end;
        if (end > begin) out.emplace_back(begin, end);
    }
    for (std::string_view name : {"credential", "password", "username", "token"}) {
        for (size_t at = find_nocase(text, name, 0); at != std::string_view::npos;
             at = find_nocase(text, name, at + 1)) {
            size_t i = at + name.size();
            if (i < text.size() && text[i] == '"') ++i;
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            if (i >= text.size() || (text[i] != ':' && text[i] != '=')) continue;
            ++i;
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            size_t begin = i, end = i;
            if (end < text.size() && text[end] == '"') {
                end = text.find('"', end + 1);
                end = end == std::string_view::npos ? text.size() : end + 1;
            } else {
                while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
                       !std::strchr(",}]", text[end]))
                    ++end;
            }
            if (end > begin) out.emplace_back(begin, end);
        }
    }
}

// Replaces every span (overlapping ones merged) by "[redacted]" in one pass over the original,
// so that no replacement can cut into another secret and leave pieces of it readable.
inline std::string apply(std::string_view text, std::vector<Span> spans) {
    if (spans.empty()) return std::string(text);
    std::sort(spans.begin(), spans.end());
    std::string out;
    size_t copied = 0;
    for (size_t i = 0; i < spans.size();) {
        size_t begin = spans[i].first, end = spans[i].second;
        for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
        out.append(text.substr(copied, begin - copied)).append("[redacted]");
        copied = end;
    }
    return out.append(text.substr(copied));
}

}  // namespace lkpub::scan
