/*
 * Turns engine log records, push durations and per-layer statistics into single text lines for
 * standard error. A log record enters through forward_log_record, which drops it unless the sink
 * flag is set, then tests it against the rate filter and the degradation filter, and redacts what
 * passes before it is written. Both flags are process-wide atomics that go from off to on and are
 * not reset here. Timings take a separate path: samples gather under a mutex until a later sample
 * finds the interval over.
 */
#include "diag.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "text.h"

namespace lkpub {

// Trace shares the default branch with values outside the enum, so a level cast from an unexpected
// number still yields a printable name.
const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
        default: return "TRACE";
    }
}

bool degradation_log_enabled(std::string_view target) {
    // The bare target has to be accepted here, because the last test takes the libwebrtc crate
    // only when a module path follows it. For example, "livekit_api::room" is cut to "livekit_api"
    // and passes, while "livekitx" fails both livekit tests.
    if (target == kMediaEngineTarget) return true;
    // LiveKit's own crates: livekit, livekit_api, livekit_ffi, livekit_protocol, ... and the
    // Rust side of its WebRTC binding (module paths under "libwebrtc::").
    auto crate = target.substr(0, target.find("::"));
    return crate == "livekit" || crate.starts_with("livekit_") ||
           (crate == "libwebrtc" && target.size() > crate.size());
}

std::optional<std::string> degradation_log_line(LogLevel level, std::string_view target, std::string_view message) {
    if (!degradation_log_enabled(target)) return std::nullopt;
    if (level == LogLevel::Trace) return std::nullopt;  // the maximum level is debug
    // Tested before the encoder words, so a media-engine message holding both "degradation" and
    // "NVENC" gets the Z445 form. The match is case-sensitive, and the message keeps its trailing
    // whitespace here.
    if (message.find("degradation") != std::string_view::npos)
        return "Z445 sdk " + std::string(level_name(level)) + " " + std::string(message) + "\n";
    if (target == kMediaEngineTarget) {
        for (const char* word : {"NVENC", "CUDA", "nvcuda", "NvEnc", "NVIDIA"}) {
            if (message.find(word) != std::string_view::npos) {
                // One of the words was found, so the message has a non-blank character and end
                // cannot be npos. Trimming keeps a line feed already in the message from producing
                // a blank line.
                auto end = message.find_last_not_of(" \t\r\n\f\v");
                return "T568 webrtc " + std::string(message.substr(0, end + 1)) + "\n";
            }
        }
    }
    return std::nullopt;
}

static std::atomic<bool> sink_installed{false};

void install_degradation_log_if_requested(bool requested) {
    if (!requested) return;
    bool expected = false;
    sink_installed.compare_exchange_strong(expected, true);  // the first install wins; no removal
}

bool degradation_log_installed() { return sink_installed.load(std::memory_order_acquire); }

// Has no effect alone: forward_log_record returns before reading it while the sink is not
// installed.
static std::atomic<bool> rate_log_on{false};

void install_rate_log_if_requested(bool requested) {
    if (requested) rate_log_on.store(true, std::memory_order_release);
}

bool rate_log_line(std::string_view target, std::string_view message) {
    if (!degradation_log_enabled(target)) return false;
    // The search is case-sensitive, so "ropped", "ropping" and "uspend" leave out their first
    // letter to match both "Dropped" and "dropped", "Suspend" and "suspend".
    for (const char* word : {"Passthrough", "frame gap", "ropped", "ropping", "Drop Frame", "drop frame", "paused",
                             "uspend", "VAdapt", "VideoSendStream stats"})
        if (message.find(word) != std::string_view::npos) return true;
    return false;
}

void forward_log_record(LogLevel level, std::string_view target, std::string_view message) {
    if (!degradation_log_installed()) return;
    // The two filters are independent, so one record can produce a rate line and a degradation
    // line.
    if (rate_log_on.load(std::memory_order_acquire) && rate_log_line(target, message)) {
        auto end = message.find_last_not_of(" \t\r\n\f\v");
        rate_trace(redact("engine " + std::string(level_name(level)) + " " +
                          std::string(message.substr(0, end == std::string_view::npos ? 0 : end + 1))));
    }
    if (auto line = degradation_log_line(level, target, message)) write_stderr(redact(*line));
}

void write_stderr(std::string_view line) {
    while (!line.empty()) {
        // write may accept only part of the line, so the loop continues from the first unwritten
        // byte. Zero or an error ends it and the remainder is dropped.
        ssize_t n = ::write(2, line.data(), line.size());
        if (n <= 0) return;
        line.remove_prefix(size_t(n));
    }
}

void rate_trace(std::string_view what) {
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    char head[48];
    std::snprintf(head, sizeof head, "Z445 rate at=%.3f ", at);
    // The line is assembled completely, line feed included, before it is handed over, which keeps
    // its pieces from being written separately.
    std::string line = head;
    line += what;
    line += '\n';
    write_stderr(line);
}

