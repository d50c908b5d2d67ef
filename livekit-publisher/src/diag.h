// Diagnostics on standard error, all off by default: the engine log sink (Z445_TRACE), and the
// push-timing report (QUORVIX_CAPTURE_TIMING). The switches are read with the other start-up
// settings (options.h); these only act on them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lkpub {

enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };
const char* level_name(LogLevel level);

// Target under which the engine forwards libwebrtc's own log lines.
inline constexpr std::string_view kMediaEngineTarget = "libwebrtc";

// Whether `target` belongs to the room client (LiveKit's crates) or is the media-engine target.
bool degradation_log_enabled(std::string_view target);

// The line DegradationLog writes for one record (with its line feed), or nothing.
std::optional<std::string> degradation_log_line(LogLevel level, std::string_view target, std::string_view message);

// Installs DegradationLog when `requested` (Z445_TRACE, options.h); once installed it stays,
// whatever later calls ask.
void install_degradation_log_if_requested(bool requested);
bool degradation_log_installed();
// With Z445_RATE_TRACE as well: the engine's lines about dropped frames and its pre-encoded
// passthrough and its send-stream summaries, as rate_trace lines ("engine LEVEL message"). `rate_log_line` picks them.
void install_rate_log_if_requested(bool requested);
bool rate_log_line(std::string_view target, std::string_view message);
// Entry point for every log record the engine forwards.
void forward_log_record(LogLevel level, std::string_view target, std::string_view message);

// Writes one line to standard error with a single write.
void write_stderr(std::string_view line);

// Z445_RATE_TRACE: "Z445 rate at=<monotonic seconds> <what>" on standard error, on the clock
// that benchmarks read (CLOCK_MONOTONIC), so that lines line up with what viewers and the link saw.
void rate_trace(std::string_view what);

// Push timing table: durations per stage, summarised every 5 seconds.
class PushTiming {
public:
    using Clock = std::chrono::steady_clock;
    explicit PushTiming(std::function<void(std::string_view)> out = write_stderr,
                        std::function<Clock::time_point()> now = Clock::now);
    void record(std::string_view stage, Clock::duration d);

private:
    std::mutex mu_;
    std::map<std::string, std::vector<double>> samples_;
    Clock::time_point last_report_;
    std::function<void(std::string_view)> out_;
    std::function<Clock::time_point()> now_;
};
// Report line for the given samples (each list sorted in place and emptied), with line feed.
std::string push_timing_report(std::map<std::string, std::vector<double>>& samples);

void t597_push_record(std::string_view stage, std::chrono::steady_clock::duration d);

// Statistics helpers.
enum class Limitation { None, Cpu, Bandwidth, Other };
// "none", "cpu", "bandwidth" or "other" for a reason name (case and surrounding quotes ignored).
std::string_view reason_mapping(std::string_view name);
const char* capitalized(std::string_view reason);  // "None", "Cpu", "Bandwidth", "Other"

struct TraceFields {
    std::string rid;
    uint32_t width = 0, height = 0;
    double fps = 0;
    uint32_t frames_encoded = 0, huge_frames = 0, key_frames = 0;
    std::string reason;  // mapped: "none", "cpu", ...
    std::vector<std::pair<std::string, double>> durations;
    uint32_t resolution_changes = 0;
    std::string encoder;
    double encode_seconds = 0;
    uint64_t qp_sum = 0, bytes_sent = 0;
    uint32_t pli = 0, fir = 0;
};
std::string trace_line(const TraceFields& f);

}  // namespace lkpub
