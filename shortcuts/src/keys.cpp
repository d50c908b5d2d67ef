/*
 * Holds a fixed table that ties one key position to its macOS code, its accelerator names, its XKB
 * name and X keycode, and its portal trigger name. One accessor exposes the whole table for
 * walking, the other finds a single row by macOS code. Both give out views into the same constant
 * storage, so nothing is copied, no setup call is needed first, and results stay valid for the
 * life of the process.
 */
#include "keys.h"

namespace shortcuts {

namespace {

// Each code appears in one row only, since a lookup stops at the first match. Keysym names must
// differ too: the portal tap uses the trigger built from them as the shortcut id, so two rows
// sharing one would merge. The two number columns are separate numberings that overlap: 38 is J as
// a macOS code but A as an X keycode. Rows are grouped by kind, not sorted by code.
constexpr Key kKeys[] = {
    // Letters
    {0, "A", nullptr, "AC01", 38, "A"},
    {1, "S", nullptr, "AC02", 39, "S"},
    {2, "D", nullptr, "AC03", 40, "D"},
    {3, "F", nullptr, "AC04", 41, "F"},
    {4, "H", nullptr, "AC06", 43, "H"},
    {5, "G", nullptr, "AC05", 42, "G"},
    {6, "Z", nullptr, "AB01", 52, "Z"},
    {7, "X", nullptr, "AB02", 53, "X"},
    {8, "C", nullptr, "AB03", 54, "C"},
    {9, "V", nullptr, "AB04", 55, "V"},
    {11, "B", nullptr, "AB05", 56, "B"},
    {12, "Q", nullptr, "AD01", 24, "Q"},
    {13, "W", nullptr, "AD02", 25, "W"},
    {14, "E", nullptr, "AD03", 26, "E"},
    {15, "R", nullptr, "AD04", 27, "R"},
    {16, "Y", nullptr, "AD06", 29, "Y"},
    {17, "T", nullptr, "AD05", 28, "T"},
    {31, "O", nullptr, "AD09", 32, "O"},
    {32, "U", nullptr, "AD07", 30, "U"},
    {34, "I", nullptr, "AD08", 31, "I"},
    {35, "P", nullptr, "AD10", 33, "P"},
    {37, "L", nullptr, "AC09", 46, "L"},
    {38, "J", nullptr, "AC07", 44, "J"},
    {40, "K", nullptr, "AC08", 45, "K"},
    {45, "N", nullptr, "AB06", 57, "N"},
    {46, "M", nullptr, "AB07", 58, "M"},
    // Digits of the main row
    {18, "1", nullptr, "AE01", 10, "1"},
    {19, "2", nullptr, "AE02", 11, "2"},
    {20, "3", nullptr, "AE03", 12, "3"},
    {21, "4", nullptr, "AE04", 13, "4"},
    {22, "6", nullptr, "AE06", 15, "6"},
    {23, "5", nullptr, "AE05", 14, "5"},
    {25, "9", nullptr, "AE09", 18, "9"},
    {26, "7", nullptr, "AE07", 16, "7"},
    {28, "8", nullptr, "AE08", 17, "8"},
    {29, "0", nullptr, "AE10", 19, "0"},
    // Punctuation
    {24, "=", nullptr, "AE12", 21, "equal"},
    {27, "-", nullptr, "AE11", 20, "minus"},
    {30, "]", nullptr, "AD12", 35, "bracketright"},
    {33, "[", nullptr, "AD11", 34, "bracketleft"},
    {39, "'", nullptr, "AC11", 48, "apostrophe"},
    {41, ";", nullptr, "AC10", 47, "semicolon"},
    {43, ",", nullptr, "AB08", 59, "comma"},
    {44, "/", nullptr, "AB10", 61, "slash"},
    {47, ".", nullptr, "AB09", 60, "period"},
    {42, "\\", nullptr, "BKSL", 51, "backslash"},
    {50, "`", nullptr, "TLDE", 49, "grave"},
    // Editing and navigation
    {36, "RETURN", "ENTER", "RTRN", 36, "Return"},
    {48, "TAB", nullptr, "TAB", 23, "Tab"},
    {49, "SPACE", nullptr, "SPCE", 65, "space"},
    {51, "BACKSPACE", nullptr, "BKSP", 22, "BackSpace"},
    {53, "ESCAPE", "ESC", "ESC", 9, "Escape"},
    {115, "HOME", nullptr, "HOME", 110, "Home"},
    {116, "PAGEUP", nullptr, "PGUP", 112, "Page_Up"},
    {117, "DELETE", nullptr, "DELE", 119, "Delete"},
    {119, "END", nullptr, "END", 115, "End"},
    {121, "PAGEDOWN", nullptr, "PGDN", 117, "Page_Down"},
    {123, "LEFT", nullptr, "LEFT", 113, "Left"},
    {124, "RIGHT", nullptr, "RGHT", 114, "Right"},
    {125, "DOWN", nullptr, "DOWN", 116, "Down"},
    {126, "UP", nullptr, "UP", 111, "Up"},
    // Function keys
    {122, "F1", nullptr, "FK01", 67, "F1"},
    {120, "F2", nullptr, "FK02", 68, "F2"},
    {99, "F3", nullptr, "FK03", 69, "F3"},
    {118, "F4", nullptr, "FK04", 70, "F4"},
    {96, "F5", nullptr, "FK05", 71, "F5"},
    {97, "F6", nullptr, "FK06", 72, "F6"},
    {98, "F7", nullptr, "FK07", 73, "F7"},
    {100, "F8", nullptr, "FK08", 74, "F8"},
    {101, "F9", nullptr, "FK09", 75, "F9"},
    {109, "F10", nullptr, "FK10", 76, "F10"},
    {103, "F11", nullptr, "FK11", 95, "F11"},
    {111, "F12", nullptr, "FK12", 96, "F12"},
    {105, "F13", nullptr, "FK13", 191, "F13"},
    {107, "F14", nullptr, "FK14", 192, "F14"},
    {113, "F15", nullptr, "FK15", 193, "F15"},
    {106, "F16", nullptr, "FK16", 194, "F16"},
    {64, "F17", nullptr, "FK17", 195, "F17"},
    {79, "F18", nullptr, "FK18", 196, "F18"},
    {80, "F19", nullptr, "FK19", 197, "F19"},
    {90, "F20", nullptr, "FK20", 198, "F20"},
};

}  // namespace

// The alias is null in most rows, so test it before reading it as a string.
std::span<const Key> keys() { return kKeys; }

// Code 0 is a real key, A, so zero cannot stand for "no key"; only a null result means that.
const Key* keyByCode(uint16_t code) {
    // Bound by reference because the row's address is returned; a copy would leave the caller a
    // dangling pointer. Code 40 yields the K row, from which portalTrigger ends "CTRL+SHIFT+K".
    for (const Key& k : kKeys)
        if (k.code == code) return &k;
    // Reached for codes without a row, such as 10; portalTrigger then returns the modifiers alone.
    return nullptr;
}

}  // namespace shortcuts
