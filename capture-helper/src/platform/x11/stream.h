// A capture stream on an X11 desktop: a video thread that paces, grabs and converts frames, and
// PulseAudio recording for the audio the filter hears.
#ifndef QUORVIX_X11_STREAM_H
#define QUORVIX_X11_STREAM_H

#include "platform/platform.h"

#include <memory>

namespace quorvix::x11 {

std::unique_ptr<platform::Stream> makeStream(const platform::ContentFilter& filter,
                                             const platform::StreamConfiguration& configuration,
                                             platform::StreamOutput& delegate);

}  // namespace quorvix::x11

#endif
