// Which playing streams a capture hears: the rule a content filter makes, and how a stream's
// process is judged against it.
#ifndef QUORVIX_LINUX_AUDIO_RULE_H
#define QUORVIX_LINUX_AUDIO_RULE_H

#include "platform/platform.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace quorvix::linuxdesk {

// Which playing streams a capture hears, judged by the process that plays each.
struct AudioRule {
    enum class Kind {
        AllExcept,  // everything but the listed applications (display filters)
        Only,       // only the listed applications (window and application filters)
    };
    Kind kind = Kind::AllExcept;
    std::vector<int32_t> pids;
    int32_t ownPid = 0;
    bool excludeOwn = true;
};

// The rule of a capture's audio: a display hears everything but the applications it leaves
// out, a window or application only its own processes; the helper itself unless asked otherwise.
AudioRule audioRuleFor(const platform::ContentFilter& f, bool excludeOwn);

using ParentOf = std::function<int32_t(int32_t)>;
// Parent of a process, 0 when unknown (read from /proc).
int32_t procParent(int32_t pid);

// Whether a stream played by `streamPid` (0 when unknown) is heard. An application's audio is
// also that of its descendants (browsers and desktop apps play from helper processes); the
// helper's own streams follow only the own-audio flag.
bool isHeard(const AudioRule& rule, int32_t streamPid, const ParentOf& parentOf);

}  // namespace quorvix::linuxdesk

#endif
