/*
 * Lists a running KWin's windows by having it run a short script that calls back into this
 * process. kwinWindows() opens a bus connection of its own, exports a Report method on it, writes
 * the script to a temporary file and asks KWin to load and start it. It then pumps the same
 * connection until onReport() has stored the JSON text or a second has passed, and
 * parseKWinReport() turns that text into windows. The method has to be exported before the script
 * starts, and the callback can run only while the bus is being pumped.
 */
#include "kwin.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace quorvix::wayland {
namespace {

constexpr const char* kReportPath = "/org/quorvix/KWinWindows";
constexpr const char* kReportIface = "org.quorvix.KWinWindows";

// The script: every normal window (no panels, desktop, notifications), then one call back to us.
std::string scriptText(const std::string& busName) {
    // The callback goes to the connection's unique name, so no well-known name has to be claimed
    // and processes asking at the same time don't receive each other's windows.
    return R"(var out = [];
var cs = workspace.clientList();
for (var i = 0; i < cs.length; i++) {
  var c = cs[i];
  if (!c.normalWindow) continue;
  var g = c.bufferGeometry;
  out.push({id: c.internalId.toString(), pid: c.pid, cls: String(c.resourceClass), title: String(c.caption),
            x: g.x, y: g.y, w: g.width, h: g.height, minimized: c.minimized});
}
callDBus(")" + busName + R"(", ")" + kReportPath + R"(", ")" + kReportIface + R"(", "Report", JSON.stringify(out));
)";
}

// Filled by onReport() on the thread that pumps the bus, so it needs no lock. done is separate
// from json because a report without readable text still ends the wait.
struct Pending {
    bool done = false;
    std::string json;
};

int onReport(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* p = static_cast<Pending*>(data);
    const char* text = nullptr;
    // The text points into the message and goes away with it, hence the copy.
    if (sd_bus_message_read(m, "s", &text) > 0 && text) p->json = text;
    p->done = true;
    return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Report", "s", "", onReport, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

bool callScripting(sd_bus* bus, const char* method, const char* types, const std::string& a,
                   const std::string& b, sd_bus_message** reply) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    int r = types[1] ? sd_bus_call_method(bus, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", method, &e,
                                          reply, types, a.c_str(), b.c_str())
            : types[0] ? sd_bus_call_method(bus, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", method, &e,
                                            reply, types, a.c_str())
                       : sd_bus_call_method(bus, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", method, &e,
                                            reply, "");
    sd_bus_error_free(&e);
    return r >= 0;
}

}  // namespace

uint32_t kwinWindowId(std::string_view internalId) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (char c : internalId) {
        // Without the cast a signed char of 0x80 or more would be sign-extended and flip the upper
        // 24 bits too.
        h ^= uint8_t(c);
        h *= 16777619u;
    }
    h &= 0x7fffffffu;  // clear of the ids the backend keeps for itself at the top
    // Ids lie in 1 to 0x7fffffff, as 0 is what an unset KWinWindow holds. The text "a" hashes to
    // 0xe40c292c and becomes 0x640c292c.
    return h ? h : 1;
}

std::vector<KWinWindow> parseKWinReport(std::string_view json) {
    std::vector<KWinWindow> out;
    // With exceptions off, malformed text yields a discarded value, which is no array and so gives
    // an empty list.
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_array()) return out;
    for (const auto& w : j) {
        if (!w.is_object() || !w.contains("id") || !w["id"].is_string()) continue;
        KWinWindow k;
        k.id = kwinWindowId(w["id"].get<std::string>());
        k.appClass = w.value("cls", "");
        k.pid = w.value("pid", 0);
        k.title = w.value("title", "");
        // The type of the default decides the type read: 0.0 keeps a coordinate of 10.5, where 0
        // would cut it to 10.
        k.rect = {w.value("x", 0.0), w.value("y", 0.0), w.value("w", 0.0), w.value("h", 0.0)};
        k.minimized = w.value("minimized", false);
        out.push_back(std::move(k));
    }
    return out;
}

std::optional<std::vector<KWinWindow>> kwinWindows() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return std::nullopt;
    std::optional<std::vector<KWinWindow>> result;
    const char* unique = nullptr;
    sd_bus_slot* object = nullptr;
    Pending pending;
    // Asked without calling KWin itself: a call would start a KWin where the bus can activate one.
    sd_bus_message* reply = nullptr;
    int owned = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", nullptr, &reply, "s", "org.kde.KWin") >= 0)
        sd_bus_message_read(reply, "b", &owned);
    reply = sd_bus_message_unref(reply);
    if (!owned || sd_bus_get_unique_name(bus, &unique) < 0 ||
        sd_bus_add_object_vtable(bus, &object, kReportPath, kReportIface, kVtable, &pending) < 0) {
        sd_bus_flush_close_unref(bus);
        return std::nullopt;
    }
    // The script goes into a private file: KWin loads scripts by path.
    std::string dir = std::filesystem::temp_directory_path().string();
    // KWin would resolve a relative path from its own working directory, so only an absolute one
    // replaces the temp directory.
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') dir = run;
    std::string path = dir + "/quorvix-kwin-XXXXXX.js";
    // The 3 is the length of ".js", which has to stay behind the six characters that mkstemps
    // replaces in place.
    int fd = mkstemps(path.data(), 3);
    std::string plugin = "quorvix-windows-" + std::to_string(getpid());
    if (fd >= 0) {
        std::string text = scriptText(unique);
        bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        ::close(fd);
        if (written && callScripting(bus, "loadScript", "ss", path, plugin, nullptr) &&
            callScripting(bus, "start", "", "", "", nullptr)) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (!pending.done && std::chrono::steady_clock::now() < deadline) {
                // A positive result means something was handled and more may be queued, so the
                // loop waits only once the queue is drained. The wait is capped at 50 ms to keep
                // checking the deadline.
                if (sd_bus_process(bus, nullptr) > 0) continue;
                sd_bus_wait(bus, 50000);
            }
            if (pending.done) result = parseKWinReport(pending.json);
        }
        // Also done after a failed start or a timeout, since a loaded script would otherwise stay
        // in KWin under this plugin name.
        callScripting(bus, "unloadScript", "s", plugin, "", nullptr);
        ::unlink(path.c_str());
    }
    sd_bus_slot_unref(object);
    sd_bus_flush_close_unref(bus);
    return result;
}

}  // namespace quorvix::wayland
