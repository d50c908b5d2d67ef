// Screen casts of a Wayland desktop: opening one for a display through the portal (asking the
// user only when no saved choice exists), and the capture stream built on it.
#ifndef QUORVIX_WAYLAND_STREAM_H
#define QUORVIX_WAYLAND_STREAM_H

#include "outputs.h"
#include "pipewire.h"
#include "platform/platform.h"
#include "portal.h"
#include "tokens.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvix::wayland {

// What every cast of one platform shares: the saved choices, and one portal dialog at a time
// (a restore token is good for one use, so two casts must not race for it).
struct CastContext {
    RestoreTokens tokens;
    std::timed_mutex portalLock;
    // The outputs now, for checking what the portal gave.
    std::function<std::optional<std::vector<Monitor>>()> outputs;
};

struct Cast {
    std::unique_ptr<ScreenCast> portal;
    std::unique_ptr<FrameReceiver> frames;
};

enum class Ask {
    IfNeeded,     // a saved choice, else the user is asked
    Always,       // the user is asked even with a saved choice
    NeverPrompt,  // only with a saved choice; otherwise no cast (and no error)
};

// A cast of one whole display; none with `error` set (empty error with NeverPrompt and no choice).
std::optional<Cast> openDisplayCast(CastContext& ctx, const platform::Display& display, bool cursor, int maxFps,
                                    Ask ask, std::string& error, const std::atomic<bool>* cancel,
                                    const std::function<void(bool)>& waitsForUser = {});

// The window id of "a window the user picks in the desktop's own dialog" (desktops whose portal
// shares windows but which list none to an application).
inline constexpr uint32_t kDesktopChosenWindowId = 0xfffffffeu;

// Whether the desktop's portal can share single windows (asked now).
bool portalSharesWindows();

// A cast of one window: the user picks it in the desktop's dialog unless a choice for it is saved
// (and `chooseAgain` is false); none with `error` set.
std::optional<Cast> openWindowCast(CastContext& ctx, const platform::Window& window, bool cursor, int maxFps,
                                   bool chooseAgain, std::string& error, const std::atomic<bool>* cancel,
                                   const std::function<void(bool)>& waitsForUser = {});

// How the first picture of a window cast compares with the window asked for.
enum class WindowCheck {
    Passed,     // it can be that window (the picture is kept for the stream)
    Refused,    // another window: its size is not the listed one
    NoPicture,  // none came: the stream failed, or `cancel` turned true, or the wait's own bound
};

// The longest a window cast waits for its first picture when nothing cancels it sooner (the
// start's own give-up comes first).
inline constexpr std::chrono::seconds kFirstPictureBound{60};

// The portal names neither the window it shares nor, on KDE, its size: the size of the first
// picture must be the listed one, less at most the desktop's decoration (KWin's scripts tell no
// client area: an X11 window's title bar is listed but not streamed). Waits for that picture as
// long as the start may last: until it comes, the stream fails or `cancel` turns true.
WindowCheck checkFirstPicture(FrameReceiver& frames, const platform::Rect& listed, const std::atomic<bool>* cancel,
                              std::string& error);

std::unique_ptr<platform::Stream> makeStream(CastContext& ctx, const platform::ContentFilter& filter,
                                             const platform::StreamConfiguration& configuration,
                                             platform::StreamOutput& delegate);

}  // namespace quorvix::wayland

#endif
