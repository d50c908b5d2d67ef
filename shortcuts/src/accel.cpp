#include "accel.h"

#include "keys.h"

#include <utility>
#include <vector>

namespace shortcuts {

const std::unordered_map<std::string, uint16_t>& keyCodes() {
    static const auto* table = [] {
        auto* names = new std::unordered_map<std::string, uint16_t>();
        for (const Key& k : keys()) {
            names->emplace(k.name, k.code);
            if (k.alias) names->emplace(k.alias, k.code);
        }
        return names;
    }();
    return *table;
}

namespace {

std::optional<uint64_t> modifierBit(const std::string& name) {
    static const auto* names = new std::unordered_map<std::string, uint64_t>{
        {"COMMAND", kFlagCommand},   {"CMD", kFlagCommand},   {"COMMANDORCONTROL", kFlagCommand},
        {"CMDORCTRL", kFlagCommand}, {"SUPER", kFlagCommand}, {"META", kFlagCommand},
        {"CONTROL", kFlagControl},   {"CTRL", kFlagControl},  {"ALT", kFlagOption},
        {"OPTION", kFlagOption},     {"SHIFT", kFlagShift},
    };
    auto it = names->find(name);
    if (it == names->end()) return std::nullopt;
    return it->second;
}

// Every modifier and key name is ASCII, so only ASCII letters are upper-cased. Full Unicode
// upper-casing would add matches and nothing else: dotless i (U+0131) and long s (U+017F) would
// become I and S and fire on Ctrl+I and Ctrl+S. Any other character is kept and matches no name.
std::string upper(std::string_view part) {
    std::string out(part);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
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
