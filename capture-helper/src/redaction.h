// What never leaves the helper: a publish target's secrets, taken out of any text that is
// about to be shown (a library's error message).
#ifndef QUORVIX_CAPTURE_REDACTION_H
#define QUORVIX_CAPTURE_REDACTION_H

#include <string>

#include "publish.h"

namespace quorvix {

// `text` with the target's access token and ICE credentials blanked out.
std::string redactSecrets(const std::string& text, const Publish& publish);

}  // namespace quorvix

#endif
