// libFuzzer target: one input is one line of standard input, handled exactly as the reader and
// the dispatcher handle it (in lab mode and against a small scriptable desktop), plus the
// source-id grammar, the publish target and the catalogue on the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "capture_config.h"
#include "catalogue.h"
#include "channel.h"
#include "exec.h"
#include "options.h"
#include "platform/sim/sim_platform.h"
#include "publish.h"
#include "session.h"
#include "thumbnails.h"

using namespace quorvix;

namespace {

struct World {
    std::unique_ptr<platform::Platform> platform;
    platform::ShareableContent content;
    SerialExecutor state{"quorvix.capture.state"};
    HelperOptions options;
    std::unique_ptr<Session> session;

    World() {
        std::string error;
        platform = sim::makeSimPlatform(Json::parse(R"({
          "displays": [{"id": 1, "width": 1512, "height": 982, "scale": 2}],
          "applications": [{"pid": 812, "name": "Editor"}],
          "windows": [{"id": 10, "frame": [0, 0, 800, 600], "title": "notes", "pid": 812}]})"),
                                        error);
        options.platform = platform.get();
        options.labSynthetic = true;
        options.capabilities = capabilitiesJson(platform->capabilities());
        session = std::make_unique<Session>(state, options);
        setLineWriter([](const std::string&) { return true; });
        platform->getShareableContent(false, true, [this](platform::ContentAnswer a) { content = *a.content; });
        state.sync();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = [] {
        auto* w = new World();
        // The sim listing answers on its own thread: wait for it once.
        while (w->content.displays.empty()) std::this_thread::yield();
        return w;
    }();
    std::string line(reinterpret_cast<const char*>(data), size);

    auto command = parseCommand(line);
    if (command) {
        auto parsed = std::make_shared<Json>(std::move(*command));
        world->state.post([parsed] { world->session->handle(*parsed); });
        auto d = parsed->find("d");
        if (d != parsed->end() && d->is_object()) {
            if (auto p = d->find("publish"); p != d->end()) {
                if (auto target = makePublish(&*p)) target->fit(640, 360);
            }
        }
    } else {
        world->state.post([] { emitError("bad_request", "malformed command frame"); });
    }
    world->state.sync();

    try {
        auto f = filter(world->options, line, world->content);
        configuration(line, f, true, std::nullopt);
    } catch (const HelperError&) {}
    resolveShots(world->options, {line, line}, world->content);
    cutCharacters(line, 5);
    return 0;
}
