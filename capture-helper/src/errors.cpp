/*
 * Maps every failure to a code and a text for the "error" event: a HelperError picks its code by
 * kind, a platform::Error becomes "internal".
 */
#include "errors.h"

#include "channel.h"

namespace quorvix {

std::pair<std::string, std::string> HelperError::wire() const {
    switch (kind) {
        case Kind::NotFound: return {"not_found", message};
        case Kind::BadRequest: return {"bad_request", message};
        case Kind::Failure: return {"internal", message};
        case Kind::Forbidden: return {"forbidden", message};
    }
    // Reached only if kind holds a value outside the enumerators; it keeps the function from
    // ending without a result.
    return {"internal", message};
}

std::pair<std::string, std::string> wire(const AnyError& error) {
    if (auto* helper = std::get_if<HelperError>(&error)) return helper->wire();
    return {"internal", std::get<platform::Error>(error).description};
}

std::string describe(const AnyError& error) { return wire(error).second; }

void reportError(const AnyError& error) {
    auto [code, message] = wire(error);
    emitError(code, message);
}

}  // namespace quorvix
