// The lab tone, played through the audio server.
#ifndef QUORVIX_LINUX_PULSE_TONE_H
#define QUORVIX_LINUX_PULSE_TONE_H

#include "platform/platform.h"

namespace quorvix::linuxdesk {

platform::ToneStart startPulseTone(platform::ToneRender render);

}  // namespace quorvix::linuxdesk

#endif
