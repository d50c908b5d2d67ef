/* A tiny Wayland client for capture tests (the Wayland twin of an X11 test window):
 * one xdg_toplevel with a known title and app_id, painted in one colour with a 16x16 white
 * square in the top-left corner, wl_shm buffers only (works on pixman/headless compositors).
 *
 *   wl_testwin --title T --app-id ID --color RRGGBB [--size WxH] [--animate-ms N]
 *
 * --animate-ms N repaints every N ms, the corner square alternating white / 808080 (damage source).
 *
 * Uses the size the compositor configures (tiled) or --size (floating / no size given).
 * Prints "ready <pid>" once the first buffer is committed after the first configure.
 * stdin commands, one per line: "color RRGGBB" repaints, "quit"; end of input quits.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include "wl_client.h"

static struct wl_surface* surface;
static struct xdg_surface* xsurface;
static struct xdg_toplevel* toplevel;
static int width = 320, height = 240, configured, ready_printed;
static uint32_t color = 0x336699, marker = 0xffffff;
static int animate_ms = -1;

static long long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void buffer_release(void* data, struct wl_buffer* b) {
    (void)data;
    wl_buffer_destroy(b);
}
static const struct wl_buffer_listener buffer_listener = {buffer_release};

static void paint(void) {
    int stride = width * 4, size = stride * height;
    int fd = memfd_create("wl_testwin", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) < 0) {
        perror("memfd");
        exit(1);
    }
    uint32_t* px = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) px[y * width + x] = 0xff000000u | ((x < 16 && y < 16) ? marker : color);
    munmap(px, size);
    struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
    struct wl_buffer* buf = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    wl_buffer_add_listener(buf, &buffer_listener, NULL);
    wl_surface_attach(surface, buf, 0, 0);
    wl_surface_damage_buffer(surface, 0, 0, width, height);
    wl_surface_commit(surface);
}

static void xs_configure(void* d, struct xdg_surface* s, uint32_t serial) {
    (void)d;
    xdg_surface_ack_configure(s, serial);
    if (pending_w > 0 && pending_h > 0) {
        width = pending_w;
        height = pending_h;
    }
    configured = 1;
    paint();
    if (!ready_printed) {
        ready_printed = 1;
        printf("ready %d\n", (int)getpid());
        fflush(stdout);
    }
}
static const struct xdg_surface_listener xs_listener = {xs_configure};

int main(int argc, char** argv) {
    const char* title = "wl_testwin";
    const char* app_id = "wl_testwin";
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--title") && i + 1 < argc) title = argv[++i];
        else if (!strcmp(argv[i], "--app-id") && i + 1 < argc) app_id = argv[++i];
        else if (!strcmp(argv[i], "--color") && i + 1 < argc) color = strtoul(argv[++i], NULL, 16);
        else if (!strcmp(argv[i], "--size") && i + 1 < argc) sscanf(argv[++i], "%dx%d", &width, &height);
        else if (!strcmp(argv[i], "--animate-ms") && i + 1 < argc) animate_ms = atoi(argv[++i]);
    }
    struct wl_display* dpy = wl_display_connect(NULL);
    if (!dpy) {
        fprintf(stderr, "wl_testwin: cannot connect to the Wayland display\n");
        return 1;
    }
    struct wl_registry* reg = wl_display_get_registry(dpy);
    wl_registry_add_listener(reg, &reg_listener, NULL);
    wl_display_roundtrip(dpy);
    if (!compositor || !shm || !wm_base) {
        fprintf(stderr, "wl_testwin: compositor lacks wl_compositor/wl_shm/xdg_wm_base\n");
        return 1;
    }
    xdg_wm_base_add_listener(wm_base, &wm_listener, NULL);
    surface = wl_compositor_create_surface(compositor);
    xsurface = xdg_wm_base_get_xdg_surface(wm_base, surface);
    xdg_surface_add_listener(xsurface, &xs_listener, NULL);
    toplevel = xdg_surface_get_toplevel(xsurface);
    xdg_toplevel_add_listener(toplevel, &tl_listener, NULL);
    xdg_toplevel_set_title(toplevel, title);
    xdg_toplevel_set_app_id(toplevel, app_id);
    wl_surface_commit(surface);

    char line[256];
    size_t fill = 0;
    long long next_paint = 0;
    while (running) {
        while (wl_display_prepare_read(dpy) != 0) wl_display_dispatch_pending(dpy);
        wl_display_flush(dpy);
        struct pollfd fds[2] = {{wl_display_get_fd(dpy), POLLIN, 0}, {0, POLLIN, 0}};
        /* On a fixed schedule: events in between (buffer releases) must not push the next repaint back. */
        int timeout = -1;
        if (configured && animate_ms >= 0) {
            if (!next_paint) next_paint = now_ms() + animate_ms;
            long long left = next_paint - now_ms();
            timeout = left > 0 ? (int)left : 0;
        }
        int pr = poll(fds, 2, timeout);
        if (pr < 0) {
            wl_display_cancel_read(dpy);
            if (errno == EINTR) continue;
            break;
        }
        if (pr == 0) {
            wl_display_cancel_read(dpy);
            next_paint += animate_ms;
            if (next_paint < now_ms()) next_paint = now_ms() + animate_ms; /* after a stall: no burst */
            marker = marker == 0xffffff ? 0x808080 : 0xffffff;
            paint();
            continue;
        }
        if (fds[0].revents & POLLIN) {
            if (wl_display_read_events(dpy) < 0) break;
        } else {
            wl_display_cancel_read(dpy);
        }
        if (fds[0].revents & (POLLERR | POLLHUP)) break;
        wl_display_dispatch_pending(dpy);
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            ssize_t n = read(0, line + fill, sizeof line - 1 - fill);
            if (n <= 0) break;
            fill += (size_t)n;
            line[fill] = 0;
            char* nl;
            while ((nl = strchr(line, '\n'))) {
                *nl = 0;
                if (!strncmp(line, "color ", 6)) {
                    color = strtoul(line + 6, NULL, 16);
                    if (configured) paint();
                } else if (!strcmp(line, "quit")) {
                    running = 0;
                }
                size_t used = (size_t)(nl + 1 - line);
                memmove(line, nl + 1, fill - used + 1);
                fill -= used;
            }
        }
    }
    wl_display_disconnect(dpy);
    return 0;
}
