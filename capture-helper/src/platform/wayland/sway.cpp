/*
 * Asks the sway compositor for its layout tree over a Unix socket and flattens the JSON reply into
 * a list of windows. swayWindows sends one request that is only a header, reads the reply's header
 * and then its payload, and hands the text to parseSwayTree, where walk collects the windows. A
 * failed connection or exchange gives no list at all, while a reply that is not valid JSON gives
 * an empty one. Nothing is kept between calls: each opens its own socket.
 */
#include "sway.h"

#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quorvix::wayland {
namespace {

constexpr uint32_t kGetTree = 4;
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
// Bounds each wait for more bytes, not the whole reply: the count starts again after every partial
// read.
constexpr int kTimeoutMs = 3000;

bool sendAll(int fd, const void* data, size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // With MSG_NOSIGNAL a peer that has hung up makes send fail with EPIPE instead of raising
        // SIGPIPE, which by default ends the process.
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool readAll(int fd, void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, kTimeoutMs) <= 0) return false;  // a hung compositor: give up
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// Real trees are a handful of levels deep (root, outputs, workspaces, a few splits); anything far
// deeper is not sway's and would only run the walk off the stack.
constexpr int kMaxDepth = 64;

// A member as a number, or `fallback` where it is absent or of another type: the reply comes over a
// socket named by the environment, so no member's type is taken on trust.
double number(const nlohmann::json& node, const char* key, double fallback) {
    auto it = node.find(key);
    return it != node.end() && it->is_number() ? it->get<double>() : fallback;
}

// Adds a node before its children, which gives the tree order. A node without a usable pid adds no
// window but is still descended into.
void walk(const nlohmann::json& node, std::vector<SwayWindow>& out, int depth) {
    if (!node.is_object() || depth > kMaxDepth) return;
    auto pid = node.find("pid");
    // Checked as 64-bit before the narrowing below: 4294967297 would otherwise turn into pid 1.
    if (pid != node.end() && pid->is_number_integer() && pid->get<int64_t>() > 0 && pid->get<int64_t>() <= INT32_MAX) {
        SwayWindow w;
        // An id that is missing or out of range leaves 0, and the window is still listed.
        if (auto id = node.find("id"); id != node.end() && id->is_number_integer() && id->get<int64_t>() >= 0 &&
                                       id->get<int64_t>() <= int64_t(UINT32_MAX))
            w.id = uint32_t(id->get<int64_t>());
        w.pid = int32_t(pid->get<int64_t>());
        if (auto a = node.find("app_id"); a != node.end() && a->is_string()) w.appId = a->get<std::string>();
        if (w.appId.empty()) {
            auto props = node.find("window_properties");
            if (props != node.end() && props->is_object()) {
                auto cls = props->find("class");
                if (cls != props->end() && cls->is_string()) w.appId = cls->get<std::string>();
            }
        }
        if (auto n = node.find("name"); n != node.end() && n->is_string()) w.title = n->get<std::string>();
        if (auto r = node.find("rect"); r != node.end() && r->is_object())
            w.rect = {number(*r, "x", 0), number(*r, "y", 0), number(*r, "width", 0), number(*r, "height", 0)};
        if (auto v = node.find("visible"); v != node.end() && v->is_boolean()) w.visible = v->get<bool>();
        out.push_back(std::move(w));
    }
    for (const char* key : {"nodes", "floating_nodes"}) {
        auto kids = node.find(key);
        if (kids == node.end() || !kids->is_array()) continue;
        for (const auto& kid : *kids) walk(kid, out, depth + 1);
    }
}

}  // namespace

std::vector<SwayWindow> parseSwayTree(std::string_view json) {
    std::vector<SwayWindow> out;
    // The false turns exceptions off: bad text yields a discarded value, so the list stays empty.
    auto tree = nlohmann::json::parse(json, nullptr, false);
    if (!tree.is_discarded()) walk(tree, out, 0);
    return out;
}

std::optional<std::vector<SwayWindow>> swayWindows() {
    const char* path = std::getenv("SWAYSOCK");
    if (!path || !*path) return std::nullopt;
    sockaddr_un addr{};
    // Equality is refused too, because strcpy below also writes the terminating NUL.
    if (std::strlen(path) >= sizeof addr.sun_path) return std::nullopt;
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::vector<SwayWindow>> result;
    // 6 bytes of magic, then length at offset 6 and type at offset 10, both in host byte order.
    // They are copied with memcpy since neither offset is 4-byte aligned.
    char header[14];
    std::memcpy(header, kMagic, 6);
    uint32_t length = 0, type = kGetTree;
    std::memcpy(header + 6, &length, 4);
    std::memcpy(header + 10, &type, 4);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && sendAll(fd, header, sizeof header) &&
        readAll(fd, header, sizeof header) && std::memcmp(header, kMagic, 6) == 0) {
        std::memcpy(&length, header + 6, 4);
        std::string payload(length, '\0');
        if (length < (64u << 20) && readAll(fd, payload.data(), length)) result = parseSwayTree(payload);
    }
    close(fd);
    return result;
}

}  // namespace quorvix::wayland
