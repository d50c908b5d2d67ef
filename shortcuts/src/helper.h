// The shortcut helper's state and behaviour: command lines in, event lines out, key events
// matched against the registered accelerators. Runs on one thread only, so nothing is locked.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "accel.h"
#include "tap/key_tap.h"

namespace shortcuts {

// Wall-clock milliseconds since the Unix epoch, fraction kept.
double nowMs();

class Helper {
public:
    // Most strings registered at once for one combination of key and modifiers: each of them gets
    // its own "down" and "up", so without a bound one press could be made to write any number of
    // lines.
    static constexpr size_t kMaxSpellings = 8;

    // `write` gets one complete event line including its LF.
    using Writer = std::function<void(std::string_view line)>;
    using Clock = std::function<double()>;

    Helper(tap::KeyTap& tap, Writer write, Clock clock = nowMs);

    // Start-up: permission check, optional prompt, tap, and the "ready" event.
    void start(bool noPrompt);
    // One command line, terminator removed.
    void handle(std::string_view line);
    // One event from the tap.
    void onKeyEvent(const tap::KeyEvent& event);

    struct Registration {
        Accel accel;
        std::string quoted;  // the accelerator as a JSON string, ready for "down" and "up" lines
    };
    const std::unordered_map<std::string, Registration>& registered() const { return registered_; }
    const std::unordered_set<std::string>& held() const { return held_; }

private:
    bool createTap();
    // The combinations of every registered string, and `extra` when given.
    std::vector<tap::Combo> combos(const Accel* extra = nullptr) const;
    void emit(const nlohmann::json& envelope);
    void emitError(const char* code, const std::string& message);
    void emitKey(std::string_view name, const Registration& registration);

    tap::KeyTap& tap_;
    Writer write_;
    Clock clock_;
    bool granted_ = false;
    std::unordered_map<std::string, Registration> registered_;
    std::unordered_set<std::string> held_;
};

}  // namespace shortcuts
