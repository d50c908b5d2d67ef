#include "audio_rule.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvix::linuxdesk {

int32_t procParent(int32_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses; skip past the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int32_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

bool isHeard(const AudioRule& rule, int32_t streamPid, const ParentOf& parentOf) {
    bool allExcept = rule.kind == AudioRule::Kind::AllExcept;
    if (streamPid <= 0) return allExcept;  // cannot be attributed to any application
    auto listed = [&](int32_t p) { return std::find(rule.pids.begin(), rule.pids.end(), p) != rule.pids.end(); };
    // The helper's own streams follow the own-audio flag alone: its ancestors include the host
    // app, which a display filter leaves out.
    if (streamPid == rule.ownPid) return !rule.excludeOwn && (allExcept || listed(streamPid));
    int32_t p = streamPid;
    for (int depth = 0; depth < 64 && p > 1; ++depth) {
        if (listed(p)) return !allExcept;
        p = parentOf(p);
    }
    return allExcept;
}

AudioRule audioRuleFor(const platform::ContentFilter& f, bool excludeOwn) {
    AudioRule rule;
    rule.ownPid = int32_t(getpid());
    rule.excludeOwn = excludeOwn;
    switch (f.kind) {
        case platform::ContentFilter::Kind::DisplayExcludingApplications:
            rule.kind = AudioRule::Kind::AllExcept;
            for (const auto& a : f.applications) rule.pids.push_back(a.pid);
            break;
        case platform::ContentFilter::Kind::DesktopIndependentWindow:
            rule.kind = AudioRule::Kind::Only;
            if (f.window.owner) rule.pids.push_back(f.window.owner->pid);
            break;
        case platform::ContentFilter::Kind::DisplayIncludingApplications:
            rule.kind = AudioRule::Kind::Only;
            for (const auto& a : f.applications) rule.pids.push_back(a.pid);
            break;
    }
    return rule;
}

}  // namespace quorvix::linuxdesk
