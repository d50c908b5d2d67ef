// When a reconnecting room counts as lost. The engine's events cannot tell a server that is gone
// from a network that is silent for a while (both are "reconnecting"), so while it reconnects we
// look at the signalling address ourselves: connections refused there mean the server (or the
// node of a cluster) is gone; silence may be the network and is given a long grace.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lkpub {

using SteadyClock = std::chrono::steady_clock;

// A server that refuses this many probes in a row, a probe interval apart, is gone.
inline constexpr int kRefusalsForGone = 2;
inline constexpr auto kProbeInterval = std::chrono::seconds(1);
inline constexpr auto kProbeTimeout = std::chrono::seconds(1);
// How long a room may reconnect without a refusal. The engine starts reconnecting about 13 s into
// a silence (its ping timeout), so about 43 s of silence are ridden out, close to what LiveKit's
// web client retries for (about 44 s).
inline constexpr auto kSilenceGrace = std::chrono::seconds(30);

struct SignalTarget {
    std::string host;
    uint16_t port = 0;
};
// Host and port of a ws://, wss://, http:// or https:// URL (default ports 80 and 443); none
// for anything else.
std::optional<SignalTarget> signal_target(std::string_view url);

struct Endpoint {
    sockaddr_storage addr{};
    socklen_t len = 0;
};
// The target's addresses (getaddrinfo: may block, so called once while the network works).
std::vector<Endpoint> resolve(const SignalTarget& target);

enum class Reach { Refused, Answered, Silent };
// One TCP connection attempt, closed at once. Refused only on ECONNREFUSED: unreachable
// networks and timeouts are silence.
Reach probe(const Endpoint& endpoint, std::chrono::milliseconds timeout);

// The decision, without threads or sockets. Once lost, always lost.
class OutagePolicy {
public:
    void reconnecting(SteadyClock::time_point now);
    void reconnected();
    void probed(Reach reach);
    bool probing() const { return since_.has_value() && !lost_; }
    bool lost(SteadyClock::time_point now) const;
    void disconnected() { lost_ = true; }

private:
    std::optional<SteadyClock::time_point> since_;
    int refusals_ = 0;
    bool lost_ = false;
};

// The policy fed by the engine's room events and by a thread that probes the signalling address
// while the room reconnects.
class Liveness {
public:
    explicit Liveness(std::vector<Endpoint> endpoints);
    ~Liveness();
    Liveness(const Liveness&) = delete;
    Liveness& operator=(const Liveness&) = delete;

    void reconnecting();
    void reconnected();
    void disconnected();
    bool lost() const;

private:
    void run();

    std::vector<Endpoint> endpoints_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    OutagePolicy policy_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace lkpub
