/*
 * Creates the shared Globals object on first use and turns the platform's capability flags into a
 * JSON object.
 */
#include "globals.h"

namespace quorvix {

Globals& globals() {
    static auto* g = new Globals();
    return *g;
}

Json capabilitiesJson(const platform::Capabilities& caps) {
    return Json{{"audio", caps.audio},
                {"applicationAudio", caps.applicationAudio},
                {"excludesOwnOutput", caps.excludesOwnOutput},
                {"hdr", caps.hdr}};
}

}  // namespace quorvix
