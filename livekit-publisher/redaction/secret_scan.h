// Finding secrets in text that is about to leave the process, in the forms a library may print
// them in: as they are, in the standard base64 alphabet instead of base64url, with "/" escaped
// for JSON, upper- or lower-cased, percent-encoded, or split across lines. Header-only, so that
// the publisher library and the capture helper redact by the same rules.
#pragma once

#include <algorithm>
#include <cctype>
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

// The text with those encodings undone, and for each byte of it the bytes of the original it
// came from. `cased` keeps the letters' case; `lower` is the form secrets are compared in.
struct Folded {
    std::string cased, lower;
    std::vector<size_t> from, to;
};

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline Folded fold(std::string_view t) {
    Folded f;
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
    for (size_t i = 0; i < t.size();) {
        const char c = t[i];
        const char next = i + 1 < t.size() ? t[i + 1] : '\0';
        // A line break, raw or escaped, and the indentation after it belong to no secret.
        size_t brk = (c == '\r' || c == '\n') ? 1 : (c == '\\' && (next == 'n' || next == 'r')) ? 2 : 0;
        if (brk) {
            i += brk;
            while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
            continue;
        }
        if (c == '\\' && (next == '/' || next == '"' || next == '\\')) {
            put(next, i, i + 2);
            i += 2;
            continue;
        }
        if (c == '\\' && next == 'u' && i + 5 < t.size()) {
            int v = 0;
            bool ok = true;
            for (size_t k = 2; k < 6 && ok; ++k) {
                int h = hex_value(t[i + k]);
                ok = h >= 0;
                v = v * 16 + h;
            }
            if (ok && v > 0 && v < 0x80) {
                put(char(v), i, i + 6);
                i += 6;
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
    for (char &c : f.lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return f;
}

inline bool word_byte(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
inline bool jwt_byte(char c) { return word_byte(c) || c == '_' || c == '-'; }

// Adds the original span of folded bytes [begin, end).
inline void add(const Folded &f, size_t begin, size_t end, std::vector<Span> &out) {
    if (begin < end) out.emplace_back(f.from[begin], f.to[end - 1]);
}

// Every occurrence of `secret` in any of the forms above (short ones in their own case only); a
// text cut short may also end in the first part of a long one.
inline void secret_spans(const Folded &f, std::string_view secret, std::vector<Span> &out) {
    const Folded folded = fold(secret);
    // Short secrets keep their case: matched regardless of it they would hit far more words.
    const bool whole = folded.cased.size() < kShortSecret;
    const std::string &s = whole ? folded.cased : folded.lower;
    if (s.empty()) return;
    const std::string &text = whole ? f.cased : f.lower;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) {
        size_t end = at + s.size();
        if (whole && ((at > 0 && word_byte(text[at - 1])) || (end < text.size() && word_byte(text[end]))))
            continue;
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
inline void jwt_spans(const Folded &f, std::vector<Span> &out) {
    const std::string &text = f.cased;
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
inline void named_value_spans(std::string_view text, std::vector<Span> &out) {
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
