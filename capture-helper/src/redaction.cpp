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
    std::vector<std::string> secrets = lkpub::scan::token_secrets(publish.token);
    if (publish.sharedKey) {
        auto forms = lkpub::scan::key_forms(*publish.sharedKey);
        secrets.insert(secrets.end(), forms.begin(), forms.end());
    }
    if (nestingDepth(publish.iceServers) <= kMaxNesting) {
        Json list = Json::parse(publish.iceServers, nullptr, false);
        if (!list.is_discarded()) collectIceSecrets(list, secrets);
    }
    // The same rules and forms as the library's own redaction.
    const lkpub::scan::Views read = lkpub::scan::views(text);
    std::vector<lkpub::scan::Span> spans;
    for (const auto& secret : secrets) lkpub::scan::secret_spans(read, secret, spans);
    lkpub::scan::jwt_spans(read, spans);
    return lkpub::scan::apply(text, std::move(spans));
}

}  // namespace quorvix
