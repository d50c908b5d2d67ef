// Key event to "down" line through a real X server: the time from handing an XTEST key press
// to the server until the helper has written the "down" line for it, and the same for "up".
// Needs DISPLAY (bench/run.sh starts a private Xvfb).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "helper.h"
#include "tap/key_tap.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void report(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[static_cast<size_t>(q * (v.size() - 1))]; };
    std::printf("%-22s n=%zu  median %.1f us  p90 %.1f us  p99 %.1f us  min %.1f us\n", what, v.size(), at(0.5),
                at(0.9), at(0.99), v.front());
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    Display* injector = XOpenDisplay(nullptr);
    if (!injector) {
        std::fprintf(stderr, "no X server (set DISPLAY)\n");
        return 1;
    }
    KeyCode a = XKeysymToKeycode(injector, XStringToKeysym("a"));

    auto tap = shortcuts::tap::makeX11Tap();
    int lines = 0;
    shortcuts::Helper helper(*tap, [&](std::string_view) { ++lines; });
    helper.start(true);
    helper.handle(R"({"t":"register","d":{"accelerator":"A"}})");
    for (int i = 0; i < 50; ++i)  // other registrations the pass goes over
        helper.handle(R"({"t":"register","d":{"accelerator":"Ctrl+F)" + std::to_string(i % 20 + 1) +
                      std::string(i / 20 + 1, '+') + R"("}})");
    if (lines != 52) {
        std::fprintf(stderr, "tap not running\n");
        return 1;
    }

    auto waitForLine = [&] {
        int want = lines + 1;
        while (lines < want) {
            tap->dispatch();
            if (lines >= want) break;
            pollfd fd{tap->fd(), POLLIN, 0};
            poll(&fd, 1, 1000);
        }
    };

    std::vector<double> down, up;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        XTestFakeKeyEvent(injector, a, True, CurrentTime);
        XFlush(injector);
        waitForLine();
        auto t1 = Clock::now();
        XTestFakeKeyEvent(injector, a, False, CurrentTime);
        XFlush(injector);
        waitForLine();
        auto t2 = Clock::now();
        down.push_back(micros(t1 - t0));
        up.push_back(micros(t2 - t1));
    }
    report("XTEST press -> down", down);
    report("XTEST release -> up", up);
    return 0;
}
