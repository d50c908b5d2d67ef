// A plain X client for the black-box tests: maps a window, takes the keyboard focus (with
// "--grab" it grabs the whole keyboard, as full-screen games do), prints "ready" and then
// "press N" / "release N" (X keycodes) for every key event it receives.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    bool grab = argc > 1 && std::strcmp(argv[1], "--grab") == 0;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 1;
    Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(dpy, win, KeyPressMask | KeyReleaseMask | FocusChangeMask | ExposureMask);
    XMapRaised(dpy, win);
    XEvent ev;
    do XNextEvent(dpy, &ev);
    while (ev.type != Expose);
    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
    do XNextEvent(dpy, &ev);
    while (ev.type != FocusIn);
    if (grab && XGrabKeyboard(dpy, win, False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        XNextEvent(dpy, &ev);
        if (ev.type == KeyPress || ev.type == KeyRelease) {
            std::printf("%s %u\n", ev.type == KeyPress ? "press" : "release", ev.xkey.keycode);
            std::fflush(stdout);
        }
    }
}
