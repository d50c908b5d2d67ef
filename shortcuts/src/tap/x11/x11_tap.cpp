// Listen-only key tap on X11: XInput2 raw key events selected on the root window. Raw events
// are copies sent alongside normal delivery, so the focused client still gets every key and
// nothing is grabbed. They carry neither modifier state nor a repeat flag, so this tap keeps
// the set of keys that are down itself.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <array>
#include <bitset>
#include <cstring>
#include <string_view>
#include <vector>

#include "accel.h"
#include "keys.h"
#include "tap/key_tap.h"

namespace shortcuts::tap {

namespace {

constexpr uint16_t kNoKey = 0xFFFF;  // matches no accelerator

uint64_t modifierFlag(KeySym sym) {
    switch (sym) {
        case XK_Shift_L:
        case XK_Shift_R: return kFlagShift;
        case XK_Control_L:
        case XK_Control_R: return kFlagControl;
        case XK_Alt_L:
        case XK_Alt_R: return kFlagOption;
        case XK_Super_L:
        case XK_Super_R:
        case XK_Meta_L:
        case XK_Meta_R: return kFlagCommand;
        default: return 0;
    }
}

// Xlib's default handlers print to standard error and end the process; this program never
// writes to standard error and must outlive a lost X server.
int ignoreXError(Display*, XErrorEvent*) { return 0; }
int ignoreXIOError(Display*) { return 0; }

class X11Tap : public KeyTap {
public:
    X11Tap() {
        XSetErrorHandler(ignoreXError);
        XSetIOErrorHandler(ignoreXIOError);
    }

    // "Allowed" means: the X server is reachable and has XInput2.
    bool preflight() override { return connect(); }
    bool request() override { return connect(); }  // nothing to prompt on X11

    bool create(Callback callback) override {
        if (tapped_) return true;
        if (!connect()) return false;

        XIEventMask mask;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        mask.deviceid = XIAllMasterDevices;  // one copy per key, not one per slave as well
        mask.mask_len = sizeof bits;
        mask.mask = bits;
        XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1);
        if (hasXkb_) {
            unsigned int which = XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbNamesNotifyMask;
            XkbSelectEvents(dpy_, XkbUseCoreKbd, which, which);
        }
        buildKeymap();

        // Keys already down now (a modifier held while the tap starts) count as down.
        char keys[32];
        XQueryKeymap(dpy_, keys);
        down_.reset();
        for (int kc = 0; kc < 256; ++kc)
            if (keys[kc / 8] & (1 << (kc % 8))) down_.set(kc);
        XFlush(dpy_);
        if (lost_) {
            drop();
            return false;
        }
        callback_ = std::move(callback);
        tapped_ = true;
        return true;
    }

    void enable() override {}  // an XInput2 selection is never switched off by the server

    int fd() override { return tapped_ ? ConnectionNumber(dpy_) : -1; }

    void dispatch() override {
        if (!tapped_) return;
        while (!lost_ && XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode_) {
                if (XGetEventData(dpy_, &ev.xcookie)) {
                    auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
                    if (ev.xcookie.evtype == XI_RawKeyPress) key(raw->detail, true, raw->flags & XIKeyRepeat);
                    else if (ev.xcookie.evtype == XI_RawKeyRelease) key(raw->detail, false, false);
                    XFreeEventData(dpy_, &ev.xcookie);
                }
            } else if (hasXkb_ && ev.type == xkbEventBase_) {
                buildKeymap();  // layout or key names changed
            } else if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
                buildKeymap();
            }
        }
        // The server went away: no tap any more; a later register tries to connect again.
        if (lost_) drop();
    }

private:
    bool connect() {
        if (dpy_) return true;
        Display* dpy = XOpenDisplay(nullptr);
        if (!dpy) return false;
        int event, error, major = 2, minor = 2;
        if (!XQueryExtension(dpy, "XInputExtension", &xiOpcode_, &event, &error) ||
            XIQueryVersion(dpy, &major, &minor) != Success || major < 2) {
            XCloseDisplay(dpy);
            return false;
        }
        int opcode, xkbError, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
        hasXkb_ = XkbQueryExtension(dpy, &opcode, &xkbEventBase_, &xkbError, &xkbMajor, &xkbMinor);
        lost_ = false;
        XSetIOErrorExitHandler(dpy, onConnectionLost, this);
        dpy_ = dpy;
        return true;
    }

    static void onConnectionLost(Display*, void* self) { static_cast<X11Tap*>(self)->lost_ = true; }

    void drop() {
        // After an I/O error Xlib allows nothing but closing the connection.
        if (dpy_) XCloseDisplay(dpy_);
        dpy_ = nullptr;
        tapped_ = false;
        lost_ = false;
        down_.reset();
    }

    void buildKeymap() {
        macCode_.fill(kNoKey);
        modFlag_.fill(0);
        modifierKeys_.clear();
        int minKc = 0, maxKc = 0;
        XDisplayKeycodes(dpy_, &minKc, &maxKc);

        bool named = false;
        if (hasXkb_) {
            if (XkbDescPtr xkb = XkbGetMap(dpy_, 0, XkbUseCoreKbd)) {
                if (XkbGetNames(dpy_, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
                    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && kc < 256; ++kc) {
                        std::string_view name(xkb->names->keys[kc].name,
                                              strnlen(xkb->names->keys[kc].name, XkbKeyNameLength));
                        for (const Key& k : keys())
                            if (name == k.xkb) macCode_[kc] = k.code;
                    }
                    named = true;
                }
                XkbFreeKeyboard(xkb, 0, True);
            }
        }
        if (!named)
            for (const Key& k : keys()) macCode_[k.evdev] = k.code;

        int perCode = 0;
        int count = maxKc - minKc + 1;
        if (count <= 0) return;
        KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minKc), count, &perCode);
        if (!syms) return;
        for (int i = 0; i < count && perCode > 0; ++i) {
            int kc = minKc + i;
            if (kc >= 256) break;
            if (uint64_t flag = modifierFlag(syms[i * perCode])) {
                modFlag_[kc] = flag;
                modifierKeys_.push_back(kc);
            }
        }
        XFree(syms);
    }

    void key(int kc, bool press, bool repeatFlag) {
        if (kc < 0 || kc >= 256) return;
        const bool wasDown = down_[kc];
        if (press) down_.set(kc);
        else down_.reset(kc);
        // Modifier keys only change the flags, as flags-changed events are not key events.
        if (modFlag_[kc] || macCode_[kc] == kNoKey) return;

        KeyEvent event;
        event.keyCode = macCode_[kc];
        if (press) {
            event.type = kKeyDown;
            event.autorepeat = wasDown || repeatFlag;  // a press of a key that is down is a repeat
            for (int m : modifierKeys_)
                if (down_[m]) event.flags |= modFlag_[m];
        } else {
            event.type = kKeyUp;
        }
        callback_(event);
    }

    Display* dpy_ = nullptr;
    int xiOpcode_ = 0;
    bool hasXkb_ = false;
    int xkbEventBase_ = -1;
    bool tapped_ = false;
    bool lost_ = false;
    Callback callback_;
    std::array<uint16_t, 256> macCode_{};
    std::array<uint64_t, 256> modFlag_{};
    std::vector<int> modifierKeys_;
    std::bitset<256> down_;
};

}  // namespace

std::unique_ptr<KeyTap> makeX11Tap() { return std::make_unique<X11Tap>(); }

}  // namespace shortcuts::tap
