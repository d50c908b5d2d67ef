// What a capture shows (content filter) and how it is delivered (stream configuration).
#ifndef QUORVIX_CAPTURE_CAPTURE_CONFIG_H
#define QUORVIX_CAPTURE_CAPTURE_CONFIG_H

#include <optional>
#include <string>
#include <utility>

#include "options.h"
#include "platform/platform.h"
#include "publish.h"

namespace quorvix {

// The filter for a source id; throws HelperError (not found) when the id names nothing listed.
platform::ContentFilter filter(const HelperOptions& options, const std::string& sourceId,
                               const platform::ShareableContent& content);

// The content's size in pixels (each side at least 2).
std::pair<int64_t, int64_t> pixelSize(const platform::ContentFilter& filter);

// Throws HelperError (bad request) for an audio mode other than none, system-mix, application.
platform::StreamConfiguration configuration(const std::string& audioMode, const platform::ContentFilter& filter,
                                            bool excludeOwnAudio, const std::optional<Publish>& publish);

}  // namespace quorvix

#endif
