/*
 * Runs one screen cast session with the desktop portal over its own session bus connection. A
 * portal method replies at once but gives its real outcome later in a Response signal, so
 * request() sends the call and keeps processing the bus until onResponse has filled answer_. That
 * struct is shared by all requests, so they run one after another, and start() copies out what it
 * needs before the next. The order is connect(), start(), openPipeWireRemote(), then polling
 * closedByDesktop(). Signal handlers run on the calling thread, from inside pump().
 */
#include "portal.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace quorvix::wayland {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";

// The message is set when the error came with a text, such as one sent by the portal; otherwise
// only the negative errno in `r` tells what went wrong.
std::string busError(const char* what, const sd_bus_error& e, int r) {
    std::string text = what;
    text += ": ";
    text += e.message ? e.message : std::strerror(-r);
    return text;
}

// Skips to the end of the current value whatever it is.
void skipValue(sd_bus_message* m) {
    char type = 0;
    const char* contents = nullptr;
    // At the end of a container the peek gives 0 and nothing is skipped. Callers here stand before
    // a variant, so the signature becomes "v", which steps over the whole nested value.
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0) return;
    char sig[2] = {type, 0};
    sd_bus_message_skip(m, sig);
}

// A (ii) variant into a pair.
std::optional<std::pair<int32_t, int32_t>> readPair(sd_bus_message* m) {
    int32_t a = 0, b = 0;
    // Entering fails without moving the read position when the variant holds another type. It must
    // then be skipped, because sd-bus refuses to exit the enclosing dict entry before its end is
    // reached.
    if (sd_bus_message_enter_container(m, 'v', "(ii)") <= 0) {
        skipValue(m);
        return std::nullopt;
    }
    std::optional<std::pair<int32_t, int32_t>> out;
    if (sd_bus_message_read(m, "(ii)", &a, &b) > 0) out = std::make_pair(a, b);
    sd_bus_message_exit_container(m);
    return out;
}

// Same pattern as readPair: a variant of another type is stepped over and gives nothing, so the
// caller can still close its entry.
std::optional<uint32_t> readUint(sd_bus_message* m) {
    uint32_t v = 0;
    if (sd_bus_message_enter_container(m, 'v', "u") <= 0) {
        skipValue(m);
        return std::nullopt;
    }
    std::optional<uint32_t> out;
    if (sd_bus_message_read(m, "u", &v) > 0) out = v;
    sd_bus_message_exit_container(m);
    return out;
}

// `type` is 's' or 'o', which sd-bus both reads as a C string. The pointer belongs to the message,
// so the text is copied into the result before the message goes away.
std::optional<std::string> readString(sd_bus_message* m, char type) {
    char sig[2] = {type, 0};
    if (sd_bus_message_enter_container(m, 'v', sig) <= 0) {
        skipValue(m);
        return std::nullopt;
    }
    const char* s = nullptr;
    std::optional<std::string> out;
    if (sd_bus_message_read_basic(m, type, &s) > 0 && s) out = s;
    sd_bus_message_exit_container(m);
    return out;
}

// One stream of Start's "streams" value: (ua{sv}).
bool readStream(sd_bus_message* m, PortalStream& s) {
    // At the end of the streams array this gives 0, and the false returned here ends the loop in
    // onResponse.
    if (sd_bus_message_enter_container(m, 'r', "ua{sv}") <= 0) return false;
    sd_bus_message_read(m, "u", &s.node);
    if (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
        // Each entry must be consumed whole, known key or not, or the exit below fails and the
        // loop cannot reach the next one.
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            std::string k = key ? key : "";
            if (k == "position") s.position = readPair(m);
            else if (k == "size") s.size = readPair(m);
            else if (k == "source_type") s.sourceType = readUint(m).value_or(0);
            else skipValue(m);
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return true;
}

// Writes the a{sv} argument that ends each request's argument list. The handle_token must be the
// one from which request() built the path it listens on, or the answer would arrive elsewhere.
void appendOptions(sd_bus_message* m, const std::string& token,
                   const std::vector<std::pair<std::string, std::string>>& strings,
                   const std::vector<std::pair<std::string, uint32_t>>& uints,
                   const std::vector<std::pair<std::string, bool>>& bools) {
    sd_bus_message_open_container(m, 'a', "{sv}");
    sd_bus_message_append(m, "{sv}", "handle_token", "s", token.c_str());
    for (const auto& [k, v] : strings) sd_bus_message_append(m, "{sv}", k.c_str(), "s", v.c_str());
    for (const auto& [k, v] : uints) sd_bus_message_append(m, "{sv}", k.c_str(), "u", v);
    for (const auto& [k, v] : bools) sd_bus_message_append(m, "{sv}", k.c_str(), "b", int(v));
    sd_bus_message_close_container(m);
}

}  // namespace

