// A start from its command to its answer: the content, the share, the publisher's connect and the
// source's start, the give-up, and what a stop or the end of input does to a start on the way.
#include "session.h"

#include <system_error>

#include "capture_config.h"
#include "catalogue.h"
#include "channel.h"
#include "errors.h"
#include "synthetic.h"

namespace quorvix {

std::shared_ptr<RoomConnection> Session::newRoom() const {
    return std::make_shared<RoomConnection>(options_.pictureHoldForSoundMs);
}

void Session::start(const Json& d) {
    if (capture_ || pending_) {
        emitError("conflict", "capture already running");
        return;
    }
    std::string sourceId;
    if (auto it = d.find("sourceId"); it != d.end() && it->is_string()) sourceId = *it;
    std::string audioMode = "none";
    if (auto it = d.find("audio"); it != d.end() && it->is_string()) audioMode = *it;
    bool chooseAgain = false;
    if (auto it = d.find("chooseAgain"); it != d.end() && it->is_boolean()) chooseAgain = *it;
    std::optional<Publish> publish;
    auto publishIt = d.find("publish");
    if (publishIt != d.end()) {
        publish = makePublish(&*publishIt);
        if (!publish) {
            emitError("bad_request", "malformed publish target");
            return;
        }
    }

    if (options_.labSynthetic) {
        if (sourceId != kLabCanvasId) {
            emitError("not_found", "unknown capture source: " + sourceId);
            return;
        }
        auto size = publish ? publish->fit(options_.syntheticWidth, options_.syntheticHeight)
                            : std::pair<int64_t, int64_t>{options_.syntheticWidth, options_.syntheticHeight};
        bool audio = audioMode != "none";
        auto room = newRoom();
        auto source = std::make_shared<Synthetic>(publish ? publish->fps : 15, size.first, size.second, audio, room,
                                                  options_.stillRefresh);
        auto pending = std::make_shared<PendingStart>();
        pending_ = pending;
        run(pending, std::make_shared<Share>(source, room), publish, size.first, size.second, audio);
        return;
    }

    auto pending = std::make_shared<PendingStart>();
    pending_ = pending;
    // Cleared again if the listing cannot even begin (no thread for it).
    struct Unset {
        std::shared_ptr<PendingStart>& slot;
        bool armed = true;
        ~Unset() {
            if (armed) slot.reset();
        }
    } unset{pending_};
    shareableContent(
        options_,
        [this, pending, sourceId, audioMode, publish, chooseAgain](ContentResult result) {
            state_.post([this, pending, sourceId, audioMode, publish, chooseAgain, result = std::move(result)] {
                if (pending_ != pending) return;  // stopped meanwhile; already answered
                auto fail = [this](const AnyError& err) {
                    pending_.reset();
                    reportError(err);
                };
                if (auto* err = std::get_if<AnyError>(&result)) return fail(*err);
                const auto& content = std::get<platform::ShareableContent>(result);
                std::shared_ptr<Capture> capture;
                auto room = newRoom();
                platform::StreamConfiguration config;
                try {
                    auto f = filter(options_, sourceId, content);
                    config = configuration(audioMode, f, true, publish);
                    config.chooseAgain = chooseAgain;
                    capture = std::make_shared<Capture>(*options_.platform, f, config, room, options_.stillRefresh);
                } catch (const HelperError& err) {
                    return fail(err);
                } catch (const platform::Error& err) {
                    return fail(err);
                } catch (const std::exception& err) {
                    return fail(failureOf(err));
                }
                auto share = std::make_shared<Share>(capture, room);
                std::weak_ptr<Share> weak = share;
                capture->output().onStop = [this, weak](const std::string& reason) {
                    state_.post([this, weak, reason] {
                        if (auto running = weak.lock()) streamStopped(running, reason);
                    });
                };
                // Weakly: the start holds the capture, whose output holds this.
                capture->output().onWaitsForUser = [this, weak = std::weak_ptr<PendingStart>(pending)](bool waiting) {
                    state_.post([this, weak, waiting] {
                        if (auto p = weak.lock()) waitsForUser(p, waiting);
                    });
                };
                run(pending, share, publish, config.width, config.height, config.capturesAudio);
            });
        },
        contentTimeout);
    unset.armed = false;
}

namespace {
const char* const kStartTooLate = "the capture did not start in time";
}  // namespace

void Session::armGiveUp(const std::shared_ptr<PendingStart>& pending, std::chrono::milliseconds after,
                        const char* reason) {
    if (pending->timer) pending->timer->cancel();
    // The timer holds the start weakly: a start that ends otherwise is not kept by it.
    pending->timer =
        state_.schedule(after, Clock::duration::zero(), [this, weak = std::weak_ptr<PendingStart>(pending), reason] {
            if (auto p = weak.lock()) giveUpStart(p, reason);
        });
}

// The desktop's dialog asks the user (or has answered): the person gets minutes, the machinery
// before and after it keeps the short bound. The host app hears of it ("dialog"), so that it can
// tell the user where to look and wait as long.
void Session::waitsForUser(const std::shared_ptr<PendingStart>& pending, bool waiting) {
    if (pending_ != pending || pending->waitingForUser == waiting) return;
    pending->waitingForUser = waiting;
    if (waiting) {
        armGiveUp(pending, userChoiceTimeout, "nobody answered the desktop's share dialog in time");
    } else {
        armGiveUp(pending, startTimeout, kStartTooLate);
    }
    emit("dialog", Json{{"shown", waiting}});
}

// The give-up timer runs from here, so it covers the publisher's connect as well.
void Session::run(const std::shared_ptr<PendingStart>& pending, std::shared_ptr<Share> share,
                  const std::optional<Publish>& publish, int64_t width, int64_t height, bool audio) {
    pending->share = std::move(share);
    pending->phase = PendingStart::Phase::Ready;
    armGiveUp(pending, startTimeout, kStartTooLate);
    if (!publish) {
        startSource(pending);
        return;
    }
    // A connect can hang for half a minute against a server that never answers: it runs on a
    // thread of its own, and the state queue goes on answering commands meanwhile.
    pending->phase = PendingStart::Phase::AwaitingConnect;
    try {
        // Held weakly while it waits for a thread: a start stopped meanwhile lets go of its
        // share (and its source's threads) at once instead of at its turn.
        connects_.run(
            [this, weak = std::weak_ptr<PendingStart>(pending), publish = *publish, width, height, audio]() mutable {
                auto pending = weak.lock();
                if (!pending) return;
                pending->phase = PendingStart::Phase::Connecting;
                std::optional<HelperError> failure;
                try {
                    pending->share->room().connect(publish, width, height, audio);
                } catch (const HelperError& err) {
                    failure = err;
                } catch (const std::exception& err) {  // e.g. the library could not start a thread
                    failure = HelperError::failure(std::string("publish failed: ") + err.what());
                }
                state_.post([this, pending, failure] { connected(pending, failure); });
                releaseElsewhere(std::move(pending));
            });
    } catch (const std::system_error& err) {
        auto held = pending;  // `pending` may be `pending_` itself
        held->phase = PendingStart::Phase::Ready;
        pending_.reset();
        held->timer->cancel();
        reportError(
            HelperError::failure(std::string("publish failed: no thread for the connect: ") + err.code().message()));
    }
}

void Session::connected(const std::shared_ptr<PendingStart>& pending, const std::optional<HelperError>& failure) {
    pending->phase = PendingStart::Phase::Connected;
    if (pending_ != pending) {
        // Abandoned: its output was closed, so a session that came up has been stopped already.
        if (auto then = std::move(pending->afterConnect)) then();
        return;
    }
    if (!failure) {
        startSource(pending);
        return;
    }
    pending_.reset();
    pending->timer->cancel();
    reportError(*failure);
}

void Session::startSource(const std::shared_ptr<PendingStart>& pending) {
    pending->phase = PendingStart::Phase::StartingSource;
    try {
        pending->share->start([this, pending](std::optional<platform::Error> err) {
            state_.post([this, pending, err] { startAnswered(pending, err); });
        });
    } catch (const std::exception& err) {
        startAnswered(std::shared_ptr<PendingStart>(pending), failureOf(err));
    }
}

void Session::startAnswered(const std::shared_ptr<PendingStart>& pending, const std::optional<platform::Error>& err) {
    if (pending_ != pending) return;  // stopped or given up on already; its source was stopped
    pending_.reset();
    pending->timer->cancel();
    const auto& share = pending->share;
    if (err) {
        share->room().disconnect();
        emit("state", Json{{"state", "error"}, {"reason", cutCharacters(err->description)}});
    } else {
        capture_ = share;
        startStats(share);
        emit("state", Json{{"state", "capturing"}});
    }
}

// The source's start never answered in time.
void Session::giveUpStart(const std::shared_ptr<PendingStart>& pending, const char* reason) {
    if (pending_ != pending) return;
    pending_.reset();
    pending->timer->cancel();
    abandon(pending, [] {});  // its publisher is closed before the answer goes out
    emit("state", Json{{"state", "error"}, {"reason", reason}});
}

// A "stop" while a start is in progress ends that start: the start is answered first (it did
// not capture), then "stopped" once nothing it began runs any more.
void Session::stopDuringStart(std::function<void()> completion) {
    auto pending = std::exchange(pending_, nullptr);
    if (pending->timer) pending->timer->cancel();
    emit("state", Json{{"state", "error"}, {"reason", "the capture was stopped before it started"}});
    abandon(pending, std::move(completion));
}

// Stops what an unanswered start began. The publisher is closed at once (a disconnected output
// pushes nothing, and a connect still in flight closes its session as soon as it returns); the
// source is stopped if it was started. `done` runs when both are over, or after `abandonWait`
// at the latest: a stream or connect that never answers must not hold up the answer.
void Session::abandon(const std::shared_ptr<PendingStart>& pending, std::function<void()> done) {
    auto once = std::make_shared<OnceGuard<int>>([done = std::move(done)](int) { done(); });
    auto bound = state_.schedule(abandonWait, Clock::duration::zero(), [once] { once->deliver(0); });
    auto finish = [once, bound] {
        bound->cancel();
        once->deliver(0);
    };
    auto share = pending->share;
    if (!share) return finish();
    share->room().disconnect();
    switch (pending->phase.load()) {
        case PendingStart::Phase::Connecting: pending->afterConnect = finish; return;
        case PendingStart::Phase::StartingSource: share->stop(finish); return;
        default:
            // A connect still waiting for its thread finds the room closed and dials nothing.
            return finish();
    }
}

// End of input: nobody is left to share with, so a start in progress is not waited for (nor a
// desktop dialog it shows). What it began is closed as a "stop" would close it, within
// `abandonWait`: a connect that hangs holds the exit no longer than that.
void Session::endOfInput(std::function<void()> exit) {
    auto pending = std::exchange(pending_, nullptr);
    if (!pending) {
        stopCapture(std::move(exit));
        return;
    }
    if (pending->timer) pending->timer->cancel();
    abandon(pending, std::move(exit));
}

}  // namespace quorvix
