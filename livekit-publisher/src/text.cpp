#include "text.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

namespace lkpub {

namespace {

// Index of the first byte that does not start or continue a valid UTF-8 sequence, or npos.
size_t utf8_error_at(std::string_view s) {
    size_t i = 0, n = s.size();
    auto cont = [&](size_t k) { return k < n && (uint8_t(s[k]) & 0xC0) == 0x80; };
    while (i < n) {
        uint8_t c = uint8_t(s[i]);
        if (c < 0x80) { ++i; continue; }
        size_t len;
        uint32_t min;
        if ((c & 0xE0) == 0xC0) { len = 2; min = 0x80; }
        else if ((c & 0xF0) == 0xE0) { len = 3; min = 0x800; }
        else if ((c & 0xF8) == 0xF0 && c <= 0xF4) { len = 4; min = 0x10000; }
        else return i;
        uint32_t cp = c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            if (!cont(i + k)) return i;
            cp = (cp << 6) | (uint8_t(s[i + k]) & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return std::string_view::npos;
}

std::mutex secrets_mu;
std::map<std::string, int> &secrets() {
    static auto *m = new std::map<std::string, int>;  // lives to process end
    return *m;
}

}  // namespace

std::variant<std::string_view, std::string> cstr(const char *p) {
    if (!p) return std::string("null string");
    std::string_view s(p);
    size_t at = utf8_error_at(s);
    if (at != std::string_view::npos)
        return "invalid utf-8 sequence at byte index " + std::to_string(at);
    return s;
}

void write_error(char *buf, size_t len, std::string_view msg) {
    if (!buf || len == 0) return;
    size_t n = std::min(len - 1, msg.size());
    std::memcpy(buf, msg.data(), n);
    buf[n] = '\0';
}

void register_secrets(const std::vector<std::string> &list) {
    std::lock_guard lock(secrets_mu);
    for (const auto &s : list)
        if (!s.empty()) ++secrets()[s];
}

void withdraw_secrets(const std::vector<std::string> &list) {
    std::lock_guard lock(secrets_mu);
    for (const auto &s : list) {
        auto it = secrets().find(s);
        if (it != secrets().end() && --it->second == 0) secrets().erase(it);
    }
}

namespace {

using Span = std::pair<size_t, size_t>;  // [begin, end) in the original text

bool word_byte(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool jwt_byte(char c) { return word_byte(c) || c == '_' || c == '-'; }

void secret_spans(std::string_view text, std::string_view secret, std::vector<Span> &out) {
    if (secret.empty()) return;
    const bool whole = secret.size() < kShortSecret;
    for (size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) {
        size_t end = at + secret.size();
        if (whole && ((at > 0 && word_byte(text[at - 1])) || (end < text.size() && word_byte(text[end]))))
            continue;
        out.emplace_back(at, end);
    }
    // A text cut short may end in the first part of a secret.
    for (size_t n = std::min(secret.size() - 1, text.size()); n >= kShortSecret; --n) {
        if (text.substr(text.size() - n) == secret.substr(0, n)) {
            out.emplace_back(text.size() - n, text.size());
            break;
        }
    }
}

// JWT shapes and pieces of them: "eyJ" (base64 of '{"') and up to three dot-separated parts.
void jwt_spans(std::string_view text, std::vector<Span> &out) {
    for (size_t at = text.find("eyJ"); at != std::string_view::npos; at = text.find("eyJ", at + 1)) {
        size_t i = at, dots = 0;
        while (i < text.size() && (jwt_byte(text[i]) || (text[i] == '.' && dots < 2))) {
            if (text[i] == '.') ++dots;
            ++i;
        }
        if (i - at >= kShortSecret) out.emplace_back(at, i);
    }
}

size_t find_nocase(std::string_view text, std::string_view word, size_t from) {
    for (size_t i = from; i + word.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < word.size() && std::tolower(static_cast<unsigned char>(text[i + k])) == word[k]) ++k;
        if (k == word.size()) return i;
    }
    return std::string_view::npos;
}

// Values of access_token URL parameters and of credential, password, username and token
// fields ("name": "value", name=value).
void named_value_spans(std::string_view text, std::vector<Span> &out) {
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

}  // namespace

std::vector<std::string> token_secrets(std::string_view token) {
    std::vector<std::string> out{std::string(token)};
    // Each part of a JWT is a secret of its own: a part alone must not be readable either.
    for (size_t from = 0; from <= token.size();) {
        size_t dot = std::min(token.find('.', from), token.size());
        if (dot - from >= kShortSecret && dot - from < token.size()) out.emplace_back(token.substr(from, dot - from));
        from = dot + 1;
    }
    return out;
}

std::string redact(std::string_view text) {
    // Every occurrence is found in the original text first and all are replaced in one pass, so
    // no replacement can cut into another secret and leave pieces of it readable.
    std::vector<Span> spans;
    {
        std::lock_guard lock(secrets_mu);
        for (const auto &[secret, _] : secrets()) secret_spans(text, secret, spans);
    }
    jwt_spans(text, spans);
    named_value_spans(text, spans);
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

}  // namespace lkpub
