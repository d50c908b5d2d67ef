// Picks the platform backend named by the environment (QUORVIX_PLATFORM), read once at start.
#ifndef QUORVIX_CAPTURE_PLATFORM_SELECT_H
#define QUORVIX_CAPTURE_PLATFORM_SELECT_H

#include <memory>
#include <string>

#include "platform/platform.h"

namespace quorvix {

struct SelectedPlatform {
    std::unique_ptr<platform::Platform> platform;  // null on error
    std::string error;
};

// Unset, empty or "native": the machine's own backend (wayland when WAYLAND_DISPLAY is set and
// the wayland backend is built, x11 otherwise); "x11" or "wayland" forces one. "sim:<scene.json>": the scriptable
// backend, for tests only. Nothing ever falls back to sim on its own.
SelectedPlatform selectPlatform(const char* setting);

}  // namespace quorvix

#endif
