// The desktop portal's ScreenCast interface on the session bus (sd-bus): a session that asks the
// user (or a saved choice) for one screen and hands out the PipeWire remote that carries it.
#ifndef QUORVIX_WAYLAND_PORTAL_H
#define QUORVIX_WAYLAND_PORTAL_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

namespace quorvix::wayland {

// Source types and cursor modes as the portal numbers them.
inline constexpr uint32_t kSourceMonitor = 1;
inline constexpr uint32_t kSourceWindow = 2;
inline constexpr uint32_t kCursorHidden = 1;
inline constexpr uint32_t kCursorEmbedded = 2;
inline constexpr uint32_t kPersistUntilRevoked = 2;

struct PortalStream {
    uint32_t node = 0;        // PipeWire node id
    uint32_t sourceType = 0;  // 0 when the portal did not say
    std::optional<std::pair<int32_t, int32_t>> position, size;
};

// Whether the session bus offers the ScreenCast portal (running or startable), without starting it.
bool portalReachable();

class ScreenCast {
public:
    // Connects to the session bus and reads what the portal offers; null with `error` set.
    static std::unique_ptr<ScreenCast> connect(std::string& error);
    ~ScreenCast();
    ScreenCast(const ScreenCast&) = delete;
    ScreenCast& operator=(const ScreenCast&) = delete;

    uint32_t sourceTypes() const { return sourceTypes_; }
    uint32_t cursorModes() const { return cursorModes_; }
    uint32_t version() const { return version_; }

    // CreateSession, SelectSources (one source of `types`; persisted, restored from `restoreToken`
    // when given), Start. A dialog may be shown meanwhile; `cancel` turning true gives up.
    // `waitsForUser` (may be empty) hears true while Start may be asking the user, false once
    // the desktop answered. Fills the streams and the token that restores this choice next time
    // (empty when none).
    bool start(uint32_t types, uint32_t cursorMode, const std::string& restoreToken, std::vector<PortalStream>& streams,
               std::string& newToken, std::string& error, const std::atomic<bool>* cancel,
               const std::function<void(bool)>& waitsForUser = {});

    // The PipeWire remote of the started session (the caller owns the descriptor); -1 on failure.
    int openPipeWireRemote(std::string& error);

    // Reads what the bus has without waiting; true once the portal closed the session.
    bool closedByDesktop();

    // Ends the session (also done by the destructor).
    void close();

private:
    ScreenCast() = default;
    bool request(const char* method, const std::string& sessionArg, const std::string& extraString,
                 const std::vector<std::pair<std::string, std::string>>& stringOptions,
                 const std::vector<std::pair<std::string, uint32_t>>& uintOptions,
                 const std::vector<std::pair<std::string, bool>>& boolOptions, double timeoutSeconds,
                 const std::atomic<bool>* cancel, std::string& error,
                 const std::function<void(bool)>& waitsForUser = {}, double userAfterSeconds = 0);
    void pump();

    sd_bus* bus_ = nullptr;
    sd_bus_slot* closedSlot_ = nullptr;
    std::string sender_;  // unique name in request-path form
    uint32_t sourceTypes_ = 0, cursorModes_ = 0, version_ = 0;
    unsigned counter_ = 0;
    std::string session_;
    bool closed_ = false;

    // The answer of the request in flight.
    struct Answer {
        bool done = false;
        uint32_t code = 0;
        std::string sessionHandle;
        std::string restoreToken;
        std::vector<PortalStream> streams;
    } answer_;
    friend int onResponse(::sd_bus_message*, void*, ::sd_bus_error*);
    friend int onClosed(::sd_bus_message*, void*, ::sd_bus_error*);
};

}  // namespace quorvix::wayland

#endif
