/*
 * Checks the accelerator parser and its key table against values written out by hand. One test
 * feeds parse single key names, another whole accelerator strings, good and bad, and the last
 * walks the rows of keys() and finds each again by code and by name. The tests share no state and
 * need no order. A key added to the table must be added to the name list here too, since its size
 * is fixed.
 */
#include "accel.h"
#include "keys.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace shortcuts {
namespace {

// The full name table, written out independently of the implementation's.
TEST(KeyNameTable, EveryNameParsesToItsKeyCodeInAnyCase) {
    // Two keys have two names each, Return/Enter at 36 and Escape/Esc at 53, so the 83 names stand
    // for 81 key codes.
    const std::vector<std::pair<std::string, uint16_t>> names = {
        {"A", 0},       {"S", 1},        {"D", 2},        {"F", 3},          {"H", 4},          {"G", 5},
        {"Z", 6},       {"X", 7},        {"C", 8},        {"V", 9},          {"B", 11},         {"Q", 12},
        {"W", 13},      {"E", 14},       {"R", 15},       {"Y", 16},         {"T", 17},         {"O", 31},
        {"U", 32},      {"I", 34},       {"P", 35},       {"L", 37},         {"J", 38},         {"K", 40},
        {"N", 45},      {"M", 46},       {"1", 18},       {"2", 19},         {"3", 20},         {"4", 21},
        {"6", 22},      {"5", 23},       {"9", 25},       {"7", 26},         {"8", 28},         {"0", 29},
        {"=", 24},      {"-", 27},       {"]", 30},       {"[", 33},         {"'", 39},         {";", 41},
        {",", 43},      {"/", 44},       {".", 47},       {"\\", 42},        {"`", 50},         {"Return", 36},
        {"Enter", 36},  {"Tab", 48},     {"Space", 49},   {"Backspace", 51}, {"Escape", 53},    {"Esc", 53},
        {"Home", 115},  {"PageUp", 116}, {"Delete", 117}, {"End", 119},      {"PageDown", 121}, {"Left", 123},
        {"Right", 124}, {"Down", 125},   {"Up", 126},     {"F1", 122},       {"F2", 120},       {"F3", 99},
        {"F4", 118},    {"F5", 96},      {"F6", 97},      {"F7", 98},        {"F8", 100},       {"F9", 101},
        {"F10", 109},   {"F11", 103},    {"F12", 111},    {"F13", 105},      {"F14", 107},      {"F15", 113},
        {"F16", 106},   {"F17", 64},     {"F18", 79},     {"F19", 80},       {"F20", 90}};
    ASSERT_EQ(names.size(), 83u);
    // The loop below finds names the implementation lacks or maps wrongly; this size finds names
    // it has and the list does not. Aliases count, so the size is that of names, not keys.
    EXPECT_EQ(keyCodes().size(), 83u);
    for (const auto& [name, code] : names) {
        std::string lower;
        // tolower needs a value that fits unsigned char, hence the cast. Digits and punctuation
        // come out unchanged and are simply parsed twice.
        for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        for (const std::string& spelling : {name, lower}) {
            auto accel = parse(spelling);
            ASSERT_TRUE(accel) << spelling;
            EXPECT_EQ(accel->keyCode, code) << spelling;
            EXPECT_EQ(accel->flags, 0u) << spelling;
        }
    }
}

struct Case {
    std::string input;
    std::optional<Accel> expected;
};

const std::optional<Accel> kNothing;

// Turns a result into text so that a failed comparison prints readable values. An empty result
// gets its own word because key 0 without modifiers is a real one: "A" gives "key 0 flags 0x0".
std::string show(const std::optional<Accel>& a) {
    if (!a) return "nothing";
    char buf[64];
    std::snprintf(buf, sizeof buf, "key %u flags 0x%llx", a->keyCode, static_cast<unsigned long long>(a->flags));
    return buf;
}

TEST(Grammar, ParsesModifiersKeysAndRejectsTheRest) {
    // The flags are sums of one bit per modifier: Shift 0x20000, Control 0x40000, Option 0x80000,
    // Command 0x100000. Ctrl+Shift is thus 0x60000 and all four give 0x1E0000. The final case
    // passes its length because a plain literal would end at the NUL and be parsed as a valid "A".
    const Case cases[] = {
        // Modifiers in any case, order and position; empty parts vanish.
        Case{"Ctrl+Shift+A", Accel{0, 0x60000}},
        Case{"ctrl+shift+a", Accel{0, 0x60000}},
        Case{"SHIFT+a+CONTROL", Accel{0, 0x60000}},
        Case{"Ctrl++Shift+A+", Accel{0, 0x60000}},
        Case{"+++Ctrl+A", Accel{0, 0x40000}},
        // Every Command spelling sets Command, never Control.
        Case{"CommandOrControl+K", Accel{40, 0x100000}},
        Case{"CmdOrCtrl+K", Accel{40, 0x100000}},
        Case{"Command+K", Accel{40, 0x100000}},
        Case{"Cmd+K", Accel{40, 0x100000}},
        Case{"Super+K", Accel{40, 0x100000}},
        Case{"Meta+K", Accel{40, 0x100000}},
        Case{"Alt+F4", Accel{118, 0x80000}},
        Case{"Option+F4", Accel{118, 0x80000}},
        Case{"Cmd+Ctrl+Alt+Shift+Z", Accel{6, 0x1E0000}},
        Case{"A", Accel{0, 0}},
        Case{"Enter", Accel{36, 0}},
        Case{"Return", Accel{36, 0}},
        Case{"Esc", Accel{53, 0}},
        Case{"Escape", Accel{53, 0}},
        Case{"F20", Accel{90, 0}},
        Case{"Ctrl+Ctrl+A", Accel{0, 0x40000}},
        // Only ASCII letters are upper-cased: characters whose Unicode upper case is an ASCII
        // letter (dotless i, long s) name nothing, keys or modifiers; neither do characters that a
        // lower-casing fold (the Kelvin sign) or a compatibility mapping (fullwidth A) makes ASCII.
        Case{"Ctrl+\u0131", kNothing},
        Case{"Ctrl+\u017F", kNothing},
        Case{"\u0131", kNothing},
        Case{"\u017Fhift+A", kNothing},
        Case{"Opt\u0131on+A", kNothing},
        Case{"E\u017Fc", kNothing},
        Case{"\u00DF", kNothing},
        Case{"Ctrl+\u212A", kNothing},
        Case{"Ctrl+\uFF21", kNothing},
        // Not valid.
        Case{"F21", kNothing},
        Case{"Ctrl+Plus", kNothing},
        Case{"Opt+A", kNothing},
        Case{"CmdOrControl+A", kNothing},
        Case{"CommandOrCtrl+A", kNothing},
        Case{"Ctrl+Shift", kNothing},
        Case{"Ctrl+A+B", kNothing},
        Case{"A+Ctrl+A", kNothing},
        Case{"Ctrl+ A", kNothing},
        Case{" A", kNothing},
        Case{"", kNothing},
        Case{"+", kNothing},
        Case{"++", kNothing},
        Case{"Ctrl+A\n", kNothing},
        Case{std::string("A\0", 2), kNothing},
    };
    for (const Case& c : cases) EXPECT_EQ(show(parse(c.input)), show(c.expected)) << "input: [" << c.input << "]";
}

}  // namespace
}  // namespace shortcuts

