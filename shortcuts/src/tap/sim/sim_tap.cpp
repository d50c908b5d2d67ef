/*
 * Keeps the first callback that create accepts and calls it directly for each injected event.
 */
#include "tap/sim/sim_tap.h"

namespace shortcuts::tap {

bool SimTap::create(Callback callback) {
    ++creates;
    if (callback_) return true;
    if (!allowCreate) return false;
    callback_ = std::move(callback);
    return true;
}

void SimTap::inject(const KeyEvent& event) {
    if (callback_) callback_(event);
}

}  // namespace shortcuts::tap
