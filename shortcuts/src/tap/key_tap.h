// What the shortcut helper asks of the platform: an access check, a listen-only keyboard tap,
// and the tap's key events described the way the macOS event tap describes them (event type,
// virtual key code, CGEventFlags, auto-repeat). Nothing above this header sees a platform type.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shortcuts::tap {

enum EventType : uint32_t {
    kKeyDown = 10,
    kKeyUp = 11,
    kDisabledByTimeout = 0xFFFFFFFE,    // the system switched the tap off (slow callback)
    kDisabledByUserInput = 0xFFFFFFFF,  // the system switched the tap off (user input)
};

struct KeyEvent {
    uint32_t type = 0;
    uint16_t keyCode = 0;  // macOS virtual key code (US ANSI positions)
    uint64_t flags = 0;    // CGEventFlags bits
    bool autorepeat = false;
};

using Callback = std::function<void(const KeyEvent&)>;

// A key with the modifier flags that must be down with it.
struct Combo {
    uint16_t keyCode = 0;
    uint64_t flags = 0;
    friend bool operator==(const Combo&, const Combo&) = default;
};

class KeyTap {
public:
    virtual ~KeyTap() = default;
    // Is listening allowed, without asking anybody.
    virtual bool preflight() = 0;
    // Ask the user (a system prompt where there is one); whether listening is allowed now.
    virtual bool request() = 0;
    // Installs the listen-only tap once; true when it exists after the call.
    virtual bool create(Callback callback) = 0;
    // Switches the tap on again after the system switched it off.
    virtual void enable() = 0;
    // A descriptor that turns readable when events wait, or -1 while there is none.
    virtual int fd() = 0;
    // Hands every waiting event to the callback; never blocks.
    virtual void dispatch() = 0;
    // The message of the "forbidden" answer while the tap cannot be created.
    virtual std::string deniedMessage() const { return "Input Monitoring denied"; }
    // The full set of combinations wanted, after every change. A tap that sees every key ignores
    // it; one that sees only what the desktop binds for it (a shortcut portal) binds them and says
    // whether all are bound.
    virtual bool watch(const std::vector<Combo>&) { return true; }
};

// The tap named by QUORVIX_SHORTCUTS_TAP ("x11", "wayland", "portal" or "sim"); unset: in a
// Wayland session (WAYLAND_DISPLAY set) "portal" when the desktop offers GlobalShortcuts, else
// "wayland"; otherwise "x11".
std::unique_ptr<KeyTap> makeTap();
// A Wayland session: global keys cannot be seen, the tap is never allowed.
std::unique_ptr<KeyTap> makeWaylandTap();
// The desktop's GlobalShortcuts portal on the session bus, or nothing when it is not offered.
std::unique_ptr<KeyTap> makePortalTap();
// The trigger the portal is asked for ("CTRL+SHIFT+K").
std::string portalTrigger(uint16_t keyCode, uint64_t flags);
// The X11 tap (XInput2 raw key events of the display named by DISPLAY).
std::unique_ptr<KeyTap> makeX11Tap();

}  // namespace shortcuts::tap
