// The helper's own error value and the one rule that turns any failure into an "error" event.
#ifndef QUORVIX_CAPTURE_ERRORS_H
#define QUORVIX_CAPTURE_ERRORS_H

#include <string>
#include <utility>
#include <variant>

#include "platform/platform.h"

namespace quorvix {

struct HelperError {
    enum class Kind { NotFound, BadRequest, Failure, Forbidden };
    Kind kind;
    std::string message;  // for Forbidden, how to turn the permission on

    static HelperError notFound(std::string m) { return {Kind::NotFound, std::move(m)}; }
    static HelperError badRequest(std::string m) { return {Kind::BadRequest, std::move(m)}; }
    static HelperError failure(std::string m) { return {Kind::Failure, std::move(m)}; }
    static HelperError forbidden(std::string help) { return {Kind::Forbidden, std::move(help)}; }

    // (code, message) as the host app sees them.
    std::pair<std::string, std::string> wire() const;
};

// A failure in the capture pipeline: ours, or the platform's.
using AnyError = std::variant<HelperError, platform::Error>;

std::pair<std::string, std::string> wire(const AnyError& error);
// The text of an error without its code (the probe's "error", a start failure's reason).
std::string describe(const AnyError& error);

// Emits one "error" event for the failure.
void reportError(const AnyError& error);

}  // namespace quorvix

#endif
