// The portal's restore tokens, kept per display id in the user's state folder so that a screen
// chosen once is shared again without asking. A token is good for one use: every share that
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

    std::string get(uint32_t displayId);
    // An empty token forgets the display's choice.
    void put(uint32_t displayId, const std::string& token);
    const std::string& path() const { return path_; }

private:
    std::mutex m_;
    std::string path_;
};

}  // namespace quorvix::wayland

#endif
