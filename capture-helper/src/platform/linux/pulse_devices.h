// The audio server's default output and input devices.
#ifndef QUORVIX_LINUX_PULSE_DEVICES_H
#define QUORVIX_LINUX_PULSE_DEVICES_H

#include "platform/platform.h"

#include <optional>

namespace quorvix::linuxdesk {

std::optional<platform::AudioDevice> pulseDefaultDevice(platform::DefaultDeviceKind kind);

}  // namespace quorvix::linuxdesk

#endif
