// The line protocol: the single writer of standard output and the 200-character cut.
#ifndef QUORVIX_CAPTURE_CHANNEL_H
#define QUORVIX_CAPTURE_CHANNEL_H

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvix {

using Json = nlohmann::json;

// Input values nested deeper than this are refused: copying or writing such a value recurses
// once per level, and far below this the stack would not end. Real commands nest 4 levels.
inline constexpr size_t kMaxNesting = 512;

// How deeply arrays and objects nest in JSON text (strings are skipped); stops counting past
// `limit`. Works on any bytes, without recursion.
size_t nestingDepth(std::string_view text, size_t limit = kMaxNesting);

// The command envelope of one input line: none when the line is not a JSON object or nests
// deeper than kMaxNesting (both are answered "malformed command frame").
std::optional<Json> parseCommand(const std::string& line);

// Writes one event line {"t": type, "d": data}; callable from any thread.
void emit(const std::string& type, Json data);
// Writes an "error" event, the message cut to 200 characters.
void emitError(const std::string& code, const std::string& message);

// The first `limit` user-perceived characters (extended grapheme clusters) of UTF-8 text.
std::string cutCharacters(const std::string& text, size_t limit = 200);

// The compact JSON text of an event line (without the LF).
std::string encodeEvent(const std::string& type, Json data);

// Where event lines go; returns false when the write failed. Default: standard output.
using LineWriter = std::function<bool(const std::string& line)>;
void setLineWriter(LineWriter writer);
// Called once, from the writing thread, when a write to standard output fails.
void setOutputGoneHandler(std::function<void()> handler);

}  // namespace quorvix

#endif