namespace shortcuts {

// The one key table: every row reachable by its names, each code and position once, and a
// trigger name for the portal tap.
TEST(KeyTable, RowsAreDistinctAndComplete) {
    std::set<uint16_t> codes;
    std::set<std::string> positions;
    std::set<int> evdev;
    // insert returns false in second for a value already present, so a row that repeats an earlier
    // code, xkb name or evdev number fails under its own name.
    for (const Key& k : keys()) {
        EXPECT_TRUE(codes.insert(k.code).second) << k.name;
        EXPECT_TRUE(positions.insert(k.xkb).second) << k.name;
        EXPECT_TRUE(evdev.insert(k.evdev).second) << k.name;
        // Compares addresses: keyByCode must return the very row that keys() iterates over, not a
        // copy.
        EXPECT_EQ(keyByCode(k.code), &k);
        EXPECT_TRUE(k.keysym && *k.keysym) << k.name;
        for (const char* name : {k.name, k.alias}) {
            if (!name) continue;
            // The Ctrl prefix shows that the name also works behind a modifier.
            auto accel = parse(std::string("Ctrl+") + name);
            ASSERT_TRUE(accel) << name;
            EXPECT_EQ(accel->keyCode, k.code) << name;
        }
    }
    EXPECT_EQ(keyByCode(10), nullptr);  // the ISO key left of "1": not in the table
}

}  // namespace shortcuts
