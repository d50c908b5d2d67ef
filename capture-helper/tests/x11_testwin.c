/* A tiny X client for the capture tests: one window with a known title, class, pid and picture.
 *
 *   x11_testwin --title T --color RRGGBB [--size WxH] [--pos X,Y] [--class NAME] [--no-pid]
 *               [--type dock] [--pid N]
 *
 * The picture is the colour, with a 16x16 white square in the top-left corner (to check that
 * images are not flipped or shifted). Prints "ready <window id>" once the window is shown.
 * Commands on stdin, one per line: "color RRGGBB" repaints, "steps RRGGBB MS" repaints the top
 * quarter, waits MS milliseconds, then repaints the rest (a repaint drawn in several requests, as
 * a terminal or toolkit draws), "resize WxH", "move X,Y", "unmap",
 * "map", "quit"; "redirected" first answers "redirected yes" or "redirected no": whether any client
 * keeps the window's contents off screen; "composited" answers "composited yes" or "composited no":
 * whether a compositing manager runs on the screen; "pixel X,Y" answers "pixel RRGGBB": what the
 * screen shows there (read from the root window); "framed" answers "framed yes X,Y" or "framed no X,Y":
 * whether a window manager has put the window in a frame, and where the window is on the root;
 * "redirected" asks about the frame where there is one. End of input quits.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static unsigned long color = 0x336699;
static int failed = 0;

static int noteError(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    failed = 1;
    return 0;
}

/* The child of the root that holds the window: a window manager's frame, or the window itself. */
static Window topLevel(Display* d, Window w) {
    for (;;) {
        Window root = 0, parent = 0, *kids = NULL;
        unsigned n = 0;
        if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return w;
        if (kids) XFree(kids);
        if (!parent || parent == root) return w;
        w = parent;
    }
}

static void paint(Display* d, Window w, GC gc, unsigned width, unsigned height) {
    XSetForeground(d, gc, color);
    XFillRectangle(d, w, gc, 0, 0, width, height);
    XSetForeground(d, gc, 0xffffff);
    XFillRectangle(d, w, gc, 0, 0, 16, 16);
    XFlush(d);
}

