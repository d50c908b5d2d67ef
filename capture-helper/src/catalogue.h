// What can be shared: the permission check, the listing with its time-out, the filtered
// windows and applications, the source entries and the id grammar.
#ifndef QUORVIX_CAPTURE_CATALOGUE_H
#define QUORVIX_CAPTURE_CATALOGUE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors.h"
#include "options.h"
#include "platform/platform.h"

namespace quorvix {

using Json = nlohmann::json;
using ContentResult = std::variant<platform::ShareableContent, AnyError>;

bool screenRecordingGranted(const HelperOptions& options);

// Delivers the content or an error exactly once, on any thread. `timeout` is 5 s in the program.
void shareableContent(const HelperOptions& options, std::function<void(ContentResult)> completion,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

bool isOwn(const HelperOptions& options, const std::optional<platform::Application>& app);
std::vector<platform::Window> sourceWindows(const HelperOptions& options, const platform::ShareableContent& content);
std::vector<platform::Application> sourceApps(const HelperOptions& options, const platform::ShareableContent& content);
Json caps(const HelperOptions& options, bool applicationAudio);

// Titles and application names are for a picker: longer ones are cut to this many characters
// (code points, never inside one).
inline constexpr size_t kMaxTitleCharacters = 1024;
std::string cutTitle(const std::string& text);
Json sources(const HelperOptions& options, const platform::ShareableContent& content);

// A source id split into kind and number text ("display:5" -> display, 5): leading colons are
// skipped, the number text is everything after the first colon that ends the kind.
struct SourceIdParts {
    std::string kind;
    std::string number;
};
std::optional<SourceIdParts> splitSourceId(const std::string& id);
std::optional<uint32_t> parseU32(const std::string& text);  // digits, optional leading '+'
std::optional<int32_t> parseI32(const std::string& text);   // digits, optional sign

// Runs a callback-style operation and blocks until it has called back.
template <typename T>
T wait(const std::function<void(std::function<void(T)>)>& body) {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> slot;
    body([&](T value) {
        std::lock_guard<std::mutex> lock(mutex);
        slot = std::move(value);
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return slot.has_value(); });
    return std::move(*slot);
}

}  // namespace quorvix

#endif
