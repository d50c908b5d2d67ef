// quorvix-capture: the screen-share engine the host app drives over stdin/stdout.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "exec.h"
#include "lab/probe.h"
#include "options.h"
#include "platform/platform.h"
#include "platform/stage_timing.h"
#include "platform/select.h"
#include "quorvix_version.h"
#include "room.h"
#include "session.h"

using namespace quorvix;

namespace {

bool hasArg(const std::vector<std::string>& args, const char* name) {
    for (const auto& a : args) {
        if (a == name) return true;
    }
    return false;
}

// The value after the first occurrence of `name`, unless it is the last argument.
const std::string* labValue(const std::vector<std::string>& args, const char* name) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == name) return i + 1 < args.size() ? &args[i + 1] : nullptr;
    }
    return nullptr;
}

// Every switch and setting, read once, here.
HelperOptions readOptions(const std::vector<std::string>& args, platform::Platform& platform) {
    HelperOptions o;
    o.platform = &platform;
    o.capabilities = capabilitiesJson(platform.capabilities());
    if (auto help = platform.permissionHelp(); !help.empty()) o.permissionHelp = std::move(help);
    o.ownPid = static_cast<int32_t>(getpid());
    o.parentPid = static_cast<int32_t>(getppid());
    o.labDenyTcc = hasArg(args, "--lab-deny-tcc");
    o.labSynthetic = hasArg(args, "--lab-synthetic");
    // Field benchmarks and the soak need the canvas at a real screen's size ("1920x1080").
    if (const std::string* value = labValue(args, "--lab-canvas")) {
        unsigned w = 0, h = 0;
        char end = 0;
        if (std::sscanf(value->c_str(), "%ux%u%c", &w, &h, &end) == 2 && w >= kLabCanvasMinSide &&
            h >= kLabCanvasMinSide && w <= kLabCanvasMaxWidth && h <= 4320) {
            o.syntheticWidth = w & ~1u;
            o.syntheticHeight = h & ~1u;
        }
    }
    o.pictureHoldForSoundMs = RoomConnection::pictureHoldFor(std::getenv("QUORVIX_AV_HOLD_MS"));
    o.stillRefresh = StillRefresh::planFor(std::getenv("QUORVIX_STILL_REFRESH"));
    return o;
}

[[noreturn]] void parkForever() {
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe must show up as a failed write, not kill the process mid-capture.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv, argv + argc);
    // Release identification, outside the protocol: nothing else starts.
    if (hasArg(args, "--version")) {
        std::printf("quorvix-capture %s (commit %s, engine %s)\n", QUORVIX_VERSION, QUORVIX_COMMIT,
                    QUORVIX_ENGINE_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // Before any capture runs: the backends' threads only read it.
    timing::enableStageTiming(timing::stageTimingAsked(std::getenv("QUORVIX_CAPTURE_TIMING")));
    auto selected = selectPlatform(std::getenv("QUORVIX_PLATFORM"));
    if (!selected.platform) {
        // Only a developer's or a test's setting gets here; the host app never sets it.
        std::fprintf(stderr, "quorvix-capture: %s\n", selected.error.c_str());
        return 2;
    }
    static std::unique_ptr<platform::Platform> thePlatform = std::move(selected.platform);

    const HelperOptions options = readOptions(args, *thePlatform);

    if (hasArg(args, "--lab-echo")) {
        if (const std::string* value = labValue(args, "--lab-echo")) {
            labEcho(options, *value == "on");
        }
    }
    if (const std::string* value = labValue(args, "--lab-tone")) {
        labTone(*thePlatform, *value);
    }

    static auto* state = new SerialExecutor("quorvix.capture.state");
    // Made now, while threads can be had: later it is reached from threads that cannot fail.
    globalQueue();
    static auto* session = new Session(*state, options);

    // The host app is gone when stdout fails: end the capture as at the end of input.
    setOutputGoneHandler([] { state->post([] { session->endOfInput([] { std::_Exit(0); }); }); });

    emit("ready", Json{{"protocolVersion", kProtocolVersion}, {"capabilities", options.capabilities}});

    std::thread reader([] {
        std::ios::sync_with_stdio(false);
        std::string line;
        while (std::getline(std::cin, line)) {
            auto parsed = parseCommand(line);
            if (!parsed) {
                state->post([] { emitError("bad_request", "malformed command frame"); });
            } else {
                state->post([parsed = std::make_shared<Json>(std::move(*parsed))] { session->handle(*parsed); });
            }
        }
        state->post([] { session->endOfInput([] { std::_Exit(0); }); });
    });
    reader.detach();
    parkForever();
}