int main(int argc, char** argv) {
    const char* title = NULL;
    const char* klass = "QuorvixTestWin";
    const char* type = NULL;
    unsigned width = 200, height = 150;
    int x = 10, y = 10, pid = 1;
    long pidValue = 0;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--title") && i + 1 < argc) title = argv[++i];
        else if (!strcmp(argv[i], "--color") && i + 1 < argc) color = strtoul(argv[++i], NULL, 16);
        else if (!strcmp(argv[i], "--size") && i + 1 < argc) sscanf(argv[++i], "%ux%u", &width, &height);
        else if (!strcmp(argv[i], "--pos") && i + 1 < argc) sscanf(argv[++i], "%d,%d", &x, &y);
        else if (!strcmp(argv[i], "--class") && i + 1 < argc) klass = argv[++i];
        else if (!strcmp(argv[i], "--type") && i + 1 < argc) type = argv[++i];
        else if (!strcmp(argv[i], "--no-pid")) pid = 0;
        else if (!strcmp(argv[i], "--pid") && i + 1 < argc) pidValue = strtol(argv[++i], NULL, 10);
    }
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "x11_testwin: cannot open display\n");
        return 1;
    }
    int s = DefaultScreen(d);
    XSetWindowAttributes attrs;
    attrs.background_pixmap = None;
    attrs.event_mask = ExposureMask | StructureNotifyMask;
    Window w = XCreateWindow(d, RootWindow(d, s), x, y, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixmap | CWEventMask, &attrs);
    if (title) {
        XStoreName(d, w, title);
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                        PropModeReplace, (const unsigned char*)title, (int)strlen(title));
    }
    XClassHint hint = {(char*)"quorvix-testwin", (char*)klass};
    XSetClassHint(d, w, &hint);
    if (pid) {
        long p = pidValue ? pidValue : getpid();
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        (unsigned char*)&p, 1);
    }
    if (type) {
        char name[64];
        snprintf(name, sizeof name, "_NET_WM_WINDOW_TYPE_%s", type);
        for (char* c = name + 20; *c; ++c) *c = (char)(*c >= 'a' && *c <= 'z' ? *c - 32 : *c);
        Atom t = XInternAtom(d, name, False);
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                        (unsigned char*)&t, 1);
    }
    XSizeHints sh;
    memset(&sh, 0, sizeof sh);
    sh.flags = USPosition | USSize;
    sh.x = x;
    sh.y = y;
    sh.width = (int)width;
    sh.height = (int)height;
    XSetWMNormalHints(d, w, &sh);
    GC gc = XCreateGC(d, w, 0, NULL);
    XMapWindow(d, w);
    XFlush(d);

    int announced = 0;
    char line[256];
    size_t have = 0;
    for (;;) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == ConfigureNotify) {
                width = (unsigned)ev.xconfigure.width;
                height = (unsigned)ev.xconfigure.height;
            } else if (ev.type == Expose && ev.xexpose.count == 0) {
                paint(d, w, gc, width, height);
                if (!announced) {
                    XSync(d, False);
                    printf("ready %lu\n", (unsigned long)w);
                    fflush(stdout);
                    announced = 1;
                }
            }
        }
        struct pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(fds, 2, 1000) < 0) break;
        if (fds[1].revents) {
            ssize_t n = read(0, line + have, sizeof line - 1 - have);
            if (n <= 0) break;
            have += (size_t)n;
            line[have] = 0;
            char* nl;
            while ((nl = strchr(line, '\n'))) {
                *nl = 0;
                if (!strncmp(line, "color ", 6)) {
                    color = strtoul(line + 6, NULL, 16);
                    paint(d, w, gc, width, height);
                } else if (!strncmp(line, "steps ", 6)) {
                    char* end = NULL;
                    color = strtoul(line + 6, &end, 16);
                    long ms = strtol(end, NULL, 10);
                    XSetForeground(d, gc, color);
                    XFillRectangle(d, w, gc, 0, 0, width, height / 4);
                    XSync(d, False);
                    usleep((useconds_t)(ms > 0 ? ms : 0) * 1000);
                    paint(d, w, gc, width, height);
                } else if (!strncmp(line, "resize ", 7)) {
                    unsigned rw = 0, rh = 0;
                    if (sscanf(line + 7, "%ux%u", &rw, &rh) == 2 && rw && rh) XResizeWindow(d, w, rw, rh);
                } else if (!strncmp(line, "move ", 5)) {
                    int mx = 0, my = 0;
                    if (sscanf(line + 5, "%d,%d", &mx, &my) == 2) XMoveWindow(d, w, mx, my);
                } else if (!strcmp(line, "composited")) {
                    char name[32];
                    snprintf(name, sizeof name, "_NET_WM_CM_S%d", s);
                    Window owner = XGetSelectionOwner(d, XInternAtom(d, name, False));
                    printf("composited %s\n", owner ? "yes" : "no");
                } else if (!strcmp(line, "framed")) {
                    int rx = 0, ry = 0;
                    Window child = 0;
                    XTranslateCoordinates(d, w, RootWindow(d, s), 0, 0, &rx, &ry, &child);
                    printf("framed %s %d,%d\n", topLevel(d, w) != w ? "yes" : "no", rx, ry);
                } else if (!strncmp(line, "pixel ", 6)) {
                    int px = 0, py = 0;
                    unsigned long value = 0;
                    if (sscanf(line + 6, "%d,%d", &px, &py) == 2) {
                        XImage* img = XGetImage(d, RootWindow(d, s), px, py, 1, 1, AllPlanes, ZPixmap);
                        if (img) {
                            value = XGetPixel(img, 0, 0) & 0xffffff;
                            XDestroyImage(img);
                        }
                    }
                    printf("pixel %06lx\n", value);
                } else if (!strcmp(line, "redirected")) {
                    /* Only a redirected window has an off-screen pixmap to name. */
                    XSync(d, False);
                    failed = 0;
                    XErrorHandler old = XSetErrorHandler(noteError);
                    Pixmap pm = XCompositeNameWindowPixmap(d, topLevel(d, w));
                    XSync(d, False);
                    XSetErrorHandler(old);
                    if (!failed) XFreePixmap(d, pm);
                    printf("redirected %s\n", failed ? "no" : "yes");
                } else if (!strcmp(line, "unmap")) {
                    XUnmapWindow(d, w);
                } else if (!strcmp(line, "map")) {
                    XMapWindow(d, w);
                } else if (!strcmp(line, "quit")) {
                    return 0;
                }
                XSync(d, False);
                printf("ok\n");
                fflush(stdout);
                have -= (size_t)(nl + 1 - line);
                memmove(line, nl + 1, have + 1);
            }
        }
    }
    return 0;
}