int onResponse(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<ScreenCast*>(data);
    auto& a = self->answer_;
    // Set before anything is parsed, so that even a malformed answer ends the wait in request().
    a.done = true;
    if (sd_bus_message_read(m, "u", &a.code) <= 0) {
        // The code starts at 0, which means success, so an unreadable answer has to be turned into
        // a failure explicitly.
        a.code = 2;
        return 0;
    }
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        std::string k = key ? key : "";
        if (k == "session_handle") {
            // A string in the portal's documentation, an object path in some versions.
            char type = 0;
            const char* contents = nullptr;
            sd_bus_message_peek_type(m, &type, &contents);
            // The variant's signature must match exactly to be entered, hence the peek. Any type
            // but these two gives an empty handle, which start() reports as no session.
            a.sessionHandle = readString(m, contents && contents[0] == 'o' ? 'o' : 's').value_or("");
        } else if (k == "restore_token") {
            a.restoreToken = readString(m, 's').value_or("");
        } else if (k == "streams") {
            if (sd_bus_message_enter_container(m, 'v', "a(ua{sv})") > 0) {
                if (sd_bus_message_enter_container(m, 'a', "(ua{sv})") > 0) {
                    PortalStream s;
                    while (readStream(m, s)) {
                        a.streams.push_back(s);
                        // readStream sets only the fields it finds, so without the reset a stream
                        // lacking a size would inherit the one before it.
                        s = {};
                    }
                    sd_bus_message_exit_container(m);
                }
                sd_bus_message_exit_container(m);
            } else {
                skipValue(m);
            }
        } else {
            skipValue(m);
        }
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return 0;
}

int onClosed(sd_bus_message*, void* data, sd_bus_error*) {
    static_cast<ScreenCast*>(data)->closed_ = true;
    return 0;
}

bool portalReachable() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    bool found = false;
    char** names = nullptr;
    char** activatable = nullptr;
    if (sd_bus_list_names(bus, &names, &activatable) >= 0) {
        // No early exit on a match: the caller owns both arrays and every string in them, so the
        // walk that searches also frees them.
        for (char** lists[] = {names, activatable}; char** list : lists) {
            for (char** n = list; n && *n; ++n) {
                if (!std::strcmp(*n, kPortal)) found = true;
                free(*n);
            }
            free(list);
        }
    }
    sd_bus_flush_close_unref(bus);
    return found;
}

std::unique_ptr<ScreenCast> ScreenCast::connect(std::string& error) {
    // The constructor is private, which rules out make_unique. On each early return below, the
    // destructor closes whatever was opened.
    std::unique_ptr<ScreenCast> sc(new ScreenCast);
    int r = sd_bus_open_user(&sc->bus_);
    if (r < 0) {
        error = std::string("cannot reach the session bus: ") + std::strerror(-r);
        return nullptr;
    }
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(sc->bus_, &unique) < 0 || !unique) {
        error = "cannot reach the session bus";
        return nullptr;
    }
    // The portal forms request paths from the caller's unique name in this shape, and request()
    // has to predict the same path.
    sc->sender_ = unique + 1;  // ":1.42" -> "1_42"
    for (char& c : sc->sender_)
        if (c == '.') c = '_';
    struct {
        const char* name;
        uint32_t* into;
    } props[] = {{"AvailableSourceTypes", &sc->sourceTypes_},
                 {"AvailableCursorModes", &sc->cursorModes_},
                 {"version", &sc->version_}};
    // One unreadable property fails the connection; this is how a desktop without the ScreenCast
    // interface is noticed.
    for (auto& p : props) {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        r = sd_bus_get_property_trivial(sc->bus_, kPortal, kPortalPath, kScreenCast, p.name, &e, 'u', p.into);
        if (r < 0) {
            error = busError("the desktop offers no screen capture portal", e, r);
            sd_bus_error_free(&e);
            return nullptr;
        }
    }
    return sc;
}

