#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include "liveness.h"

using namespace lkpub;
using namespace std::chrono_literals;

TEST(Liveness, SignalTargetOfEachUrlForm) {
    struct Case {
        const char* url;
        const char* host;  // null: no target
        uint16_t port;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:7880", "127.0.0.1", 7880},
        {"ws://127.0.0.1:7880/rtc?x=1", "127.0.0.1", 7880},
        {"wss://example.livekit.cloud", "example.livekit.cloud", 443},
        {"https://example.com/path", "example.com", 443},
        {"http://example.com", "example.com", 80},
        {"ws://[::1]:7881", "::1", 7881},
        {"wss://user@host.example:8443#f", "host.example", 8443},
        {"ftp://host", nullptr, 0},
        {"ws://", nullptr, 0},
        {"ws://host:0", nullptr, 0},
        {"ws://host:65536", nullptr, 0},
        {"ws://host:12a", nullptr, 0},
        {"ws://[::1", nullptr, 0},
        {"127.0.0.1:7880", nullptr, 0},
    };
    for (const auto& c : cases) {
        auto t = signal_target(c.url);
        if (!c.host) {
            EXPECT_FALSE(t.has_value()) << c.url;
            continue;
        }
        ASSERT_TRUE(t.has_value()) << c.url;
        EXPECT_EQ(t->host, c.host) << c.url;
        EXPECT_EQ(t->port, c.port) << c.url;
    }
}

// The decision over a sequence of events: refusals count only in a row and only while the room
// reconnects; silence is lost only after the grace; once lost, always lost.
TEST(Liveness, OutagePolicyOverEventSequences) {
    const auto t0 = SteadyClock::time_point() + 1h;
    {
        OutagePolicy p;  // a gone server: refused twice in a row
        p.reconnecting(t0);
        p.probed(Reach::Refused);
        EXPECT_FALSE(p.lost(t0 + 1s));
        p.probed(Reach::Refused);
        EXPECT_TRUE(p.lost(t0 + 2s));
        p.reconnected();
        EXPECT_TRUE(p.lost(t0 + 3s)) << "a lost room stays lost";
    }
    {
        OutagePolicy p;  // a server restarting: a refusal, then it answers
        p.reconnecting(t0);
        p.probed(Reach::Refused);
        p.probed(Reach::Answered);
        p.probed(Reach::Refused);
        EXPECT_FALSE(p.lost(t0 + 3s));
    }
    {
        OutagePolicy p;  // silence: lost only once the grace is over
        p.reconnecting(t0);
        for (int i = 0; i < 20; ++i) p.probed(Reach::Silent);
        EXPECT_FALSE(p.lost(t0 + kSilenceGrace - 1s));
        EXPECT_TRUE(p.lost(t0 + kSilenceGrace));
    }
    {
        OutagePolicy p;  // the grace counts from the first "reconnecting" of an episode
        p.reconnecting(t0);
        p.reconnecting(t0 + 20s);
        EXPECT_TRUE(p.lost(t0 + kSilenceGrace));
    }
    {
        OutagePolicy p;  // a new episode starts afresh
        p.reconnecting(t0);
        p.probed(Reach::Refused);
        p.reconnected();
        p.reconnecting(t0 + 25s);
        p.probed(Reach::Refused);
        EXPECT_FALSE(p.lost(t0 + 26s));
        EXPECT_FALSE(p.lost(t0 + kSilenceGrace + 1s));
    }
    {
        OutagePolicy p;  // probes outside an outage count for nothing
        p.probed(Reach::Refused);
        p.probed(Reach::Refused);
        p.reconnecting(t0);
        EXPECT_FALSE(p.lost(t0));
        EXPECT_TRUE(p.probing());
    }
    {
        OutagePolicy p;  // the engine gave up
        p.disconnected();
        EXPECT_TRUE(p.lost(t0));
    }
}

namespace {
Endpoint loopback(uint16_t port) {
    Endpoint e;
    auto* in = reinterpret_cast<sockaddr_in*>(&e.addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    e.len = sizeof(sockaddr_in);
    return e;
}
}  // namespace

TEST(Liveness, ProbeTellsAListeningPortFromAClosedOne) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    Endpoint any = loopback(0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any.addr), any.len), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    const uint16_t port = ntohs(bound.sin_port);
    EXPECT_EQ(probe(loopback(port), 1000ms), Reach::Answered);
    ::close(fd);
    EXPECT_EQ(probe(loopback(port), 1000ms), Reach::Refused);
}

TEST(Liveness, ResolvesTheTargetAndProbesOnlyWhileReconnecting) {
    auto eps = resolve(SignalTarget{"127.0.0.1", 9});
    ASSERT_EQ(eps.size(), 1u);
    // Nothing listens on the port: refused, but only an outage makes that count.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    Endpoint any = loopback(0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any.addr), any.len), 0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    Liveness live({loopback(ntohs(bound.sin_port))});  // bound, not listening: refuses
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(live.lost()) << "probed outside an outage";
    live.reconnecting();
    bool lost = false;
    for (int i = 0; i < 100 && !lost; ++i) {
        std::this_thread::sleep_for(100ms);
        lost = live.lost();
    }
    EXPECT_TRUE(lost) << "a refusing address was not taken as gone within 10 s";
    ::close(fd);
}
