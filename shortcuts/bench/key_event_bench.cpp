// Cost from a key event arriving at the tap callback to its "down" line being written:
// matching over the registry, building and serialising the event, and the write itself.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "helper.h"
#include "tap/sim/sim_tap.h"

namespace {

void registerN(shortcuts::Helper& helper, int n) {
    // n registrations on other keys, plus the one that fires.
    const char* keys[] = {"B", "C", "D", "E", "F5", "F6", "Up", "Down", "Space", "1"};
    for (int i = 0; i < n; ++i) {
        std::string acc = std::string(i % 2 ? "Ctrl+" : "Alt+") + keys[i % 10];
        acc += std::string(i / 20, '+');  // distinct strings, same meaning
        helper.handle(nlohmann::json{{"t", "register"}, {"d", {{"accelerator", acc}}}}.dump());
    }
    helper.handle(R"({"t":"register","d":{"accelerator":"Ctrl+Shift+A"}})");
}

// Down then up of a registered accelerator: two events, two lines written to /dev/null.
void BM_KeyEventToLine(benchmark::State& state) {
    int fd = open("/dev/null", O_WRONLY);
    shortcuts::tap::SimTap sim;
    shortcuts::Helper helper(
        sim, [fd](std::string_view line) { benchmark::DoNotOptimize(write(fd, line.data(), line.size())); });
    helper.start(true);
    registerN(helper, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        sim.press(0, 0x60000);
        sim.release(0, 0x60000);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    close(fd);
}
BENCHMARK(BM_KeyEventToLine)->Arg(0)->Arg(10)->Arg(100);

// The same without the write: matching, building and serialising only.
void BM_KeyEventToLineNoWrite(benchmark::State& state) {
    shortcuts::tap::SimTap sim;
    shortcuts::Helper helper(sim, [](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
    helper.start(true);
    registerN(helper, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        sim.press(0, 0x60000);
        sim.release(0, 0x60000);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_KeyEventToLineNoWrite)->Arg(0);

// A key that matches nothing: the cost every other key press in the session pays.
void BM_UnmatchedKeyEvent(benchmark::State& state) {
    shortcuts::tap::SimTap sim;
    shortcuts::Helper helper(sim, [](std::string_view) {});
    helper.start(true);
    registerN(helper, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        sim.press(14, 0);
        sim.release(14, 0);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_UnmatchedKeyEvent)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
