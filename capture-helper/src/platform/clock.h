// The helper's one monotonic clock, in seconds: capture timestamps, the stage timing and the
// statistics' sample times all read it. CLOCK_MONOTONIC, the clock the X server's and PipeWire's
// timestamps are compared against.
#ifndef QUORVIX_PLATFORM_CLOCK_H
#define QUORVIX_PLATFORM_CLOCK_H

#include <ctime>

namespace quorvix {

inline double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace quorvix

#endif
