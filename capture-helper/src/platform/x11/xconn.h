// Small Xlib helpers shared by the x11 backend: one connection per user (thread), errors caught
// instead of ending the process, typed property reads.
#ifndef QUORVIX_X11_XCONN_H
#define QUORVIX_X11_XCONN_H

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvix::x11 {

// Installs the process-wide error handlers once (protocol errors are recorded per thread, a lost
// connection marks that connection dead instead of exiting the process).
void initXlib();

// Protocol errors seen on this thread since the last call (cleared by the call).
int takeXErrors();

class XConn {
public:
    static std::unique_ptr<XConn> open();
    ~XConn();
    XConn(const XConn&) = delete;
    XConn& operator=(const XConn&) = delete;

    Display* dpy() const { return dpy_; }
    Window root() const { return DefaultRootWindow(dpy_); }
    bool dead() const;
    Atom atom(const char* name);

    // Whole property as items of the given format (8, 16 or 32 bit; 32-bit items come as long).
    std::optional<std::vector<unsigned char>> property8(Window w, Atom prop, Atom type = AnyPropertyType);
    std::optional<std::vector<unsigned long>> property32(Window w, Atom prop, Atom type = AnyPropertyType);

private:
    explicit XConn(Display* d) : dpy_(d) {}
    Display* dpy_;
};

}  // namespace quorvix::x11

#endif
