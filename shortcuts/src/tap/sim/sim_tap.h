// A scriptable tap for tests: permission answers are set by the test, events are injected.
#pragma once

#include "tap/key_tap.h"

namespace shortcuts::tap {

class SimTap : public KeyTap {
public:
    // What the platform answers.
    bool allowPreflight = true;
    bool allowRequest = true;  // what the prompt yields
    bool allowCreate = true;
    bool allowWatch = true;  // whether the combinations asked for are bound

    std::vector<Combo> watched;  // the last set the helper asked for

    // What the helper asked for.
    int requests = 0;
    int creates = 0;
    int enables = 0;

    bool preflight() override { return allowPreflight; }
    // A granted prompt allows the tap from then on, as the system does.
    bool request() override {
        ++requests;
        if (allowRequest) allowPreflight = allowCreate = true;
        return allowRequest;
    }
    bool create(Callback callback) override;
    void enable() override { ++enables; }
    int fd() override { return -1; }
    void dispatch() override {}
    bool watch(const std::vector<Combo>& combos) override {
        watched = combos;
        return allowWatch;
    }

    bool exists() const { return static_cast<bool>(callback_); }
    // Delivers one event as the tap would; ignored while no tap exists.
    void inject(const KeyEvent& event);
    void press(uint16_t keyCode, uint64_t flags = 0, bool autorepeat = false) {
        inject({kKeyDown, keyCode, flags, autorepeat});
    }
    void release(uint16_t keyCode, uint64_t flags = 0) { inject({kKeyUp, keyCode, flags, false}); }

private:
    Callback callback_;
};

}  // namespace shortcuts::tap
