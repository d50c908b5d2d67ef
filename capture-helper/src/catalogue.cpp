/*
 * Lists what can be shared and defines the ids by which it is named. shareableContent() checks the
 * permission, then fetches the raw listing under a time limit. sourceWindows() reduces that
 * listing to windows worth offering, sourceApps() builds on its result, and sources() turns
 * displays, windows and applications into JSON entries with ids such as "window:22".
 * splitSourceId() and the number parsers take such ids apart again.
 */
#include "catalogue.h"

#include <limits>
#include <memory>
#include <set>

#include "exec.h"
#include "publish.h"

namespace quorvix {

// The preflight check comes first, so access is requested only when it is not already granted. The
// lab option denies without asking the platform at all.
bool screenRecordingGranted(const HelperOptions& options) {
    if (options.labDenyTcc) return false;
    auto& platform = *options.platform;
    if (platform.preflightScreenCaptureAccess()) return true;
    return platform.requestScreenCaptureAccess();
}

// A refused permission is answered at once on the caller's thread. Otherwise the listing and the
// timer race, and the first to answer wins.
void shareableContent(const HelperOptions& options, std::function<void(ContentResult)> completion,
                      std::chrono::milliseconds timeout) {
    if (!screenRecordingGranted(options)) {
        completion(HelperError::forbidden(options.permissionHelp));
        return;
    }
    // Shared by both callbacks, so it lives until the later one is done with it and the completion
    // runs just once.
    auto guard = std::make_shared<OnceGuard<ContentResult>>(std::move(completion));
    options.platform->getShareableContent(false, true, [guard](platform::ContentAnswer answer) {
        if (answer.content) {
            guard->deliver(std::move(*answer.content));
        } else if (answer.error) {
            guard->deliver(AnyError(*answer.error));
        } else {
            guard->deliver(AnyError(HelperError::failure("no shareable content")));
        }
    });
    // Nothing cancels this when the listing answers in time; it still fires, and the guard ignores
    // it.
    globalQueue().schedule(timeout, Clock::duration::zero(), [guard] {
        guard->deliver(AnyError(
            HelperError::failure("listing shareable content timed out (Screen Recording permission pending?)")));
    });
}

// Own means the helper's process or its parent. A window without a known owner is not counted as
// own.
bool isOwn(const HelperOptions& options, const std::optional<platform::Application>& app) {
    if (!app) return false;
    return app->pid == options.ownPid || app->pid == options.parentPid;
}

std::vector<platform::Window> sourceWindows(const HelperOptions& options, const platform::ShareableContent& content) {
    std::vector<platform::Window> out;
    for (const auto& w : content.windows) {
        if (w.layer != 0) continue;
        // Written as a negated comparison so that a NaN size is rejected too; "width < 64" would
        // let it through.
        if (!(w.frame.width >= 64.0)) continue;
        if (!(w.frame.height >= 64.0)) continue;
        if (!publishable(w.frame.width, w.frame.height)) continue;
        if (!w.title || w.title->empty()) continue;
        if (isOwn(options, w.owner)) continue;
        out.push_back(w);
    }
    return out;
}

// Only applications owning at least one offered window are returned, in the listing's order. One
// whose windows are all untitled or too small does not appear.
std::vector<platform::Application> sourceApps(const HelperOptions& options, const platform::ShareableContent& content) {
    std::set<int32_t> pids;
    for (const auto& w : sourceWindows(options, content)) {
        if (w.owner) pids.insert(w.owner->pid);
    }
    std::vector<platform::Application> out;
    for (const auto& app : content.applications) {
        if (pids.count(app.pid)) out.push_back(app);
    }
    return out;
}

std::string cutTitle(const std::string& text) {
    // Counted in code points (bytes that do not continue a UTF-8 sequence), cut before one.
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. With 1025 two-byte
        // letters, the 1025th starts at byte 2048, so the first 2048 bytes are kept, ending on a
        // whole character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (++count > kMaxTitleCharacters) return text.substr(0, i);
    }
    return text;
}

Json caps(const HelperOptions& options, bool applicationAudio) {
    Json c = options.capabilities;
    c["applicationAudio"] = applicationAudio;
    return c;
}

Json sources(const HelperOptions& options, const platform::ShareableContent& content) {
    Json out = Json::array();
    // Numbers the displays in titles by their place in the listing, from 1; the id carries the
    // platform's own number, which may differ.
    int n = 1;
    for (const auto& d : content.displays) {
        out.push_back(Json{{"id", "display:" + std::to_string(d.id)},
                           {"kind", "display"},
                           {"title", "Display " + std::to_string(n) + " (" + std::to_string(d.width) + "\u00D7" +
                                         std::to_string(d.height) + ")"},
                           {"capabilities", caps(options, false)}});
        ++n;
    }
    for (const auto& w : sourceWindows(options, content)) {
        Json entry{{"id", "window:" + std::to_string(w.id)},
                   {"kind", "window"},
                   {"title", cutTitle(w.title.value_or(""))},
                   {"appName", cutTitle(w.owner ? w.owner->name : std::string())},
                   {"capabilities", caps(options, !w.chosenInDesktopDialog)}};
        // Hosts that know it show a "choose a window" button instead of a card; others show a
        // window titled so, which works the same.
        if (w.chosenInDesktopDialog) entry["chosenBy"] = "desktop";
        out.push_back(std::move(entry));
    }
    for (const auto& a : sourceApps(options, content)) {
        out.push_back(Json{{"id", "app:" + std::to_string(a.pid)},
                           {"kind", "application"},
                           {"title", cutTitle(a.name)},
                           {"appName", cutTitle(a.name)},
                           {"capabilities", caps(options, true)}});
    }
    return out;
}

// "::app:81:2" gives "app" and "81:2"; the split accepts that, and parseU32() then refuses the
// second colon. "display:" and "display" give nothing.
std::optional<SourceIdParts> splitSourceId(const std::string& id) {
    size_t start = id.find_first_not_of(':');
    if (start == std::string::npos) return std::nullopt;
    size_t colon = id.find(':', start);
    if (colon == std::string::npos) return std::nullopt;  // one piece
    std::string number = id.substr(colon + 1);
    if (number.empty()) return std::nullopt;
    return SourceIdParts{id.substr(start, colon - start), number};
}

namespace {

// Accepts decimal digits alone from the given position to the end. Nothing after the position is a
// failure, so a lone "+" is refused.
std::optional<uint64_t> digits(const std::string& text, size_t from, uint64_t max) {
    if (from >= text.size()) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = from; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so the value never exceeds a 32-bit limit by more than one step
        // and the 64-bit sum cannot overflow, however long the text.
        if (value > max) return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<uint32_t> parseU32(const std::string& text) {
    // Only a plus sign is skipped; a minus reaches digits() and is refused there.
    size_t from = (!text.empty() && text[0] == '+') ? 1 : 0;
    auto v = digits(text, from, std::numeric_limits<uint32_t>::max());
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

std::optional<int32_t> parseI32(const std::string& text) {
    bool negative = !text.empty() && text[0] == '-';
    size_t from = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    // The negative range reaches one further: "-2147483648" is accepted, "2147483648" is not. The
    // sign is applied in 64 bits below because that lowest value has no positive int32
    // counterpart.
    uint64_t max = negative ? 2147483648ULL : 2147483647ULL;
    auto v = digits(text, from, max);
    if (!v) return std::nullopt;
    return negative ? static_cast<int32_t>(-static_cast<int64_t>(*v)) : static_cast<int32_t>(*v);
}

}  // namespace quorvix
