/*
 * Carries the helper's line protocol: events go out and commands come in as one JSON object a
 * line. emit() encodes an event and hands it to the installed writer, standard output by default.
 * The first failed write marks the output as gone, calls the gone handler and silences later
 * events. parseCommand() bounds the nesting of incoming text before parsing it.
 */
#include "channel.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

namespace quorvix {
namespace {

std::mutex stdoutLock;

// write() may take only part of the data, so the rest is sent in further calls. An interrupted
// call is retried; any other error gives up.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeStdout(const std::string& json) {
    // The JSON text and its LF go out as two writes under one lock, so lines never interleave.
    std::lock_guard<std::mutex> lock(stdoutLock);
    return writeAll(STDOUT_FILENO, json.data(), json.size()) && writeAll(STDOUT_FILENO, "\n", 1);
}

LineWriter& writer() {
    // Allocated and never freed, so threads still emitting while the process exits do not meet a
    // destroyed writer.
    static auto* w = new LineWriter(writeStdout);
    return *w;
}

std::function<void()>& goneHandler() {
    static auto* h = new std::function<void()>();
    return *h;
}

std::atomic<bool> outputGone{false};

}  // namespace

// Neither setter takes a lock, so both belong in start-up, before other threads emit.
void setLineWriter(LineWriter w) { writer() = std::move(w); }
void setOutputGoneHandler(std::function<void()> handler) { goneHandler() = std::move(handler); }

// Data that is not an object is replaced by an empty one, so "d" is an object in every event. The
// compact dump holds no line breaks, which keeps one event to one line.
std::string encodeEvent(const std::string& type, Json data) {
    Json envelope = Json::object();
    envelope["t"] = type;
    envelope["d"] = data.is_object() ? std::move(data) : Json::object();
    // Text from the platform (window titles) may carry bytes that are not UTF-8: replace them
    // rather than fail, so an event is never lost.
    return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void emit(const std::string& type, Json data) {
    std::string line = encodeEvent(type, std::move(data));
    if (outputGone.load()) return;
    if (!writer()(line)) {
        // The exchange lets a single thread call the handler even when several writes fail
        // together.
        if (!outputGone.exchange(true) && goneHandler()) goneHandler()();
    }
}

void emitError(const std::string& code, const std::string& message) {
    emit("error", Json{{"code", code}, {"message", cutCharacters(message)}});
}

// Brackets inside strings do not count: {"a":"[["} has depth 1. Counting stops as soon as the
// limit is passed.
size_t nestingDepth(std::string_view text, size_t limit) {
    size_t depth = 0, deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

std::optional<Json> parseCommand(const std::string& line) {
    if (nestingDepth(line) > kMaxNesting) return std::nullopt;
    // With exceptions off, bad JSON comes back as a discarded value.
    Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

// Counts characters as a reader sees them, so a letter and its combining accent are one and are
// not separated.
std::string cutCharacters(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;  // fewer bytes than the limit: fewer characters too
    icu::UnicodeString ustr = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        std::string out;
        // Without a break iterator the limit counts UTF-16 units instead.
        icu::UnicodeString(ustr, 0, static_cast<int32_t>(limit)).toUTF8String(out);
        return out;
    }
    it->setText(ustr);
    int32_t end = it->first();
    for (size_t i = 0; i < limit; ++i) {
        int32_t next = it->next();
        if (next == icu::BreakIterator::DONE) return text;
        end = next;
    }
    if (end >= ustr.length()) return text;
    std::string out;
    ustr.tempSubString(0, end).toUTF8String(out);
    return out;
}

}  // namespace quorvix
