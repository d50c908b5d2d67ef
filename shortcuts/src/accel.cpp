#include "accel.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <utility>
#include <vector>

namespace shortcuts {

const std::unordered_map<std::string, uint16_t>& keyCodes() {
  static const auto* table = new std::unordered_map<std::string, uint16_t>{
      // Letters
      {"A", 0}, {"S", 1}, {"D", 2}, {"F", 3}, {"H", 4}, {"G", 5}, {"Z", 6}, {"X", 7},
      {"C", 8}, {"V", 9}, {"B", 11}, {"Q", 12}, {"W", 13}, {"E", 14}, {"R", 15}, {"Y", 16},
      {"T", 17}, {"O", 31}, {"U", 32}, {"I", 34}, {"P", 35}, {"L", 37}, {"J", 38}, {"K", 40},
      {"N", 45}, {"M", 46},
      // Digits of the main row
      {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"6", 22}, {"5", 23}, {"9", 25}, {"7", 26},
      {"8", 28}, {"0", 29},
      // Punctuation
      {"=", 24}, {"-", 27}, {"]", 30}, {"[", 33}, {"'", 39}, {";", 41}, {",", 43}, {"/", 44},
      {".", 47}, {"\\", 42}, {"`", 50},
      // Editing and navigation
      {"RETURN", 36}, {"ENTER", 36}, {"TAB", 48}, {"SPACE", 49}, {"BACKSPACE", 51},
      {"ESCAPE", 53}, {"ESC", 53}, {"HOME", 115}, {"PAGEUP", 116}, {"DELETE", 117}, {"END", 119},
      {"PAGEDOWN", 121}, {"LEFT", 123}, {"RIGHT", 124}, {"DOWN", 125}, {"UP", 126},
      // Function keys
      {"F1", 122}, {"F2", 120}, {"F3", 99}, {"F4", 118}, {"F5", 96}, {"F6", 97}, {"F7", 98},
      {"F8", 100}, {"F9", 101}, {"F10", 109}, {"F11", 103}, {"F12", 111}, {"F13", 105},
      {"F14", 107}, {"F15", 113}, {"F16", 106}, {"F17", 64}, {"F18", 79}, {"F19", 80},
      {"F20", 90},
  };
  return *table;
}

namespace {

std::optional<uint64_t> modifierBit(const std::string& name) {
  static const auto* names = new std::unordered_map<std::string, uint64_t>{
      {"COMMAND", kFlagCommand}, {"CMD", kFlagCommand}, {"COMMANDORCONTROL", kFlagCommand},
      {"CMDORCTRL", kFlagCommand}, {"SUPER", kFlagCommand}, {"META", kFlagCommand},
      {"CONTROL", kFlagControl}, {"CTRL", kFlagControl},
      {"ALT", kFlagOption}, {"OPTION", kFlagOption},
      {"SHIFT", kFlagShift},
  };
  auto it = names->find(name);
  if (it == names->end()) return std::nullopt;
  return it->second;
}

// Full Unicode upper-casing with the root locale, so the result never depends on the user's
// language settings ("i" stays "I" in Turkish too; "ß" becomes "SS").
std::string upper(std::string_view part) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(part.data(), static_cast<int32_t>(part.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

std::optional<Accel> parse(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;

  uint64_t flags = 0;
  std::optional<uint16_t> key;
  for (std::string_view part : parts) {
    std::string name = upper(part);
    if (auto bit = modifierBit(name)) {
      flags |= *bit;
      continue;
    }
    if (key) return std::nullopt;  // at most one non-modifier key
    auto it = keyCodes().find(name);
    if (it == keyCodes().end()) return std::nullopt;
    key = it->second;
  }
  if (!key) return std::nullopt;
  return Accel{*key, flags};
}

}  // namespace shortcuts
