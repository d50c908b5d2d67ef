// What the shortcut helper asks of the platform: an access check, a listen-only keyboard tap,
// and the tap's key events described the way the macOS event tap describes them (event type,
// virtual key code, CGEventFlags, auto-repeat). Nothing above this header sees a platform type.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
};

// The tap named by QUORVIX_SHORTCUTS_TAP ("x11", "wayland" or "sim"); unset: "wayland" when
// WAYLAND_DISPLAY is set, else "x11".
std::unique_ptr<KeyTap> makeTap();
// A Wayland session: global keys cannot be seen, the tap is never allowed.
std::unique_ptr<KeyTap> makeWaylandTap();
// The X11 tap (XInput2 raw key events of the display named by DISPLAY).
std::unique_ptr<KeyTap> makeX11Tap();

}  // namespace shortcuts::tap
