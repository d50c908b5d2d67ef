#include "kwin.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/random.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

namespace quorvix::wayland {
namespace {

constexpr const char* kKWin = "org.kde.KWin";
constexpr const char* kReportPath = "/org/quorvix/KWinWindows";
constexpr const char* kReportIface = "org.quorvix.KWinWindows";

// Bounds of a report: far above any real desktop, low enough that a report costs little.
constexpr size_t kMaxReportBytes = size_t(4) << 20;
constexpr size_t kMaxWindows = 4096;
constexpr size_t kMaxIdBytes = 64;      // KWin's ids are UUID texts (38 bytes)
constexpr size_t kMaxTextBytes = 4096;  // class and title; the catalogue cuts titles shorter still
constexpr double kMaxCoordinate = 1 << 20;
constexpr double kMaxExtent = 1 << 16;

// The script: every normal window (no panels, desktop, notifications), then one call back to us.
std::string scriptText(const std::string& busName, const std::string& path) {
    return R"(var out = [];
var cs = workspace.clientList();
for (var i = 0; i < cs.length; i++) {
  var c = cs[i];
  if (!c.normalWindow) continue;
  var g = c.bufferGeometry;
  out.push({id: c.internalId.toString(), pid: c.pid, cls: String(c.resourceClass), title: String(c.caption),
            x: g.x, y: g.y, w: g.width, h: g.height, minimized: c.minimized});
}
callDBus(")" +
           busName + R"(", ")" + path + R"(", ")" + kReportIface + R"(", "Report", JSON.stringify(out));
)";
}

// Any program on the session bus can call our Report method, and any of them can load a KWin
// script that does. Only a call from the process that owns KWin's name, to the path only the script
// just loaded knows, is its answer.
struct Pending {
    std::string kwin;  // KWin's unique name
    bool done = false;
    std::string json;
};

int onReport(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* p = static_cast<Pending*>(data);
    const char* sender = sd_bus_message_get_sender(m);
    if (p->done || !sender || p->kwin != sender)
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "not the report asked for");
    const char* text = nullptr;
    if (sd_bus_message_read(m, "s", &text) > 0 && text && std::strlen(text) <= kMaxReportBytes) p->json = text;
    p->done = true;
    return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Report", "s", "", onReport, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// A path no other program can guess: 128 random bits.
std::optional<std::string> unguessable() {
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) return std::nullopt;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// A free bus name is anyone's to take: outside a KDE session the owner of KWin's name is not
// KWin. XDG_CURRENT_DESKTOP is a colon-separated list.
bool kdeSession() {
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    for (std::string_view rest = desktops ? desktops : ""; !rest.empty();) {
        size_t end = std::min(rest.find(':'), rest.size());
        if (rest.substr(0, end) == "KDE") return true;
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return false;
}

std::optional<std::string> ownerOf(sd_bus* bus, const char* name) {
    // GetNameOwner, unlike a call to the name, never starts a KWin where the bus can activate one.
    sd_bus_message* reply = nullptr;
    const char* unique = nullptr;
    std::optional<std::string> out;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                           nullptr, &reply, "s", name) >= 0 &&
        sd_bus_message_read(reply, "s", &unique) > 0 && unique)
        out = unique;
    sd_bus_message_unref(reply);
    return out;
}

