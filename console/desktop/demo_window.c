/* An animated window for the console's virtual desktop and its browser test.
 *
 *   quorvix-demo-window [--title T] [--color RRGGBB] [--size WxH] [--pos X,Y]
 *
 * Paints the colour with a white 32x32 marker that sweeps left to right and back (about four
 * seconds a round trip), redrawn 30 times a second, so a viewer can tell a live picture from a
 * frozen one. Prints "ready <window id>" once the window is shown; ends when its X server goes.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { MARKER = 32 };

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    const char* title = "Quorvix demo (animated)";
    unsigned long color = 0x2a9d8f;
    unsigned width = 480, height = 270;
    int x = 40, y = 40;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--title") && i + 1 < argc) title = argv[++i];
        else if (!strcmp(argv[i], "--color") && i + 1 < argc) color = strtoul(argv[++i], NULL, 16);
        else if (!strcmp(argv[i], "--size") && i + 1 < argc) sscanf(argv[++i], "%ux%u", &width, &height);
        else if (!strcmp(argv[i], "--pos") && i + 1 < argc) sscanf(argv[++i], "%d,%d", &x, &y);
    }
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "quorvix-demo-window: cannot open display\n");
        return 1;
    }
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, width, height, 0, 0, color);
    XSelectInput(d, w, ExposureMask | StructureNotifyMask);
    XSizeHints* size = XAllocSizeHints();
    size->flags = USPosition | USSize;
    size->x = x;
    size->y = y;
    size->width = (int)width;
    size->height = (int)height;
    XClassHint* cls = XAllocClassHint();
    cls->res_name = (char*)"quorvix-demo-window";
    cls->res_class = (char*)"QuorvixDemo";
    /* WM_NAME, WM_NORMAL_HINTS and WM_CLASS in one go; the pid lets the catalogue tell apps apart. */
    Xutf8SetWMProperties(d, w, title, title, argv, argc, size, NULL, cls);
    long pid = getpid();
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace, (unsigned char*)&pid,
                    1);
    GC gc = XCreateGC(d, w, 0, NULL);
    XMapWindow(d, w);
    XFlush(d);

    int announced = 0, lastX = -1;
    const double start = now();
    for (;;) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == ConfigureNotify) {
                width = (unsigned)ev.xconfigure.width;
                height = (unsigned)ev.xconfigure.height;
            } else if (ev.type == Expose && ev.xexpose.count == 0) {
                lastX = -1; /* repaint everything */
                if (!announced) {
                    printf("ready %lu\n", (unsigned long)w);
                    fflush(stdout);
                    announced = 1;
                }
            }
        }
        int span = (int)width > MARKER ? (int)width - MARKER : 1;
        double phase = (now() - start) / 4.0;
        phase -= (double)(long)phase;
        int mx = (int)((phase < 0.5 ? phase * 2 : (1 - phase) * 2) * span);
        int my = (int)height / 2 - MARKER / 2;
        if (lastX < 0) {
            XSetForeground(d, gc, color);
            XFillRectangle(d, w, gc, 0, 0, width, height);
        } else {
            XSetForeground(d, gc, color);
            XFillRectangle(d, w, gc, lastX, my, MARKER, MARKER);
        }
        XSetForeground(d, gc, 0xffffff);
        XFillRectangle(d, w, gc, mx, my, MARKER, MARKER);
        lastX = mx;
        XFlush(d);
        struct pollfd fd = {ConnectionNumber(d), POLLIN, 0};
        if (poll(&fd, 1, 33) < 0) break;
        if ((fd.revents & (POLLHUP | POLLERR)) != 0) break;
    }
    return 0;
}
