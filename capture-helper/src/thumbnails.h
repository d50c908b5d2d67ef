// Small JPEG previews of sources, as data URLs.
#ifndef QUORVIX_CAPTURE_THUMBNAILS_H
#define QUORVIX_CAPTURE_THUMBNAILS_H

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "options.h"
#include "platform/platform.h"

namespace quorvix {

struct Shot {
    enum class Kind { Display, Window };
    Kind kind;
    uint32_t id;
};

// The first five ids that name something listed, each with what to photograph.
std::vector<std::pair<std::string, Shot>> resolveShots(const HelperOptions& options,
                                                       const std::vector<std::string>& ids,
                                                       const platform::ShareableContent& content);

// The thumbnail items for the ids; snapshots are taken in parallel.
nlohmann::json thumbnails(const HelperOptions& options, const std::vector<std::string>& ids,
                          const platform::ShareableContent& content);

// The size an image of width x height is scaled to (longer side at most 320, never up).
std::pair<size_t, size_t> thumbnailSize(size_t width, size_t height);

// The image scaled down and encoded as a JPEG data URL; none when it cannot be made.
std::optional<std::string> jpegDataURL(const platform::Image& image);

std::string base64(const unsigned char* data, size_t size);

}  // namespace quorvix

#endif
