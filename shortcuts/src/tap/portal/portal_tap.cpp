// The tap of a Wayland desktop that offers the GlobalShortcuts portal: the desktop binds each
// wanted key combination and says when one is pressed (Activated) and released (Deactivated).
// Those are handed on as key down/up events of that combination, so the helper matches them like
// the keys of any other tap.
//
// KDE's backend (5.27) ignores the shortcuts given to BindShortcuts and registers only those passed
// in a "shortcuts" option of CreateSession, so they go into both, the set is fixed per session,
// and the shortcuts listed in the answer are taken as what is bound. A change of the set opens a
// new session in place of the old one.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "accel.h"
#include "keys.h"
#include "tap/key_tap.h"

namespace shortcuts::tap {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kGlobalShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kSessionToken = "quorvix_shortcuts";
constexpr std::chrono::seconds kAnswerWait{10};
constexpr std::chrono::seconds kProbeWait{5};  // at start-up, before "ready"

}  // namespace

// "CTRL+SHIFT+K": the modifiers in a fixed order, then the key.
std::string portalTrigger(uint16_t keyCode, uint64_t flags) {
    std::string out;
    if (flags & kFlagControl) out += "CTRL+";
    if (flags & kFlagOption) out += "ALT+";
    if (flags & kFlagShift) out += "SHIFT+";
    if (flags & kFlagCommand) out += "LOGO+";
    const Key* key = keyByCode(keyCode);
    return key ? out + key->keysym : out;
}

namespace {

class PortalTap : public KeyTap {
public:
    ~PortalTap() override {
        closeSession();
        if (bus_) sd_bus_flush_close_unref(bus_);
    }

    // Opens the bus and asks the portal for its GlobalShortcuts version; false when not offered.
    bool connect() {
        if (sd_bus_open_user(&bus_) < 0) return false;
        sd_bus_set_method_call_timeout(bus_, 10'000'000);
        const char* unique = nullptr;
        if (sd_bus_get_unique_name(bus_, &unique) < 0 || !unique) return false;
        sender_ = unique + 1;  // ":1.42" -> "1_42", as request paths spell it
        std::replace(sender_.begin(), sender_.end(), '.', '_');
        uint32_t version = 0;
        sd_bus_error e = SD_BUS_ERROR_NULL;
        int r = sd_bus_get_property_trivial(bus_, kPortal, kPortalPath, kGlobalShortcuts, "version", &e, 'u', &version);
        sd_bus_error_free(&e);
        if (r < 0 || version < 1) return false;
        for (const char* member : {"Activated", "Deactivated"}) {
            if (sd_bus_match_signal(bus_, nullptr, kPortal, kPortalPath, kGlobalShortcuts, member, onSignal, this) < 0)
                return false;
        }
        // The interface is also offered where its only backend belongs to another desktop (KDE's
        // backend installed under sway), and there it never works: only a session that the desktop
        // really opens counts.
        Answer answer;
        if (!call("CreateSession", "", {}, {{"session_handle_token", kSessionToken}}, answer, kProbeWait) ||
            answer.sessionHandle.empty())
            return false;
        session_ = answer.sessionHandle;
        return true;
    }

    bool preflight() override { return true; }
    bool request() override { return true; }
    bool create(Callback callback) override {
        callback_ = std::move(callback);
        return true;
    }
    void enable() override {}
    int fd() override { return sd_bus_get_fd(bus_); }

    void dispatch() override {
        while (sd_bus_process(bus_, nullptr) > 0) {}
        // Handed on only here, never from inside a request that a command is waiting for.
        while (!pending_.empty()) {
            KeyEvent event = pending_.front();
            pending_.pop_front();
            if (callback_) callback_(event);
        }
    }

    bool watch(const std::vector<Combo>& combos) override {
        std::set<std::string> wanted;
        for (const Combo& c : combos) wanted.insert(portalTrigger(c.keyCode, c.flags));
        if (wanted == bound_ && !session_.empty()) return true;
        closeSession();
        if (wanted.empty()) return true;
        std::map<std::string, Combo> ids;  // shortcut id (the trigger itself) -> combination
        for (const Combo& c : combos) ids.emplace(portalTrigger(c.keyCode, c.flags), c);

        Answer answer;
        // KDE files the shortcuts under the session's token: one fixed token keeps them in one
        // place, so a later session (or a later run) gets back the keys an earlier one held.
        if (!call("CreateSession", "", ids, {{"session_handle_token", kSessionToken}}, answer)) return false;
        if (answer.sessionHandle.empty()) return false;
        session_ = answer.sessionHandle;
        ids_ = ids;
        if (!call("BindShortcuts", session_, ids, {}, answer)) return false;
        bound_ = answer.bound;
        return std::includes(bound_.begin(), bound_.end(), wanted.begin(), wanted.end());
    }

    std::string deniedMessage() const override {
        return "Input Monitoring denied: the desktop did not bind the shortcut";
    }

private:
    struct Answer {
        bool done = false;
        uint32_t code = 2;
        std::string sessionHandle;
        std::set<std::string> bound;
    };

    static int onSignal(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<PortalTap*>(data);
        const char* session = nullptr;
        const char* id = nullptr;
        if (sd_bus_message_read(m, "os", &session, &id) < 0 || !session || !id) return 0;
        // Every client's shortcuts are announced on the same path: only this session's count.
        if (self->session_ != session) return 0;
        auto it = self->ids_.find(id);
        if (it == self->ids_.end()) return 0;
        bool down = std::strcmp(sd_bus_message_get_member(m), "Activated") == 0;
        self->pending_.push_back(KeyEvent{down ? kKeyDown : kKeyUp, it->second.keyCode, it->second.flags, false});
        return 0;
    }