PushTiming::PushTiming(std::function<void(std::string_view)> out, std::function<Clock::time_point()> now)
    : out_(std::move(out)), now_(std::move(now)) {
    // Set in the body because last_report_ is declared before now_: in the initializer list it
    // would be initialised first and call an empty function.
    last_report_ = now_();
}

std::string push_timing_report(std::map<std::string, std::vector<double>>& samples) {
    std::string line = "T597_PUBLISHER";
    char buf[256];
    for (auto& [stage, list] : samples) {
        if (list.empty()) continue;  // nothing to index since the last report
        std::sort(list.begin(), list.end());
        size_t n = list.size();
        // Takes the sample at the rounded-down rank, without interpolation. With n=10, p95 gives 9
        // * 0.95 = 8.55, so index 8, and max is index 9. It relies on the sort above and on the
        // list not being empty.
        auto at = [&](double q) { return list[size_t(double(n - 1) * q)]; };
        std::snprintf(buf, sizeof buf, " %s[n=%zu,p50=%.3f,p95=%.3f,p99=%.3f,max=%.3f]", stage.c_str(), n, at(0.5),
                      at(0.95), at(0.99), list[n - 1]);
        line += buf;
        // Only the samples go; the stage keeps its map entry and is skipped in later reports until
        // it records again.
        list.clear();
    }
    return line + "\n";
}

void PushTiming::record(std::string_view stage, Clock::duration d) {
    std::lock_guard lock(mu_);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // Samples are kept in milliseconds: 1,500,000 ns becomes 1.5.
    samples_[std::string(stage)].push_back(double(ns) / 1e9 * 1000.0);
    auto now = now_();
    // No timer runs, so a report waits for the first sample at least five seconds after the last
    // one and includes that sample. out_ is called with mu_ held and must not call record on the
    // same object.
    if (now - last_report_ >= std::chrono::seconds(5)) {
        last_report_ = now;
        out_(push_timing_report(samples_));
    }
}

void t597_push_record(std::string_view stage, std::chrono::steady_clock::duration d) {
    // Created on the first call, which also starts the first five-second interval. As it is never
    // deleted, calls made during static destruction still find it.
    static PushTiming* T597_PUSH_TIMING = new PushTiming();  // lives to process end
    T597_PUSH_TIMING->record(stage, d);
}

std::string_view reason_mapping(std::string_view name) {
    std::string lower(name);
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // plain char above 127 can be.
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string_view v(lower);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    // Returns literals, not v, which points into the local string and would dangle. An input of
    // "CPU" in quotes is lowered, stripped and returned as cpu.
    if (v == "cpu") return "cpu";
    if (v == "bandwidth") return "bandwidth";
    if (v == "none") return "none";
    return "other";
}

// Expects the output of reason_mapping: the comparison is exact, so "CPU" in capitals would give
// "Other".
const char* capitalized(std::string_view reason) {
    if (reason == "none") return "None";
    if (reason == "cpu") return "Cpu";
    if (reason == "bandwidth") return "Bandwidth";
    return "Other";
}

std::string trace_line(const TraceFields& f) {
    std::string qld = "{";
    char buf[128];
    for (size_t i = 0; i < f.durations.size(); ++i) {
        // The separator goes before every entry but the first, so durations of cpu 1.5 and none 20
        // give {"cpu":1.5,"none":20}, and an empty list gives {}.
        std::snprintf(buf, sizeof buf, "%s\"%s\":%g", i ? "," : "", f.durations[i].first.c_str(),
                      f.durations[i].second);
        qld += buf;
    }
    qld += "}";
    std::string line = "Z445 layer rid=" + f.rid + " " + std::to_string(f.width) + "x" + std::to_string(f.height);
    std::snprintf(buf, sizeof buf, " fps=%.1f", f.fps);
    line += buf;
    line += " encoded=" + std::to_string(f.frames_encoded) + " huge=" + std::to_string(f.huge_frames) +
            " keyframes=" + std::to_string(f.key_frames) + " qlr=" + capitalized(f.reason) + " qld=" + qld +
            " res_changes=" + std::to_string(f.resolution_changes) + " encoder=" + f.encoder;
    // The casts make the 64-bit counters match %llu on platforms where uint64_t is a different
    // type.
    std::snprintf(buf, sizeof buf, " encode_s=%.2f qp_sum=%llu bytes=%llu pli=%u fir=%u", f.encode_seconds,
                  static_cast<unsigned long long>(f.qp_sum), static_cast<unsigned long long>(f.bytes_sent), f.pli,
                  f.fir);
    line += buf;
    return line + "\n";
}

}  // namespace lkpub
