// The wayland backend: a Wayland desktop behind the helper's platform interface.
#ifndef QUORVIX_WAYLAND_PLATFORM_H
#define QUORVIX_WAYLAND_PLATFORM_H

#include "platform/platform.h"

#include <memory>

namespace quorvix::platform {

std::unique_ptr<Platform> makeWaylandPlatform();

}  // namespace quorvix::platform

#endif
