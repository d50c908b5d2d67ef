/*
 * Checks text coming in from C callers, writes error messages back to them, and redacts secrets
 * from outgoing text. Redaction depends on a process-wide table of counted secrets behind one
 * mutex: register_secrets must run before text holding those values reaches redact, and each
 * registration is paired with a withdrawal. Finding and replacing the spans is left to the scan
 * functions.
 */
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
    // The bounds test makes a sequence cut off by the end of the text an error, reported at its
    // lead byte.
    auto cont = [&](size_t k) { return k < n && (uint8_t(s[k]) & 0xC0) == 0x80; };
    while (i < n) {
        uint8_t c = uint8_t(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t min;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
            len = 4;
            min = 0x10000;
        } else return i;
        // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
        // For E2 82 AC that gives 0x2, then 0x82, then 0x20AC.
        uint32_t cp = c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            if (!cont(i + k)) return i;
            cp = (cp << 6) | (uint8_t(s[i + k]) & 0x3F);
        }
        // `min` rejects overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 decodes to
        // 0xD800, a surrogate, which UTF-8 doesn't allow.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return std::string_view::npos;
}

std::mutex secrets_mu;
// Maps each secret to its number of registrations; every access needs secrets_mu held.
std::map<std::string, int>& secrets() {
    static auto* m = new std::map<std::string, int>;  // lives to process end
    return *m;
}

}  // namespace

std::variant<std::string_view, std::string> cstr(const char* p) {
    if (!p) return std::string("null string");
    std::string_view s(p);
    size_t at = utf8_error_at(s);
    if (at != std::string_view::npos) return "invalid utf-8 sequence at byte index " + std::to_string(at);
    return s;
}

void write_error(char* buf, size_t len, std::string_view msg) {
    if (!buf || len == 0) return;
    // Cuts by bytes, so a long message can end in the middle of a UTF-8 character.
    size_t n = std::min(len - 1, msg.size());
    std::memcpy(buf, msg.data(), n);
    buf[n] = '\0';
}

void register_secrets(const std::vector<std::string>& list) {
    std::lock_guard lock(secrets_mu);
    for (const auto& s : list)
        if (!s.empty()) ++secrets()[s];
}

void withdraw_secrets(const std::vector<std::string>& list) {
    std::lock_guard lock(secrets_mu);
    for (const auto& s : list) {
        auto it = secrets().find(s);
        // A secret registered twice drops to 1 here and stays redacted for the other holder.
        // Values not in the table are ignored.
        if (it != secrets().end() && --it->second == 0) secrets().erase(it);
    }
}

std::vector<std::string> token_secrets(std::string_view token) { return scan::token_secrets(token); }

std::string redact(std::string_view text) {
    // Every occurrence is found in the original text first and all are replaced in one pass.
    const scan::Views read = scan::views(text);
    std::vector<scan::Span> spans;
    {
        // Held only while the table is walked; the two searches below don't use it.
        std::lock_guard lock(secrets_mu);
        for (const auto& [secret, _] : secrets()) scan::secret_spans(read, secret, spans);
    }
    scan::jwt_spans(read, spans);
    scan::named_value_spans(text, spans);
    return scan::apply(text, std::move(spans));
}

}  // namespace lkpub
