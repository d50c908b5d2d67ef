// The portal's restore tokens, kept per source in the user's state folder so that a screen or
// window chosen once is shared again without asking. Keys: a display's id ("3"), a window's
// source id ("window:123"). A token is good for one use: every share that
// used or was given one stores the new token it got.
//
// The file is outside input (anything may have written it) and a token grants screen access:
// a file that is too large, nested or not an object of strings is renamed aside
// ("screencast-restore.json.bad-<UTC time>") and the choices start afresh, as is one that is not
// the user's own; the folder is used only when it is a real directory of the user's (made 0700,
// or tightened to 0700 where others could write to it); the file is never read or written
// through a link and is always replaced whole, mode 0600.
#ifndef QUORVIX_WAYLAND_TOKENS_H
#define QUORVIX_WAYLAND_TOKENS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvix::wayland {

// A state file's text read as the flat object of strings it must be; none when it is anything
// else. Parsed without recursion and given up at the first nested value, whatever the depth.
std::optional<std::map<std::string, std::string>> parseRestoreTokens(std::string_view text);

class RestoreTokens {
public:
    // Far above what real use writes (a token is about 40 bytes), far below what hurts.
    static constexpr size_t kMaxFileBytes = 256 * 1024;

    // $XDG_STATE_HOME/quorvix/screencast-restore.json, or ~/.local/state/... without it.
    RestoreTokens();
    explicit RestoreTokens(std::string path) : path_(std::move(path)) {}

    // Empty when none is kept (or the folder or file cannot be trusted).
    std::string get(const std::string& key);
    // An empty token forgets the source's choice. Nothing is kept where the folder cannot be
    // trusted, or when the file would outgrow kMaxFileBytes.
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
