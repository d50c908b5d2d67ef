/*
 * Parses a command envelope, runs the matching handler and answers with emitted messages. Work
 * that finishes on other threads posts its result back to the state queue, so the running share,
 * the stats timer and the baseline are touched there without a lock. A running share can end by a
 * stop command, by its stream's own end or by a stats tick that finds the room lost or encryption
 * failed. These paths empty `capture_` and cancel the timer, and `capture_` then tells a late
 * report from a current one.
 */
#include "session.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "capture_config.h"
#include "catalogue.h"
#include "channel.h"
#include "errors.h"
#include "synthetic.h"
#include "thumbnails.h"

namespace quorvix {

// An exception of the C++ runtime as the platform error it stands for.
platform::Error Session::failureOf(const std::exception& err) {
    // The pointer form of the cast yields null for other exception types, which fall through to
    // their own what() text.
    if (const auto* sys = dynamic_cast<const std::system_error*>(&err)) {
        return platform::Error{"could not start a thread: " + sys->code().message()};
    }
    return platform::Error{err.what()};
}

Session::Session(SerialExecutor& state, HelperOptions options) : state_(state), options_(std::move(options)) {
    baseline_.lastLayerSampleAt = uptimeSeconds();
}

// Malformed input still gets an answer: without a string "t" the name stays empty and dispatch
// replies "bad_request". A "d" that is missing or not an object becomes an empty object, so
// handlers can search it without checking its type.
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
        // Posted, so the answer is emitted on the state queue whichever thread completes the stop.
        // With nothing running the completion is called at once, so a needless stop is still
        // answered "stopped".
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
    if (options_.labSynthetic) {
        Json entry{{"id", std::string(kLabCanvasId)},
                   {"kind", "display"},
                   {"title", "Lab canvas (" + std::to_string(options_.syntheticWidth) + "\u00D7" +
                                 std::to_string(options_.syntheticHeight) + ")"},
                   {"capabilities", options_.capabilities}};
        emit("sources", Json{{"sources", Json::array({entry})}});
        return;
    }
    shareableContent(
        options_,
        [this](ContentResult result) {
            state_.post([this, result = std::move(result)] {
                if (auto* err = std::get_if<AnyError>(&result)) {
                    reportError(*err);
                    return;
                }
                const auto& content = std::get<platform::ShareableContent>(result);
                emit("sources", Json{{"sources", sources(options_, content)}});
            });
        },
        contentTimeout);
}

void Session::getThumbnails(const Json& d) {
    auto it = d.find("sourceIds");
    // The order matters: `it` is dereferenced only once found, and the elements are read only in
    // an array of at most 100. An empty list passes, 101 ids do not. The string check keeps the
    // get below from throwing.
    bool ok = it != d.end() && it->is_array() && it->size() <= 100 &&
              std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_string(); });
    if (!ok) {
        emitError("bad_request", "getThumbnails needs sourceIds (at most 100)");
        return;
    }
    std::vector<std::string> ids;
    for (const auto& v : *it) ids.push_back(v.get<std::string>());
    if (options_.labSynthetic) {
        // Items here carry the id alone, in request order with duplicates kept, and ids are not
        // checked against the canvas.
        Json items = Json::array();
        for (const auto& id : ids) items.push_back(Json{{"sourceId", id}});
        emit("thumbnails", Json{{"items", items}});
        return;
    }
    shareableContent(
        options_,
        [this, ids = std::move(ids)](ContentResult result) {
            // `ids` is copied because the enclosing lambda is not mutable, which makes its
            // captures const; `result` is a parameter and can be moved.
            state_.post([this, ids, result = std::move(result)] {
                if (auto* err = std::get_if<AnyError>(&result)) {
                    reportError(*err);
                    return;
                }
                Json items;
                // This runs after `handle` has returned, so its catch no longer covers an
                // exception thrown here.
                try {  // each snapshot runs on a thread of its own
                    const auto& content = std::get<platform::ShareableContent>(result);
                    items = thumbnails(options_, ids, content);
                } catch (const std::exception& err) {
                    reportError(failureOf(err));
                    return;
                }
                emit("thumbnails", Json{{"items", std::move(items)}});
            });
        },
        contentTimeout);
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
    // `capture_` is emptied before the stop, so a streamStopped that the stop itself causes no
    // longer matches and emits no "error" state.
    auto share = std::move(capture_);
    capture_.reset();
    share->stop(std::move(completion));
}

// A report from a share already stopped or replaced is ignored. Pass a pointer of the caller's
// own, not `capture_` itself: it is still used after the reset.
void Session::streamStopped(const std::shared_ptr<Share>& share, const std::string& reason) {
    if (capture_ != share) return;
    capture_.reset();
    cancelStats();
    // Returns only once a push in progress has ended and the session is stopped, so "error" is
    // announced after the room is left.
    share->room().disconnect();
    emit("state", Json{{"state", "error"}, {"reason", cutCharacters(reason)}});
}

void Session::startStats(std::shared_ptr<Share> share) {
    // A fresh baseline keeps the previous share's totals out of this one's figures.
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
    // A share without a publisher is never ended here. When both conditions hold, the encryption
    // failure is the reason given.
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
    // Without a publisher the output's own byte count stands in. It is clamped first, since -1
    // cast to unsigned would read as 18446744073709551615.
    uint64_t byteCount = publishing ? out.bytesSent() : static_cast<uint64_t>(std::max<int64_t>(bytes, 0));
    std::optional<std::pair<int64_t, int64_t>> size;
    Json layers;
    if (publishing) {
        size = std::pair<int64_t, int64_t>{out.width(), out.height()};
        layers = out.videoLayers();
    }
    // A null pointer says there is no publisher, as distinct from the empty array of a publisher
    // that reports no layers.
    emit("stats", statsTick(baseline_, frames, byteCount, dropped, now, size, publishing ? &layers : nullptr));
}

// Key rotation of the running encrypted share. The host app gives its viewers the new key (at the
// same index) before it sends this: frames carry their key index, so viewers decode both sides of
// the switch. The engine derives each key for about 20 ms, so rotations run in order on a queue of
// their own and the state queue goes on answering; a share stopped meanwhile answers "conflict".
void Session::setEncryptionKey(const Json& d) {
    auto key = makeSharedKey(d);
    std::optional<int64_t> index;
    if (auto it = d.find("keyIndex"); it != d.end()) index = wholeNumber(*it);
    // Checked before the share is looked at, so a malformed key answers "bad_request" even when
    // nothing runs. The range also makes the later cast to 32 bits lossless.
    if (!key || !index || *index < 0 || *index >= kKeyIndexCount) {
        emitError("bad_request", "malformed encryption key");
        return;
    }
    if (!capture_ || !capture_->room().encrypted()) {
        emitError("conflict", "no end-to-end encrypted share is running");
        return;
    }
    if (!keys_) keys_ = std::make_unique<SerialExecutor>("quorvix.capture.keys");
    // The task holds its own reference, so a share stopped before its turn still exists;
    // setSharedKey then finds no publisher and returns false.
    keys_->post([this, share = capture_, key = std::move(*key), index = *index]() mutable {
        const bool ok = share->room().setSharedKey(key, static_cast<uint32_t>(index));
        state_.post([ok, index] {
            if (ok) {
                emit("encryptionKey", Json{{"keyIndex", index}});
            } else {
                emitError("conflict", "no end-to-end encrypted share is running");
            }
        });
        // This may be the last reference by now, and destroying a room disconnects it; the move
        // leaves none for this task to drop.
        releaseElsewhere(std::move(share));
    });
}

}  // namespace quorvix