// Text cut to at most `limit` bytes, before a code point.
std::string cut(std::string text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

bool finiteWithin(const nlohmann::json& v, double low, double high) {
    if (!v.is_number()) return false;
    double d = v.get<double>();
    return std::isfinite(d) && d >= low && d <= high;
}

// A window of the report, or none when a member is missing or of the wrong kind.
std::optional<KWinWindow> windowOf(const nlohmann::json& w) {
    if (!w.is_object()) return std::nullopt;
    auto member = [&](const char* key) -> const nlohmann::json* {
        auto it = w.find(key);
        return it == w.end() ? nullptr : &*it;
    };
    const auto *id = member("id"), *pid = member("pid"), *cls = member("cls"), *title = member("title"),
               *x = member("x"), *y = member("y"), *width = member("w"), *height = member("h"),
               *minimized = member("minimized");
    if (!id || !id->is_string() || !pid || !pid->is_number_integer() || !cls || !cls->is_string() || !title ||
        !title->is_string() || !x || !y || !width || !height || !minimized || !minimized->is_boolean())
        return std::nullopt;
    const auto& idText = id->get_ref<const std::string&>();
    if (idText.empty() || idText.size() > kMaxIdBytes) return std::nullopt;
    // KWin says 0 for a window whose process it does not know.
    if (pid->is_number_unsigned() ? pid->get<uint64_t>() > uint64_t(INT32_MAX)
                                  : (pid->get<int64_t>() < 0 || pid->get<int64_t>() > INT32_MAX))
        return std::nullopt;
    if (!finiteWithin(*x, -kMaxCoordinate, kMaxCoordinate) || !finiteWithin(*y, -kMaxCoordinate, kMaxCoordinate) ||
        !finiteWithin(*width, 0, kMaxExtent) || !finiteWithin(*height, 0, kMaxExtent))
        return std::nullopt;
    KWinWindow k;
    k.id = kwinWindowId(idText);
    k.pid = int32_t(pid->get<int64_t>());
    k.appClass = cut(cls->get<std::string>(), kMaxTextBytes);
    k.title = cut(title->get<std::string>(), kMaxTextBytes);
    k.rect = {x->get<double>(), y->get<double>(), width->get<double>(), height->get<double>()};
    k.minimized = minimized->get<bool>();
    return k;
}

bool callScripting(sd_bus* bus, const std::string& kwin, const char* method, const char* types, const std::string& a,
                   const std::string& b, int32_t* id = nullptr) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* dest = kwin.c_str();
    const char *path = "/Scripting", *iface = "org.kde.kwin.Scripting";
    int r = types[1]   ? sd_bus_call_method(bus, dest, path, iface, method, &e, &reply, types, a.c_str(), b.c_str())
            : types[0] ? sd_bus_call_method(bus, dest, path, iface, method, &e, &reply, types, a.c_str())
                       : sd_bus_call_method(bus, dest, path, iface, method, &e, &reply, "");
    if (r >= 0 && id && sd_bus_message_read(reply, "i", id) <= 0) r = -1;
    sd_bus_message_unref(reply);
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
    if (json.size() > kMaxReportBytes) return out;
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_array()) return out;
    std::set<uint32_t> seen;  // one entry per id, or a start could not tell which window is meant
    for (const auto& w : j) {
        if (out.size() == kMaxWindows) break;
        auto k = windowOf(w);
        if (k && seen.insert(k->id).second) out.push_back(std::move(*k));
    }
    return out;
}

std::optional<std::vector<KWinWindow>> kwinWindows() {
    sd_bus* bus = nullptr;
    if (!kdeSession() || sd_bus_open_user(&bus) < 0) return std::nullopt;
    std::optional<std::vector<KWinWindow>> result;
    const char* unique = nullptr;
    sd_bus_slot* object = nullptr;
    Pending pending;
    auto kwin = ownerOf(bus, kKWin);
    auto nonce = unguessable();
    const std::string path = std::string(kReportPath) + "/r" + nonce.value_or("");
    if (!kwin || !nonce || sd_bus_get_unique_name(bus, &unique) < 0 ||
        sd_bus_add_object_vtable(bus, &object, path.c_str(), kReportIface, kVtable, &pending) < 0) {
        sd_bus_flush_close_unref(bus);
        return std::nullopt;
    }
    // Every call goes to that one process, so the script runs where the report is expected from.
    pending.kwin = *kwin;
    // The script goes into a private file: KWin loads scripts by path.
    std::string dir = std::filesystem::temp_directory_path().string();
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') dir = run;
    std::string file = dir + "/quorvix-kwin-XXXXXX.js";
    int fd = mkstemps(file.data(), 3);
    std::string plugin = "quorvix-windows-" + *nonce;
    if (fd >= 0) {
        std::string text = scriptText(unique, path);
        bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        ::close(fd);
        int32_t id = -1;
        if (written && callScripting(bus, *kwin, "loadScript", "ss", file, plugin, &id) && id >= 0 &&
            callScripting(bus, *kwin, "start", "", "", "")) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (!pending.done && std::chrono::steady_clock::now() < deadline) {
                if (sd_bus_process(bus, nullptr) > 0) continue;
                sd_bus_wait(bus, 50000);
            }
            if (pending.done) result = parseKWinReport(pending.json);
        }
        callScripting(bus, *kwin, "unloadScript", "s", plugin, "");
        ::unlink(file.c_str());
    }
    sd_bus_slot_unref(object);
    sd_bus_flush_close_unref(bus);
    return result;
}

}  // namespace quorvix::wayland
