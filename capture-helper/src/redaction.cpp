#include "redaction.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "channel.h"
#include "secret_scan.h"

namespace quorvix {

namespace {

using Json = nlohmann::json;

void collectIceSecrets(const Json& value, std::vector<std::string>& out) {
    // Depth is bounded by the input check (kMaxNesting), so this recursion is too.
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if ((key == "credential" || key == "username") && member.is_string()) {
                out.push_back(member.get<std::string>());
            } else {
                collectIceSecrets(member, out);
            }
        }
    } else if (value.is_array()) {
        for (const auto& member : value) collectIceSecrets(member, out);
    }
}

}  // namespace

std::string redactSecrets(const std::string& text, const Publish& publish) {
    // A library text must never carry the access token or ICE credentials to the host app,
    // neither whole nor in pieces (the token's three parts are secrets of their own).
    std::vector<std::string> secrets{publish.token};
    if (publish.sharedKey) secrets.push_back(*publish.sharedKey);
    for (size_t from = 0; from <= publish.token.size();) {
        size_t dot = std::min(publish.token.find('.', from), publish.token.size());
        if (dot - from >= lkpub::scan::kShortSecret) secrets.push_back(publish.token.substr(from, dot - from));
        from = dot + 1;
    }
    if (nestingDepth(publish.iceServers) <= kMaxNesting) {
        Json list = Json::parse(publish.iceServers, nullptr, false);
        if (!list.is_discarded()) collectIceSecrets(list, secrets);
    }
    // The same rules as the library's own redaction (also the re-encoded forms of each secret).
    const lkpub::scan::Folded folded = lkpub::scan::fold(text);
    std::vector<lkpub::scan::Span> spans;
    for (const auto& secret : secrets) lkpub::scan::secret_spans(folded, secret, spans);
    lkpub::scan::jwt_spans(folded, spans);
    return lkpub::scan::apply(text, std::move(spans));
}

}  // namespace quorvix
