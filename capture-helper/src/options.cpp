/*
 * Copies four platform capability flags into a JSON object, under the names of their fields.
 */
#include "options.h"

namespace quorvix {

Json capabilitiesJson(const platform::Capabilities& caps) {
    return Json{{"audio", caps.audio},
                {"applicationAudio", caps.applicationAudio},
                {"excludesOwnOutput", caps.excludesOwnOutput},
                {"hdr", caps.hdr}};
}

}  // namespace quorvix