ScreenCast::~ScreenCast() {
    // Must come before the bus is released, since ending the session is itself a bus call.
    close();
    if (bus_) sd_bus_flush_close_unref(bus_);
}

void ScreenCast::pump() {
    // Each call handles at most one step and returns 0 when nothing is left; an error is negative
    // and ends the loop too.
    while (sd_bus_process(bus_, nullptr) > 0) {}
}

bool ScreenCast::request(const char* method, const std::string& sessionArg, const std::string& extraString,
                         const std::vector<std::pair<std::string, std::string>>& stringOptions,
                         const std::vector<std::pair<std::string, uint32_t>>& uintOptions,
                         const std::vector<std::pair<std::string, bool>>& boolOptions, double timeoutSeconds,
                         const std::atomic<bool>* cancel, std::string& error,
                         const std::function<void(bool)>& waitsForUser, double userAfterSeconds) {
    // The counter also numbers session tokens, so no token repeats within this object. On a fresh
    // one with pid 4321 and sender "1_42", the session token takes 1 and CreateSession listens on
    // /org/freedesktop/portal/desktop/request/1_42/quorvix4321_2.
    std::string token = "quorvix" + std::to_string(getpid()) + "_" + std::to_string(++counter_);
    std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
    // A `done` left from the previous request would end the wait below at once with old results.
    answer_ = {};
    // Subscribed before the call, so that an answer given at once is not missed.
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_match_signal(bus_, &slot, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                onResponse, this);
    if (r < 0) {
        error = std::string(method) + ": " + std::strerror(-r);
        return false;
    }
    sd_bus_message* m = nullptr;
    sd_bus_message_new_method_call(bus_, &m, kPortal, kPortalPath, kScreenCast, method);
    // Arguments are positional: CreateSession takes only the options, SelectSources the session
    // first, and Start the session, then a string, then the options. The string is sent even when
    // empty.
    if (!sessionArg.empty()) sd_bus_message_append(m, "o", sessionArg.c_str());
    if (std::strcmp(method, "Start") == 0) sd_bus_message_append(m, "s", extraString.c_str());
    appendOptions(m, token, stringOptions, uintOptions, boolOptions);
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Success here only means that the portal accepted the request. A Response arriving during the
    // call is queued by sd-bus and handled by the first pump() below.
    r = sd_bus_call(bus_, m, 0, &e, &reply);
    sd_bus_message_unref(m);
    sd_bus_message_unref(reply);
    if (r < 0) {
        error = busError(method, e, r);
        sd_bus_error_free(&e);
        sd_bus_slot_unref(slot);
        return false;
    }
    auto sent = std::chrono::steady_clock::now();
    auto deadline = sent + std::chrono::duration<double>(timeoutSeconds);
    auto userAfter = sent + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(userAfterSeconds));
    bool userAsked = false;
    for (;;) {
        // Processing comes first, so an answer already received wins over cancellation and the
        // deadline.
        pump();
        if (answer_.done) break;
        if (waitsForUser && !userAsked && std::chrono::steady_clock::now() >= userAfter) {
            userAsked = true;
            waitsForUser(true);
        }
        if (cancel && cancel->load()) {
            error = std::string(method) + ": cancelled";
            break;
        }
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            error = std::string("the desktop's screen capture portal did not answer (") + method + ")";
            break;
        }
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        // Capped at 100 ms because setting `cancel` does not wake the bus. With 30 s left it waits
        // at most 100000 us, with 40 ms left at most 40000.
        sd_bus_wait(bus_, uint64_t(std::min<int64_t>(us, 100000)));
    }
    // Also reached on cancellation and timeout, so a true is always followed by a false.
    if (userAsked) waitsForUser(false);
    // From here a late Response no longer reaches onResponse and cannot write into the answer of a
    // later request.
    sd_bus_slot_unref(slot);
    if (!answer_.done) {
        // Withdraw the open request (a dialog the user still sees).
        sd_bus_call_method(bus_, kPortal, path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                           "");
        return false;
    }
    if (answer_.code == 1) {
        error = "the share was cancelled in the desktop's dialog";
        return false;
    }
    // Covers the portal's other failure codes as well as the 2 that onResponse sets for an
    // unreadable answer.
    if (answer_.code != 0) {
        error = std::string("the desktop's screen capture portal failed (") + method + ")";
        return false;
    }
    return true;
}

