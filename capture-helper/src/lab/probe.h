// Lab modes that run instead of the message loop: the own-audio exclusion probe and the tone.
#ifndef QUORVIX_CAPTURE_LAB_PROBE_H
#define QUORVIX_CAPTURE_LAB_PROBE_H

#include <string>

#include "options.h"
#include "platform/platform.h"

namespace quorvix {

// Plays the probe tone, captures the first display's system audio for a while with own-audio
// exclusion on or off, writes one "lab" event and ends the process (1 on error, else 0).
[[noreturn]] void labEcho(const HelperOptions& options, bool exclude);

// Plays the probe tone for `seconds` (3 when the text is not a number) and ends the process.
[[noreturn]] void labTone(platform::Platform& platform, const std::string& seconds);

}  // namespace quorvix

#endif
