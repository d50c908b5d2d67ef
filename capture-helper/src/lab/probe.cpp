// Stand-in until the probe is built for this platform.
#include "lab/probe.h"

#include <cstdlib>

#include "channel.h"
#include "globals.h"

namespace quorvix {

void labEcho(platform::Platform&, bool exclude) {
    emit("lab", {{"exclusion", exclude},
                 {"toneHz", globals().toneHz},
                 {"error", "the own-audio probe is not available in this build"}});
    std::exit(1);
}

void labTone(platform::Platform&, const std::string&) { std::exit(0); }

}  // namespace quorvix
