// Per-stage timing of the capture path, for finding where time and frames go under load. With
// QUORVIX_CAPTURE_TIMING=1 each stage's durations (milliseconds) and event counts are summed up
// on stderr every 5 s as one "capture timing" line; otherwise every call site skips its clock
// reads behind `stageTimingOn()`, one load of a flag that start-up sets once (`enableStageTiming`)
// before any capture runs.
#ifndef QUORVIX_PLATFORM_STAGE_TIMING_H
#define QUORVIX_PLATFORM_STAGE_TIMING_H

#include "platform/clock.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quorvix::timing {

inline std::atomic<bool> stageTimingFlag{false};

// Whether a setting turns the timing on (QUORVIX_CAPTURE_TIMING is "1").
inline bool stageTimingAsked(const char* text) { return text && std::strcmp(text, "1") == 0; }
inline void enableStageTiming(bool on) { stageTimingFlag.store(on, std::memory_order_relaxed); }
inline bool stageTimingOn() { return stageTimingFlag.load(std::memory_order_relaxed); }

// The helper's monotonic clock (platform/clock.h), the clock of the capture timestamps.
inline double nowSeconds() { return monotonicSeconds(); }

class StageTiming {
public:
    void record(const char* stage, double ms) {
        std::lock_guard<std::mutex> g(m_);
        samples_[stage].push_back(ms);
        maybeReport();
    }
    void count(const char* event) {
        std::lock_guard<std::mutex> g(m_);
        ++counts_[event];
        maybeReport();
    }

private:
    void maybeReport() {
        double now = nowSeconds();
        if (last_ == 0) last_ = now;
        if (now - last_ < 5.0) return;
        std::string line = "capture timing (ms over " + std::to_string(int(now - last_ + 0.5)) + " s):";
        char buf[200];
        for (auto& entry : samples_) {
            const std::string& stage = entry.first;
            std::vector<double>& list = entry.second;
            if (list.empty()) continue;
            std::sort(list.begin(), list.end());
            size_t n = list.size();
            auto at = [&](double q) { return list[size_t(double(n - 1) * q)]; };
            std::snprintf(buf, sizeof buf, " %s[n=%zu p50=%.2f p90=%.2f p99=%.2f max=%.2f]", stage.c_str(), n, at(0.5),
                          at(0.9), at(0.99), list[n - 1]);
            line += buf;
            list.clear();
        }
        for (auto& [event, n] : counts_) {
            if (n == 0) continue;
            std::snprintf(buf, sizeof buf, " %s=%ld", event.c_str(), n);
            line += buf;
            n = 0;
        }
        line += "\n";
        last_ = now;
        const char* p = line.data();
        size_t left = line.size();
        while (left > 0) {
            ssize_t w = ::write(2, p, left);
            if (w <= 0) break;
            p += w;
            left -= size_t(w);
        }
    }

    std::mutex m_;
    std::map<std::string, std::vector<double>> samples_;
    std::map<std::string, long> counts_;
    double last_ = 0;
};

inline StageTiming& stages() {
    static StageTiming* t = new StageTiming();  // lives to process end: recorded from any thread
    return *t;
}

inline void record(const char* stage, double ms) {
    if (stageTimingOn()) stages().record(stage, ms);
}
inline void count(const char* event) {
    if (stageTimingOn()) stages().count(event);
}
// Milliseconds from `since` (nowSeconds()) to now.
inline double msSince(double since) { return (nowSeconds() - since) * 1000.0; }

}  // namespace quorvix::timing

#endif
