#include "session.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "capture_config.h"
#include "catalogue.h"
#include "channel.h"
#include "errors.h"
#include "globals.h"
#include "synthetic.h"
#include "thumbnails.h"

namespace quorvix {

namespace {

// An exception of the C++ runtime as the platform error it stands for.
platform::Error failureOf(const std::exception& err) {
    if (const auto* sys = dynamic_cast<const std::system_error*>(&err)) {
        return platform::Error{"could not start a thread: " + sys->code().message()};
    }
    return platform::Error{err.what()};
}

}  // namespace

Session::Session(SerialExecutor& state) : state_(state) {
    baseline_.lastLayerSampleAt = uptimeSeconds();
}

void Session::handle(const Json& envelope) {
    std::string t;
    Json d = Json::object();
    if (envelope.is_object()) {
        auto tIt = envelope.find("t");
        if (tIt != envelope.end() && tIt->is_string()) t = tIt->get<std::string>();
        auto dIt = envelope.find("d");
        if (dIt != envelope.end() && dIt->is_object()) d = *dIt;
    }
    try {
        dispatch(t, d);
    } catch (const std::exception& err) {
        // No thread could be started (a per-user limit) or the like: the command fails, the
        // helper goes on.
        reportError(failureOf(err));
    }
}

void Session::dispatch(const std::string& t, const Json& d) {
    if (t == "listSources") {
        listSources();
    } else if (t == "getThumbnails") {
        getThumbnails(d);
    } else if (t == "start") {
        start(d);
    } else if (t == "stop") {
        auto stopped = [this] { state_.post([] { emit("state", Json{{"state", "stopped"}}); }); };
        if (pending_) {
            stopDuringStart(std::move(stopped));
        } else {
            stopCapture(std::move(stopped));
        }
    } else if (t == "setEncryptionKey") {
        setEncryptionKey(d);
    } else {
        emitError("bad_request", "unknown command: " + t);
    }
}

void Session::listSources() {
    const auto& g = globals();
    if (g.labSynthetic) {
        Json entry{{"id", std::string(kLabCanvasId)},
                   {"kind", "display"},
                   {"title", "Lab canvas (" + std::to_string(g.syntheticWidth) + "\u00D7" +
                                 std::to_string(g.syntheticHeight) + ")"},
                   {"capabilities", g.capabilities}};
        emit("sources", Json{{"sources", Json::array({entry})}});
        return;
    }
    shareableContent(
        [this](ContentResult result) {
            state_.post([result = std::move(result)] {
                if (auto* err = std::get_if<AnyError>(&result)) {
                    reportError(*err);
                    return;
                }
                emit("sources",
                     Json{{"sources", sources(std::get<platform::ShareableContent>(result))}});
            });
        },
        contentTimeout);
}

void Session::getThumbnails(const Json& d) {
    auto it = d.find("sourceIds");
    bool ok = it != d.end() && it->is_array() && it->size() <= 100 &&
              std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_string(); });
    if (!ok) {
        emitError("bad_request", "getThumbnails needs sourceIds (at most 100)");
        return;
    }
    std::vector<std::string> ids;
    for (const auto& v : *it) ids.push_back(v.get<std::string>());
    if (globals().labSynthetic) {
        Json items = Json::array();
        for (const auto& id : ids) items.push_back(Json{{"sourceId", id}});
        emit("thumbnails", Json{{"items", items}});
        return;
    }
    shareableContent(
        [this, ids = std::move(ids)](ContentResult result) {
            state_.post([ids, result = std::move(result)] {
                if (auto* err = std::get_if<AnyError>(&result)) {
                    reportError(*err);
                    return;
                }
                Json items;
                try {  // each snapshot runs on a thread of its own
                    items = thumbnails(ids, std::get<platform::ShareableContent>(result));
                } catch (const std::exception& err) {
                    reportError(failureOf(err));
                    return;
                }
                emit("thumbnails", Json{{"items", std::move(items)}});
            });
        },
        contentTimeout);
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

    const auto& g = globals();
    if (g.labSynthetic) {
        if (sourceId != kLabCanvasId) {
            emitError("not_found", "unknown capture source: " + sourceId);
            return;
        }
        auto size = publish ? publish->fit(g.syntheticWidth, g.syntheticHeight)
                            : std::pair<int64_t, int64_t>{g.syntheticWidth, g.syntheticHeight};
        bool audio = audioMode != "none";
        auto room = std::make_shared<RoomConnection>();
        auto source = std::make_shared<Synthetic>(publish ? publish->fps : 15, size.first,
                                                  size.second, audio, room);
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
        ~Unset() { if (armed) slot.reset(); }
    } unset{pending_};
    shareableContent(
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
                auto room = std::make_shared<RoomConnection>();
                platform::StreamConfiguration config;
                try {
                    auto f = filter(sourceId, content);
                    config = configuration(audioMode, f, true, publish);
                    config.chooseAgain = chooseAgain;
                    capture = std::make_shared<Capture>(f, config, room);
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
    pending->timer = state_.schedule(after, Clock::duration::zero(),
                                     [this, weak = std::weak_ptr<PendingStart>(pending), reason] {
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
                  const std::optional<Publish>& publish, int64_t width, int64_t height,
                  bool audio) {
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
        connects_.run([this, weak = std::weak_ptr<PendingStart>(pending), publish = *publish, width,
                       height, audio]() mutable {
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
        reportError(HelperError::failure(std::string("publish failed: no thread for the connect: ") +
                                         err.code().message()));
    }
}

void Session::connected(const std::shared_ptr<PendingStart>& pending,
                        const std::optional<HelperError>& failure) {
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

void Session::startAnswered(const std::shared_ptr<PendingStart>& pending,
                            const std::optional<platform::Error>& err) {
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
    emit("state",
         Json{{"state", "error"}, {"reason", "the capture was stopped before it started"}});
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
    case PendingStart::Phase::Connecting:
        pending->afterConnect = finish;
        return;
    case PendingStart::Phase::StartingSource:
        share->stop(finish);
        return;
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

void Session::cancelStats() {
    if (statsTimer_) statsTimer_->cancel();
    statsTimer_.reset();
}

void Session::stopCapture(std::function<void()> completion) {
    cancelStats();
    if (!capture_) {
        completion();
        return;
    }
    auto share = std::move(capture_);
    capture_.reset();
    share->stop(std::move(completion));
}

void Session::streamStopped(const std::shared_ptr<Share>& share, const std::string& reason) {
    if (capture_ != share) return;
    capture_.reset();
    cancelStats();
    share->room().disconnect();
    emit("state", Json{{"state", "error"}, {"reason", cutCharacters(reason)}});
}

void Session::startStats(std::shared_ptr<Share> share) {
    baseline_ = StatsBaseline{};
    baseline_.intervalSeconds = std::chrono::duration<double>(statsInterval).count();
    baseline_.lastLayerSampleAt = uptimeSeconds();
    cancelStats();
    statsTimer_ = state_.schedule(statsInterval, statsInterval, [this, share] { tick(share); });
}

void Session::tick(const std::shared_ptr<Share>& share) {
    RoomConnection& out = share->room();
    const bool publishing = out.hasPublisher();
    // An encrypted share whose frames cannot be encrypted ends (the library sends nothing meanwhile).
    const bool unencryptable = publishing && out.encryptionFailed();
    if (publishing && (unencryptable || !out.connected())) {
        capture_.reset();
        cancelStats();
        share->stop([] {});
        emit("state", Json{{"state", "error"},
                           {"reason", unencryptable ? "end-to-end encryption failed" : "publish connection lost"}});
        return;
    }
    const Output::Counts counts = share->counts();
    const int64_t frames = counts.frames, bytes = counts.bytes, dropped = counts.dropped;
    double now = uptimeSeconds();
    uint64_t byteCount = publishing ? out.bytesSent() : static_cast<uint64_t>(std::max<int64_t>(bytes, 0));
    std::optional<std::pair<int64_t, int64_t>> size;
    Json layers;
    if (publishing) {
        size = std::pair<int64_t, int64_t>{out.width(), out.height()};
        layers = out.videoLayers();
    }
    emit("stats", statsTick(baseline_, frames, byteCount, dropped, now, size,
                            publishing ? &layers : nullptr));
}

// Key rotation of the running encrypted share. The host app gives its viewers the new key (at the
// same index) before it sends this: frames carry their key index, so viewers decode both sides of
// the switch. The engine derives each key for about 20 ms, so rotations run in order on a queue of
// their own and the state queue goes on answering; a share stopped meanwhile answers "conflict".
void Session::setEncryptionKey(const Json& d) {
    auto key = makeSharedKey(d);
    std::optional<int64_t> index;
    if (auto it = d.find("keyIndex"); it != d.end()) index = wholeNumber(*it);
    if (!key || !index || *index < 0 || *index >= kKeyIndexCount) {
        emitError("bad_request", "malformed encryption key");
        return;
    }
    if (!capture_ || !capture_->room().encrypted()) {
        emitError("conflict", "no end-to-end encrypted share is running");
        return;
    }
    if (!keys_) keys_ = std::make_unique<SerialExecutor>("quorvix.capture.keys");
    keys_->post([this, share = capture_, key = std::move(*key), index = *index]() mutable {
        const bool ok = share->room().setSharedKey(key, static_cast<uint32_t>(index));
        state_.post([ok, index] {
            if (ok) {
                emit("encryptionKey", Json{{"keyIndex", index}});
            } else {
                emitError("conflict", "no end-to-end encrypted share is running");
            }
        });
        releaseElsewhere(std::move(share));
    });
}

}  // namespace quorvix
