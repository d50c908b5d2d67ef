// Accelerator strings ("Ctrl+Shift+A") and what they mean: a macOS virtual key code plus the
// modifier flag bits (CGEventFlags values) that must be down with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace shortcuts {

// Modifier bits as CGEventFlags carries them.
inline constexpr uint64_t kFlagShift = 0x20000;
inline constexpr uint64_t kFlagControl = 0x40000;
inline constexpr uint64_t kFlagOption = 0x80000;
inline constexpr uint64_t kFlagCommand = 0x100000;
// Only these four take part in matching; Caps Lock, numeric pad, function bits are ignored.
inline constexpr uint64_t modifierMask = 0x1E0000;

struct Accel {
    uint16_t keyCode = 0;
    uint64_t flags = 0;
    friend bool operator==(const Accel&, const Accel&) = default;
};

// Upper-case key name -> virtual key code of that position on the US ANSI layout (83 names).
const std::unordered_map<std::string, uint16_t>& keyCodes();

// Returns the accelerator, or nothing when the text is not a valid accelerator.
std::optional<Accel> parse(std::string_view text);

}  // namespace shortcuts
