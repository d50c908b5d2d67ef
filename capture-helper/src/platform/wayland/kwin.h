// Windows of a KDE Plasma (KWin) session. KWin gives no window list over Wayland either, but any
// client on the session bus may load a KWin script (org.kde.kwin.Scripting): ours reads the
// workspace's windows and calls back with them over D-Bus.
#ifndef QUORVIX_WAYLAND_KWIN_H
#define QUORVIX_WAYLAND_KWIN_H

#include "platform/platform.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvix::wayland {

struct KWinWindow {
    uint32_t id = 0;       // from KWin's internal id (a UUID): stable while the window lives
    std::string appClass;  // resource class (app id, or X11 class)
    int32_t pid = 0;
    std::string title;
    // Logical, on the whole desktop; with KWin's decoration where it draws one (its scripts tell
    // no client area), while the window's stream shows the window without it.
    platform::Rect rect;
    bool minimized = false;
};

// The normal windows of the script's report (a JSON array), in KWin's order: only entries with
// every member of its kind and in range, the first of each id; class and title cut to a bound.
std::vector<KWinWindow> parseKWinReport(std::string_view json);

// The window id of KWin's internal id text.
uint32_t kwinWindowId(std::string_view internalId);

// The windows of the KWin session on the session bus, as the owner of KWin's bus name reports
// them; none outside a KDE session (XDG_CURRENT_DESKTOP), or when there is no KWin to ask (or it
// does not answer within a second).
std::optional<std::vector<KWinWindow>> kwinWindows();

}  // namespace quorvix::wayland

#endif
