#include "tokens.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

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

// Builds the flat object straight from the parser's events and stops at the first value that
// does not belong there: a nested document never becomes a tree (whose copy and destruction
// would recurse once per level).
class FlatObject final : public nlohmann::json::json_sax_t {
public:
    std::map<std::string, std::string> values;
    bool complete = false;

    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t) override { return false; }
    bool number_unsigned(number_unsigned_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool binary(binary_t&) override { return false; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    bool start_object(std::size_t) override {
        if (opened_) return false;
        opened_ = true;
        return true;
    }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool string(string_t& s) override {
        values[key_] = std::move(s);
        return true;
    }
    bool end_object() override {
        complete = true;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool opened_ = false;
    std::string key_;
};

// What is at the file's place.
struct Loaded {
    enum class Kind { Usable, Missing, Unusable, Unreachable } kind = Kind::Missing;
    std::map<std::string, std::string> values;
};

bool readAll(int fd, std::string& into, size_t limit) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        into.append(buf, size_t(n));
        if (into.size() > limit) return true;
    }
}

Loaded load(int dir, const char* name) {
    Loaded out;
    // Never through a link; non-blocking so that a FIFO put there cannot stall the share.
    int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return out;
        out.kind = errno == ELOOP || errno == EACCES ? Loaded::Kind::Unusable : Loaded::Kind::Unreachable;
        return out;
    }
    struct stat st {};
    std::string text;
    // Only the user's own file: one another user planted while the folder was open to them is
    // set aside like any other.
    bool fine = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                size_t(st.st_size) <= RestoreTokens::kMaxFileBytes && readAll(fd, text, RestoreTokens::kMaxFileBytes) &&
                text.size() <= RestoreTokens::kMaxFileBytes;
    ::close(fd);
    std::optional<std::map<std::string, std::string>> values;
    if (fine) values = parseRestoreTokens(text);
    if (!values) {
        out.kind = Loaded::Kind::Unusable;
        return out;
    }
    out.kind = Loaded::Kind::Usable;
    out.values = std::move(*values);
    return out;
}

// Renames an unusable file aside, so that nothing the user had is lost without a trace.
void setAside(int dir, const std::string& name) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    for (int n = 0; n < 100; ++n) {
        std::string aside = name + ".bad-" + stamp + (n ? "-" + std::to_string(n) : std::string());
        if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0 || errno != EEXIST) return;
    }
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// A fresh file of our own beside the state file (never one found there), filled, synced and
// renamed over it.
bool replace(int dir, const std::string& name, const std::string& text) {
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        unsigned char bytes[6];
        if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) return false;
        char suffix[sizeof bytes * 2 + 1];
        for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", bytes[i]);
        tmp = name + ".tmp-" + suffix;
        fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    // 0600 whatever the umask left.
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::renameat(dir, tmp.c_str(), dir, name.c_str()) == 0;
    if (!ok) {
        ::unlinkat(dir, tmp.c_str(), 0);
        return false;
    }
    ::fsync(dir);
    return true;
}

// The state folder, when it can be trusted: a directory itself (not a link) and the user's. -1
// otherwise. One others may write to (earlier builds made it under the umask, 0775 with umask
// 002) is tightened to 0700 through its descriptor, so it is the folder checked that changes.
// With `create`, a missing folder is made 0700 (and its missing parents, as the base folder's
// convention asks).
int openFolder(const std::string& path, bool create) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
            ::mkdir(path.substr(0, slash).c_str(), 0700);
        ::mkdir(path.c_str(), 0700);
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        ((st.st_mode & 022) != 0 && ::fchmod(fd, 0700) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Place {
    std::string folder, name;
};

Place split(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<std::map<std::string, std::string>> parseRestoreTokens(std::string_view text) {
    FlatObject flat;
    bool parsed = nlohmann::json::sax_parse(text, &flat, nlohmann::json::input_format_t::json, true);
    if (!parsed || !flat.complete) return std::nullopt;
    return std::move(flat.values);
}

RestoreTokens::RestoreTokens() : path_(defaultPath()) {}

std::string RestoreTokens::get(const std::string& key) {
    std::lock_guard<std::mutex> g(m_);
    if (path_.empty()) return {};
    auto [folder, name] = split(path_);
    Fd dir(openFolder(folder, false));
    if (dir.get() < 0) return {};
    auto loaded = load(dir.get(), name.c_str());
    if (loaded.kind == Loaded::Kind::Unusable) setAside(dir.get(), name);
    auto it = loaded.values.find(key);
    return it != loaded.values.end() ? it->second : std::string();
}

void RestoreTokens::put(const std::string& key, const std::string& token) {
    std::lock_guard<std::mutex> g(m_);
    if (path_.empty()) return;
    auto [folder, name] = split(path_);
    Fd dir(openFolder(folder, !token.empty()));
    if (dir.get() < 0) return;
    auto loaded = load(dir.get(), name.c_str());
    if (loaded.kind == Loaded::Kind::Unreachable) return;  // kept as it is: it may be fine
    if (loaded.kind == Loaded::Kind::Unusable) setAside(dir.get(), name);
    auto& values = loaded.values;
    auto it = values.find(key);
    if (token.empty()) {
        if (it == values.end()) return;
        values.erase(it);
    } else {
        if (it != values.end() && it->second == token) return;
        values[key] = token;
    }
    // Replacement characters rather than an exception for text that is not UTF-8.
    std::string text = nlohmann::json(values).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > kMaxFileBytes) return;
    replace(dir.get(), name, text);
}

}  // namespace quorvix::wayland
