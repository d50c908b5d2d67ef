/*
 * Turns room events and TCP connection attempts into one answer: whether a reconnecting room is
 * lost. signal_target cuts a URL down to host and port, resolve makes endpoints of them, and the
 * thread in Liveness tries those with probe while an outage lasts. Events and probe results meet
 * in one OutagePolicy, touched only under m_. The thread drops that mutex while it probes, so
 * events and lost() do not wait for the network.
 */
#include "liveness.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lkpub {

std::optional<SignalTarget> signal_target(std::string_view url) {
    uint16_t port = 0;
    for (auto [scheme, default_port] :
         {std::pair<std::string_view, uint16_t>{"ws://", 80}, {"http://", 80}, {"wss://", 443}, {"https://", 443}}) {
        if (url.size() >= scheme.size() && url.substr(0, scheme.size()) == scheme) {
            url.remove_prefix(scheme.size());
            port = default_port;
            break;
        }
    }
    if (port == 0) return std::nullopt;
    auto authority = url.substr(0, url.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    SignalTarget t;
    std::string_view rest;
    if (!authority.empty() && authority.front() == '[') {  // [IPv6]:port
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        t.host = std::string(authority.substr(1, close - 1));
        rest = authority.substr(close + 1);
    } else {
        auto colon = authority.find(':');
        t.host = std::string(authority.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (t.host.empty()) return std::nullopt;
    t.port = port;
    if (!rest.empty()) {
        // rest still holds its colon, so 2 to 6 characters mean one to five digits: value stays at
        // or below 99999 and cannot overflow before the range check.
        if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
        unsigned value = 0;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + unsigned(c - '0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
        t.port = uint16_t(value);
    }
    return t;
}

std::vector<Endpoint> resolve(const SignalTarget& target) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::vector<Endpoint> out;
    // A failed lookup gives an empty list, and with that Liveness starts no thread.
    if (getaddrinfo(target.host.c_str(), std::to_string(target.port).c_str(), &hints, &res) != 0) return out;
    for (auto* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Endpoint e;
        std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
        e.len = ai->ai_addrlen;
        out.push_back(e);
    }
    freeaddrinfo(res);
    return out;
}

Reach probe(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
    // Flags set apart from socket(): SOCK_NONBLOCK and SOCK_CLOEXEC are Linux's alone.
    int fd = ::socket(endpoint.addr.ss_family, SOCK_STREAM, 0);
    // A failure on this machine says nothing about the server, so it counts as silence, not
    // refusal.
    if (fd < 0) return Reach::Silent;
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK) != 0) {
        ::close(fd);
        return Reach::Silent;
    }
    Reach reach = Reach::Silent;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.addr), endpoint.len);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // A refused connection ends the wait too, so SO_ERROR has to tell success (0) from
        // failure. A timeout or a failed poll ends up as Silent.
        if (::poll(&p, 1, int(timeout.count())) == 1) {
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = EIO;
        } else {
            err = ETIMEDOUT;
        }
    }
    if (err == 0) reach = Reach::Answered;
    else if (err == ECONNREFUSED) reach = Reach::Refused;
    ::close(fd);
    return reach;
}

void OutagePolicy::reconnecting(SteadyClock::time_point now) {
    // Repeated events within one outage keep the first time, so they do not extend the grace.
    if (!since_) since_ = now;
}

void OutagePolicy::reconnected() {
    since_.reset();
    refusals_ = 0;
}

void OutagePolicy::probed(Reach reach) {
    if (!since_) return;  // a probe that ends after the room came back counts for nothing
    // Only an unbroken run counts: Refused, Silent, Refused leaves 1, and a second Refused
    // directly after makes 2 and the room is lost.
    refusals_ = reach == Reach::Refused ? refusals_ + 1 : 0;
    if (refusals_ >= kRefusalsForGone) lost_ = true;
}

bool OutagePolicy::lost(SteadyClock::time_point now) const {
    return lost_ || (since_ && now - *since_ >= kSilenceGrace);
}

Liveness::Liveness(std::vector<Endpoint> endpoints) : endpoints_(std::move(endpoints)) {
    if (!endpoints_.empty()) thread_ = std::thread([this] { run(); });
}

Liveness::~Liveness() {
    {
        std::lock_guard<std::mutex> g(m_);
        // Set under the mutex, or run() could check it, miss the notification and sleep on. The
        // join then waits for a probe round in progress.
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Liveness::reconnecting() {
    {
        std::lock_guard<std::mutex> g(m_);
        policy_.reconnecting(SteadyClock::now());
    }
    cv_.notify_all();
}

void Liveness::reconnected() {
    std::lock_guard<std::mutex> g(m_);
    policy_.reconnected();
}

void Liveness::disconnected() {
    std::lock_guard<std::mutex> g(m_);
    policy_.disconnected();
}

bool Liveness::lost() const {
    std::lock_guard<std::mutex> g(m_);
    return policy_.lost(SteadyClock::now());
}

void Liveness::run() {
    std::unique_lock<std::mutex> lock(m_);
    while (!stop_) {
        // Sleeps while the room is connected, and for good once the policy has latched the loss.
        cv_.wait(lock, [this] { return stop_ || policy_.probing(); });
        if (stop_) break;
        lock.unlock();
        // Any address that answers means the server is there; all of them refusing means it is not.
        Reach reach = Reach::Refused;
        for (const auto& e : endpoints_) {
            Reach r = probe(e, std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout));
            if (r == Reach::Answered) {
                reach = r;
                break;
            }
            // One silent address outweighs refusals by others, but the loop goes on, since a later
            // one may answer.
            if (r == Reach::Silent) reach = Reach::Silent;
        }
        lock.lock();
        policy_.probed(reach);
        // Only stop_ cuts this pause short; a new outage event does not.
        cv_.wait_for(lock, kProbeInterval, [this] { return stop_; });
    }
}

}  // namespace lkpub
