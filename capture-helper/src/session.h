// The command dispatcher and the one capture session, confined to the `state` executor.
#ifndef QUORVIX_CAPTURE_SESSION_H
#define QUORVIX_CAPTURE_SESSION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "errors.h"
#include "exec.h"
#include "options.h"
#include "bounds.h"
#include "share.h"
#include "publish.h"
#include "stats.h"

namespace quorvix {

using Json = nlohmann::json;

class Session {
public:
    // `options` are the helper's for its whole run; the session keeps a copy.
    Session(SerialExecutor& state, HelperOptions options);

    // Runs one command envelope; on `state`.
    void handle(const Json& envelope);
    // Stops whatever runs, then calls `completion`; on `state`.
    void stopCapture(std::function<void()> completion);
    // End of input: stops what runs, and what a start in progress began (at most `abandonWait`
    // for it), then calls `exit`; on `state`.
    void endOfInput(std::function<void()> exit);

    std::chrono::milliseconds contentTimeout{std::chrono::seconds(5)};
    std::chrono::milliseconds statsInterval{kStatsInterval};
    // A source whose start has not answered by then is given up: "state" "error".
    std::chrono::milliseconds startTimeout{std::chrono::seconds(10)};
    // While the desktop's share dialog asks the user, the start waits this long instead: a
    // person reads the list, looks for the window, maybe steps away; a dialog nobody answers
    // still ends. The give-up above runs again once the desktop has answered.
    std::chrono::milliseconds userChoiceTimeout{std::chrono::minutes(5)};
    // A stop during a start, or giving a start up, waits this long at most for what the start
    // began (a publisher connect, a stream) to close before it answers; a connect or stream
    // that answers later is closed then.
    std::chrono::milliseconds abandonWait{std::chrono::seconds(2)};

private:
    // A start from its command to its answer: content, then the publisher's connect (off the
    // state queue, so commands keep being answered), then the source's start.
    struct PendingStart {
        // Where the start is. Written on the state queue, except Connecting, which the connect's
        // thread sets when it takes the connect.
        enum class Phase {
            Listing,          // the shareable content is fetched; no share yet
            Ready,            // the share is made, nothing of it called yet
            AwaitingConnect,  // the publisher's connect waits for a thread
            Connecting,       // the connect runs
            Connected,        // the connect has answered
            StartingSource,   // the source's start has been called
        };
        std::atomic<Phase> phase{Phase::Listing};
        std::shared_ptr<Share> share;        // from Ready on
        std::shared_ptr<Timer> timer;        // gives the start up
        std::function<void()> afterConnect;  // run once an abandoned connect has returned
        bool waitingForUser = false;         // the desktop's share dialog asks the user
    };

    static platform::Error failureOf(const std::exception& err);
    void dispatch(const std::string& t, const Json& d);
    void listSources();
    void getThumbnails(const Json& d);
    void start(const Json& d);
    void run(const std::shared_ptr<PendingStart>& pending, std::shared_ptr<Share> share,
             const std::optional<Publish>& publish, int64_t width, int64_t height, bool audio);
    void connected(const std::shared_ptr<PendingStart>& pending, const std::optional<HelperError>& failure);
    void startSource(const std::shared_ptr<PendingStart>& pending);
    void startStats(std::shared_ptr<Share> share);
    void tick(const std::shared_ptr<Share>& share);
    void streamStopped(const std::shared_ptr<Share>& share, const std::string& reason);
    void cancelStats();
    void startAnswered(const std::shared_ptr<PendingStart>& pending, const std::optional<platform::Error>& err);
    void giveUpStart(const std::shared_ptr<PendingStart>& pending, const char* reason);
    void waitsForUser(const std::shared_ptr<PendingStart>& pending, bool waiting);
    void armGiveUp(const std::shared_ptr<PendingStart>& pending, std::chrono::milliseconds after, const char* reason);
    void stopDuringStart(std::function<void()> completion);
    void abandon(const std::shared_ptr<PendingStart>& pending, std::function<void()> done);
    void setEncryptionKey(const Json& d);
    // A room connection of this helper's settings, for the next share.
    std::shared_ptr<RoomConnection> newRoom() const;

    SerialExecutor& state_;
    const HelperOptions options_;
    BoundedPool connects_{kMaxConnectsInFlight};
    std::unique_ptr<SerialExecutor> keys_;   // key rotations, in order; made at the first one
    std::shared_ptr<Share> capture_;         // the running share
    std::shared_ptr<PendingStart> pending_;  // a start in progress: the slot counts as taken
    std::shared_ptr<Timer> statsTimer_;
    StatsBaseline baseline_;
};

}  // namespace quorvix

#endif
