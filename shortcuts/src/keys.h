// The one table of keys the helper knows: for each key position, the names an accelerator may
// use, the code the helper matches on (the macOS virtual key code of that position on the US
// ANSI layout), and how each tap finds or names it (XKB position and evdev code on X11, the
// keysym name in GlobalShortcuts triggers).
#pragma once

#include <cstdint>
#include <span>

namespace shortcuts {

struct Key {
    uint16_t code;
    const char* name;    // upper-case accelerator name
    const char* alias;   // a second accepted name, or null
    const char* xkb;     // XKB key name of the position
    uint8_t evdev;       // X keycode of the position under evdev (when the server names no keys)
    const char* keysym;  // trigger name for the GlobalShortcuts portal
};

std::span<const Key> keys();
// The row of a code, or null.
const Key* keyByCode(uint16_t code);

}  // namespace shortcuts
