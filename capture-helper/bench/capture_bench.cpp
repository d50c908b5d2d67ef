// Costs of the hot paths: one command line through the handler, the statistics tick, drawing
// one synthetic frame and converting one audio buffer.
#include <benchmark/benchmark.h>

#include "channel.h"
#include "exec.h"
#include "options.h"
#include "source.h"
#include "platform/sim/sim_platform.h"
#include "session.h"
#include "synthetic.h"

using namespace quorvix;

namespace {

// Shared setup for the two benchmarks that emit events: a simulated platform, a session and a line
// writer that discards each line. Members are destroyed in reverse order, so the session goes
// before the executor and the platform it was given.
struct Handler {
    std::unique_ptr<platform::Platform> platform;
    SerialExecutor state{"quorvix.capture.state"};
    std::unique_ptr<Session> session;
    Handler() {
        std::string error;
        platform = sim::makeSimPlatform(Json::object(), error);
        HelperOptions options;
        options.platform = platform.get();
        options.labSynthetic = true;
        session = std::make_unique<Session>(state, options);
        // Replaces the standard-output writer for the whole process, so event lines do not mix
        // with the benchmark's report. Returning true matters: a false result would make emit()
        // drop every later event.
        setLineWriter([](const std::string& line) {
            benchmark::DoNotOptimize(line.data());
            return true;
        });
    }
};

void LineHandler(benchmark::State& st) {
    static Handler h;
    const std::string line = R"({"t":"getThumbnails","d":{"sourceIds":["display:1","window:22","app:812"]}})";
    for (auto _ : st) {
        Json parsed = Json::parse(line, nullptr, false);
        h.session->handle(parsed);  // the state executor is idle: same thread is safe here
    }
}
BENCHMARK(LineHandler);

void MalformedLine(benchmark::State& st) {
    // Nothing below uses the handler itself; constructing it installs the discarding writer that
    // emitError() ends in.
    static Handler h;
    const std::string line = R"({"t":"start","d":)";
    for (auto _ : st) {
        Json parsed = Json::parse(line, nullptr, false);
        if (parsed.is_discarded()) emitError("bad_request", "malformed command frame");
    }
}
BENCHMARK(MalformedLine);

void StatsTick(benchmark::State& st) {
    StatsBaseline b;
    Json layers = Json::array(
        {Json{{"rid", "h"}, {"bytesSent", 1000}, {"width", 1920}, {"height", 1080}, {"fps", 30.0}, {"active", true}},
         Json{{"rid", "q"}, {"bytesSent", 100}, {"width", 960}, {"height", 540}, {"fps", 15.0}, {"active", true}}});
    std::pair<int64_t, int64_t> size{1920, 1080};
    double now = 1;
    int64_t frames = 0;
    for (auto _ : st) {
        // Half a second and 15 more frames an iteration make a steady 30 frames a second, at the
        // interval real statistics use.
        now += 0.5;
        frames += 15;
        std::string line = encodeEvent("stats", statsTick(b, frames, frames * 1000, 0, now, size, &layers));
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(StatsTick);

void SyntheticFrame640x360(benchmark::State& st) {
    // NV12 sizes: one luma byte a pixel, then half as many rows of interleaved chroma, so 230400
    // and 115200 bytes.
    std::vector<uint8_t> luma(640 * 360), chroma(640 * 180);
    int64_t n = 0;
    for (auto _ : st) {
        drawSyntheticFrame(luma.data(), chroma.data(), 640, 360, ++n);
        // Makes the compiler treat the pixel writes as observed, so the drawing is not optimised
        // away.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SyntheticFrame640x360);

void Interleave10ms(benchmark::State& st) {
    // 480 samples a channel are 10 ms at 48 kHz. The spans below only point into these vectors,
    // which must outlive them.
    std::vector<float> left(480, 0.25f), right(480, -0.25f);
    platform::AudioPlanes list{std::span<const float>(left), std::span<const float>(right)};
    for (auto _ : st) benchmark::DoNotOptimize(Output::interleave(list, 2, true));
}
BENCHMARK(Interleave10ms);

}  // namespace

BENCHMARK_MAIN();
