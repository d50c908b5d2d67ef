// The portal's restore tokens, kept per source in the user's state folder so that a screen or
// window chosen once is shared again without asking. Keys: a display's id ("3"), a window's
// source id ("window:123"). A token is good for one use: every share that
// used or was given one stores the new token it got.
#ifndef QUORVIX_WAYLAND_TOKENS_H
#define QUORVIX_WAYLAND_TOKENS_H

#include <cstdint>
#include <mutex>
#include <string>

namespace quorvix::wayland {

class RestoreTokens {
public:
    // $XDG_STATE_HOME/quorvix/screencast-restore.json, or ~/.local/state/... without it.
    RestoreTokens();
    explicit RestoreTokens(std::string path) : path_(std::move(path)) {}

    std::string get(const std::string& key);
    // An empty token forgets the source's choice.
    void put(const std::string& key, const std::string& token);
    std::string get(uint32_t displayId) { return get(std::to_string(displayId)); }
    void put(uint32_t displayId, const std::string& token) { put(std::to_string(displayId), token); }
    const std::string& path() const { return path_; }

private:
    std::mutex m_;
    std::string path_;
};

}  // namespace quorvix::wayland

#endif
