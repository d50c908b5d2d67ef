// Feeds arbitrary bytes to the command handler as lines, interleaved with key events: every
// line must get exactly one answer and nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper.h"
#include "tap/sim/sim_tap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto* sim = new shortcuts::tap::SimTap;
    static size_t written = 0;
    static auto* helper = new shortcuts::Helper(*sim, [](std::string_view line) {
        if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
        ++written;
    });
    static bool started = [] {
        helper->start(true);
        return true;
    }();
    (void)started;

    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (true) {
        size_t lf = input.find('\n');
        std::string_view line = input.substr(0, lf);
        size_t before = written;
        helper->handle(line);
        if (written != before + 1) std::abort();
        // A few key events keyed off the line, so registrations get matched as well.
        if (!line.empty()) {
            auto code = static_cast<uint16_t>(static_cast<uint8_t>(line[0]) % 130);
            uint64_t flags = static_cast<uint64_t>(static_cast<uint8_t>(line.back())) << 16;
            sim->press(code, flags, line.size() % 7 == 0);
            sim->release(code);
        }
        if (lf == std::string_view::npos) break;
        input.remove_prefix(lf + 1);
    }
    // Keep the registry small so runs stay fast and comparable.
    if (helper->registered().size() > 64) {
        std::vector<std::string> names;
        for (const auto& [name, registration] : helper->registered()) names.push_back(name);
        for (const auto& name : names)
            helper->handle(nlohmann::json{{"t", "unregister"}, {"d", {{"accelerator", name}}}}.dump());
    }
    return 0;
}
