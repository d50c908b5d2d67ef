// The ICE server list the host app passes as JSON text.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace lkpub {

struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
    bool operator==(const IceServer&) const = default;
};

// Values nested deeper than this are refused (no real list nests more than 4 levels).
inline constexpr size_t kMaxNesting = 512;

// Null, empty or white-space text gives the empty list. Errors start with "iceServers: " and
// say where (line and column); they never quote the text itself, which may hold credentials.
std::variant<std::vector<IceServer>, std::string> parse_ice_servers(const char* text);

}  // namespace lkpub
