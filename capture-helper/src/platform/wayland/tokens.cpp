/*
 * Stores restore tokens as one JSON object on disk, a string per key. Each get or put reads the
 * file afresh under the mutex, so nothing is cached in memory. When the environment names no
 * folder the path is empty, and then get finds nothing and put does nothing.
 */
#include "tokens.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvix::wayland {
namespace {

std::string defaultPath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    // A relative XDG_STATE_HOME is ignored, as the XDG base directory rules ask.
    if (state && *state == '/') {
        base = state;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::string(home) + "/.local/state";
    } else {
        return {};
    }
    return base + "/quorvix/screencast-restore.json";
}

// A missing or malformed file reads as an empty object, so the next put starts a new one.
nlohmann::json load(const std::string& path) {
    std::ifstream in(path);
    if (!in) return nlohmann::json::object();
    std::stringstream text;
    text << in.rdbuf();
    auto j = nlohmann::json::parse(text.str(), nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace

RestoreTokens::RestoreTokens() : path_(defaultPath()) {}

std::string RestoreTokens::get(const std::string& key) {
    std::lock_guard<std::mutex> g(m_);
    if (path_.empty()) return {};
    auto j = load(path_);
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void RestoreTokens::put(const std::string& key, const std::string& token) {
    std::lock_guard<std::mutex> g(m_);
    if (path_.empty()) return;
    auto j = load(path_);
    if (token.empty())
        j.erase(key);
    else
        j[key] = token;
    std::error_code ec;
    std::filesystem::path file(path_);
    std::filesystem::create_directories(file.parent_path(), ec);
    // Written beside and renamed over, readable by the user only: the token grants screen access.
    std::string tmp = path_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = j.dump();
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // close stands on the left of the && so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    // The rename replaces the old file in one step; after a failed write the old tokens stay as
    // they were.
    if (ok) std::filesystem::rename(tmp, file, ec);
    if (!ok || ec) std::filesystem::remove(tmp, ec);
}

}  // namespace quorvix::wayland
