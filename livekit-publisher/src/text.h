// Text handling at the C boundary: argument decoding, the caller's error buffer, and redaction
// of secrets from any text that leaves the library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "secret_scan.h"

namespace lkpub {

using scan::kShortSecret;

// A text argument: the borrowed text, or the failure message ("null string", or where the UTF-8
// decoding failed).
std::variant<std::string_view, std::string> cstr(const char* p);

// Copies min(len - 1, size) bytes of `msg` and a NUL into `buf`; nothing when buf is null or len 0.
void write_error(char* buf, size_t len, std::string_view msg);

// Removes secrets from `text`: every registered secret (also re-encoded: see secret_scan.h),
// JWT-shaped text and pieces of it, and the values of access_token URL parameters and
// credential/password/username/token fields. Text holding none of these comes back unchanged.
std::string redact(std::string_view text);

// The secrets an access token stands for: itself, each of its dot-separated parts, its base64.
std::vector<std::string> token_secrets(std::string_view token);

// Secrets of live sessions; registered at start, withdrawn at stop.
void register_secrets(const std::vector<std::string>& secrets);
void withdraw_secrets(const std::vector<std::string>& secrets);

}  // namespace lkpub
