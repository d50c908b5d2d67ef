#include "helper.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>

#include <nlohmann/json.hpp>

namespace shortcuts {

using nlohmann::json;

double nowMs() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return static_cast<double>(ns) / 1e6;
}

Helper::Helper(tap::KeyTap& tap, Writer write, Clock clock)
    : tap_(tap), write_(std::move(write)), clock_(std::move(clock)) {}

void Helper::start(bool noPrompt) {
    granted_ = tap_.preflight();
    if (!granted_ && !noPrompt) granted_ = tap_.request();
    // "granted" tells whether the tap really runs, not only whether access was allowed.
    if (granted_ && !createTap()) granted_ = false;
    emit({{"t", "ready"}, {"d", {{"available", true}, {"permission", granted_ ? "granted" : "denied"}}}});
}

bool Helper::createTap() {
    return tap_.create([this](const tap::KeyEvent& event) { onKeyEvent(event); });
}

void Helper::handle(std::string_view line) {
    json msg = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!msg.is_object()) return emitError("bad_request", "malformed command");
    auto t = msg.find("t");
    auto d = msg.find("d");
    if (t == msg.end() || !t->is_string() || d == msg.end() || !d->is_object())
        return emitError("bad_request", "malformed command");
    auto acc = d->find("accelerator");
    if (acc == d->end() || !acc->is_string()) return emitError("bad_request", "malformed command");

    const std::string& name = t->get_ref<const std::string&>();
    const std::string& accelerator = acc->get_ref<const std::string&>();

    if (name == "register") {
        auto parsed = parse(accelerator);
        if (!parsed) return emitError("bad_request", "unknown accelerator: " + accelerator);
        if (registered_.contains(accelerator)) return emitError("conflict", "already registered: " + accelerator);
        auto same = [&](const auto& entry) { return entry.second.accel == *parsed; };
        if (std::ranges::count_if(registered_, same) >= static_cast<std::ptrdiff_t>(kMaxSpellings))
            return emitError("conflict", "too many spellings of one shortcut: " + accelerator);
        // Tried on every register, so access granted after start-up takes effect here.
        if (!createTap()) return emitError("forbidden", tap_.deniedMessage());
        if (!tap_.watch(combos(&*parsed))) {
            tap_.watch(combos());  // back to the set that is registered
            return emitError("forbidden", tap_.deniedMessage());
        }
        registered_.emplace(accelerator, Registration{*parsed, json(accelerator).dump()});
        emit({{"t", "registered"}, {"d", {{"accelerator", accelerator}}}});
    } else if (name == "unregister") {
        registered_.erase(accelerator);
        held_.erase(accelerator);  // no "up" follows for a string held right now
        tap_.watch(combos());
        emit({{"t", "unregistered"}, {"d", {{"accelerator", accelerator}}}});
    } else {
        emitError("bad_request", "unknown command: " + name);
    }
}

std::vector<tap::Combo> Helper::combos(const Accel* extra) const {
    std::vector<tap::Combo> out;
    for (const auto& [accelerator, registration] : registered_)
        out.push_back({registration.accel.keyCode, registration.accel.flags});
    if (extra) out.push_back({extra->keyCode, extra->flags});
    return out;
}

void Helper::onKeyEvent(const tap::KeyEvent& event) {
    if (event.type == tap::kDisabledByTimeout || event.type == tap::kDisabledByUserInput) {
        tap_.enable();
        return;
    }
    if (event.type == tap::kKeyUp) {
        // Released by key alone: a modifier let go first must not swallow the "up".
        for (const auto& [accelerator, registration] : registered_) {
            if (registration.accel.keyCode != event.keyCode) continue;
            if (held_.erase(accelerator)) emitKey("up", registration);
        }
    } else if (event.type == tap::kKeyDown && !event.autorepeat) {
        const uint64_t flags = event.flags & modifierMask;
        for (const auto& [accelerator, registration] : registered_) {
            const Accel& accel = registration.accel;
            if (accel.keyCode != event.keyCode || accel.flags != flags) continue;
            if (held_.insert(accelerator).second) emitKey("down", registration);
        }
    }
}

// Key events are written for every matching key press of the session, so their line is put
// together from the accelerator's JSON text kept at registration instead of building a JSON
// document each time.
void Helper::emitKey(std::string_view name, const Registration& registration) {
    char at[32];
    // Shortest form that reads back exactly, never in exponent notation.
    auto [end, ec] = std::to_chars(at, at + sizeof at, clock_(), std::chars_format::fixed);
    if (ec != std::errc()) return;
    std::string line;
    line.reserve(48 + registration.quoted.size());
    line.append(R"({"t":")").append(name).append(R"(","d":{"accelerator":)");
    line.append(registration.quoted).append(R"(,"at":)").append(at, end).append("}}\n");
    write_(line);
}

void Helper::emitError(const char* code, const std::string& message) {
    emit({{"t", "error"}, {"d", {{"code", code}, {"message", message}}}});
}

void Helper::emit(const json& envelope) {
    std::string line;
    try {
        line = envelope.dump();
    } catch (const json::exception&) {
        return;  // a message that cannot be serialised is dropped
    }
    line.push_back('\n');
    write_(line);
}

}  // namespace shortcuts