bool ScreenCast::start(uint32_t types, uint32_t cursorMode, const std::string& restoreToken,
                       std::vector<PortalStream>& streams, std::string& newToken, std::string& error,
                       const std::atomic<bool>* cancel, const std::function<void(bool)>& waitsForUser) {
    std::string sessionToken = "quorvixs" + std::to_string(getpid()) + "_" + std::to_string(++counter_);
    if (!request("CreateSession", "", "", {{"session_handle_token", sessionToken}}, {}, {}, 30, cancel, error))
        return false;
    // Copied now, since the next request clears answer_. If a later step fails, session_ stays set
    // and close() ends the session.
    session_ = answer_.sessionHandle;
    if (session_.empty()) {
        error = "CreateSession gave no session";
        return false;
    }
    sd_bus_match_signal(bus_, &closedSlot_, nullptr, session_.c_str(), "org.freedesktop.portal.Session", "Closed",
                        onClosed, this);
    std::vector<std::pair<std::string, std::string>> strings;
    std::vector<std::pair<std::string, uint32_t>> uints{{"types", types}};
    // Sent only when advertised: modes 3 & 2 gives 2 and the option goes out, while 1 & 2 gives 0
    // and the portal's default applies.
    if (cursorModes_ & cursorMode) uints.emplace_back("cursor_mode", cursorMode);
    // Persistence and restore tokens came with version 4 of the interface; below that, the saved
    // choice is not passed on.
    if (version_ >= 4) {
        uints.emplace_back("persist_mode", kPersistUntilRevoked);
        if (!restoreToken.empty()) strings.emplace_back("restore_token", restoreToken);
    }
    if (!request("SelectSources", session_, "", strings, uints, {{"multiple", false}}, 30, cancel, error)) return false;
    // Start may show the user a dialog: wait as long as a person might take (the caller's own
    // bound for it comes first). A restored choice, or a portal without a dialog (sway's), answers
    // within tens of milliseconds: the user counts as asked only once a second has passed.
    if (!request("Start", session_, "", {}, {}, {}, 330, cancel, error, waitsForUser, 1.0)) return false;
    streams = answer_.streams;
    newToken = answer_.restoreToken;
    // Callers take streams.front() without checking, relying on this.
    if (streams.empty()) {
        error = "the desktop shared nothing";
        return false;
    }
    return true;
}

int ScreenCast::openPipeWireRemote(std::string& error) {
    sd_bus_message* m = nullptr;
    // This method answers in its direct reply rather than through a Response signal, so it
    // bypasses request().
    sd_bus_message_new_method_call(bus_, &m, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote");
    sd_bus_message_append(m, "o", session_.c_str());
    sd_bus_message_append(m, "a{sv}", 0);
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call(bus_, m, 0, &e, &reply);
    sd_bus_message_unref(m);
    int fd = -1;
    if (r < 0) {
        error = busError("OpenPipeWireRemote", e, r);
    } else {
        int borrowed = -1;
        // The duplicate outlives the reply released below. It is numbered 3 or higher, clear of
        // the standard streams, and is not inherited across exec.
        if (sd_bus_message_read(reply, "h", &borrowed) > 0 && borrowed >= 0)
            fd = fcntl(borrowed, F_DUPFD_CLOEXEC, 3);  // the reply owns its descriptor
        if (fd < 0) error = "OpenPipeWireRemote gave no descriptor";
    }
    sd_bus_error_free(&e);
    sd_bus_message_unref(reply);
    return fd;
}

bool ScreenCast::closedByDesktop() {
    // onClosed runs only while the bus is processed, so without this the flag would never change
    // during streaming.
    pump();
    return closed_;
}

void ScreenCast::close() {
    // The unref returns null, which resets the member. With session_ cleared below as well, a
    // second call, such as the destructor's after an explicit close(), does nothing.
    if (closedSlot_) closedSlot_ = sd_bus_slot_unref(closedSlot_);
    // A session the desktop has already closed no longer exists, so there is nothing to call.
    if (!session_.empty() && !closed_ && bus_) {
        sd_bus_call_method(bus_, kPortal, session_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                           "");
    }
    session_.clear();
}

}  // namespace quorvix::wayland