    static int onResponse(sd_bus_message* m, void* data, sd_bus_error*) {
        auto& a = *static_cast<Answer*>(data);
        a.done = true;
        if (sd_bus_message_read(m, "u", &a.code) < 0) a.code = 2;
        if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return 0;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            char type = 0;
            const char* contents = nullptr;
            sd_bus_message_peek_type(m, &type, &contents);
            std::string k = key ? key : "";
            if (k == "session_handle" && contents && (contents[0] == 'o' || contents[0] == 's')) {
                const char* v = nullptr;
                if (sd_bus_message_read(m, "v", contents, &v) >= 0 && v) a.sessionHandle = v;
            } else if (k == "shortcuts" && contents && std::strcmp(contents, "a(sa{sv})") == 0) {
                sd_bus_message_enter_container(m, 'v', contents);
                sd_bus_message_enter_container(m, 'a', "(sa{sv})");
                while (sd_bus_message_enter_container(m, 'r', "sa{sv}") > 0) {
                    const char* id = nullptr;
                    if (sd_bus_message_read(m, "s", &id) >= 0 && id) a.bound.insert(id);
                    sd_bus_message_skip(m, "a{sv}");
                    sd_bus_message_exit_container(m);
                }
                sd_bus_message_exit_container(m);
                sd_bus_message_exit_container(m);
            } else {
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        return 0;
    }

    static void appendShortcuts(sd_bus_message* m, const std::map<std::string, Combo>& ids) {
        sd_bus_message_open_container(m, 'a', "(sa{sv})");
        for (const auto& [id, combo] : ids) {
            sd_bus_message_append(m, "(sa{sv})", id.c_str(), 2, "description", "s", id.c_str(), "preferred_trigger",
                                  "s", id.c_str());
        }
        sd_bus_message_close_container(m);
    }

    // One portal request, waited for with a bound: true when it answered success.
    bool call(const char* method, const std::string& session, const std::map<std::string, Combo>& ids,
              const std::vector<std::pair<const char*, std::string>>& options, Answer& answer,
              std::chrono::seconds wait = kAnswerWait) {
        answer = {};
        std::string token = "quorvixk" + std::to_string(getpid()) + "_" + std::to_string(++counter_);
        std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
        // Subscribed before the call, so that an answer given at once is not missed.
        sd_bus_slot* slot = nullptr;
        if (sd_bus_match_signal(bus_, &slot, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                onResponse, &answer) < 0)
            return false;
        sd_bus_message* m = nullptr;
        sd_bus_message_new_method_call(bus_, &m, kPortal, kPortalPath, kGlobalShortcuts, method);
        if (!session.empty()) {
            sd_bus_message_append(m, "o", session.c_str());
            appendShortcuts(m, ids);
            sd_bus_message_append(m, "s", "");  // no parent window
        }
        sd_bus_message_open_container(m, 'a', "{sv}");
        sd_bus_message_append(m, "{sv}", "handle_token", "s", token.c_str());
        for (const auto& [k, v] : options) sd_bus_message_append(m, "{sv}", k, "s", v.c_str());
        if (session.empty()) {
            // KDE's backend takes the shortcuts only from here (see the top of this file).
            sd_bus_message_open_container(m, 'e', "sv");
            sd_bus_message_append(m, "s", "shortcuts");
            sd_bus_message_open_container(m, 'v', "a(sa{sv})");
            appendShortcuts(m, ids);
            sd_bus_message_close_container(m);
            sd_bus_message_close_container(m);
        }
        sd_bus_message_close_container(m);
        sd_bus_error e = SD_BUS_ERROR_NULL;
        int r = sd_bus_call(bus_, m, 0, &e, nullptr);
        sd_bus_message_unref(m);
        sd_bus_error_free(&e);
        if (r >= 0) {
            auto deadline = std::chrono::steady_clock::now() + wait;
            while (!answer.done) {
                while (!answer.done && sd_bus_process(bus_, nullptr) > 0) {}
                auto left = deadline - std::chrono::steady_clock::now();
                if (answer.done || left <= std::chrono::steady_clock::duration::zero()) break;
                sd_bus_wait(bus_, std::chrono::duration_cast<std::chrono::microseconds>(left).count());
            }
        }
        sd_bus_slot_unref(slot);
        return answer.done && answer.code == 0;
    }

    void closeSession() {
        if (!session_.empty() && bus_)
            sd_bus_call_method(bus_, kPortal, session_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                               nullptr, "");
        session_.clear();
        ids_.clear();
        bound_.clear();
        // A combination held when its session ends gets no Deactivated; the helper drops it itself.
    }

    sd_bus* bus_ = nullptr;
    std::string sender_;
    unsigned counter_ = 0;
    Callback callback_;
    std::string session_;
    std::map<std::string, Combo> ids_;
    std::set<std::string> bound_;
    std::deque<KeyEvent> pending_;
};

}  // namespace

std::unique_ptr<KeyTap> makePortalTap() {
    auto tap = std::make_unique<PortalTap>();
    if (!tap->connect()) return nullptr;
    return tap;
}

}  // namespace shortcuts::tap
