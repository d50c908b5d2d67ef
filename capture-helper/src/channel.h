// The line protocol: the single writer of standard output and the 200-character cut.
#ifndef QUORVIX_CAPTURE_CHANNEL_H
#define QUORVIX_CAPTURE_CHANNEL_H

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvix {

using Json = nlohmann::json;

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
