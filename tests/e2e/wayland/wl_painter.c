/* The latency benchmark's painter on a Wayland desktop (scripts/bench/latency.py --wayland): one
 * xdg_toplevel, tiled over the whole output, repainted FPS times a second so that the whole screen
 * changes every frame, with the frame number drawn as a row of black and white blocks (the same
 * code as the X11 painter). For every frame it logs "number seconds" on CLOCK_MONOTONIC: the
 * instant its commit was handed to the compositor (just before the flush). sway composes it into the output at its next
 * output frame, so that wait is part of every measured latency. No later instant is reliable
 * here: sway 1.7's headless outputs never report a frame "presented" (wp_presentation), and its
 * frame callbacks came back up to 35 ms after a screen cast had already delivered the frame.
 *
 *   wl_painter LOGFILE [--fps 30] [--seconds 600]
 *
 * Prints "ready <pid>" once the first frame is committed; at the end "painted N skipped S"
 * (S: no free buffer at a frame's time) on stderr.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include "wl_client.h"

#define BITS 16
#define BLOCK 64
#define CODE_X 64
#define CODE_Y 64
#define NBUF 4

static struct wl_surface* surface;
static int width, height, configured;
static FILE* log_file;
static long painted, skipped;

struct buf {
    struct wl_buffer* wl;
    uint32_t* px;
    int busy, w, h;
};
static struct buf bufs[NBUF];

static double mono(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void buffer_release(void* data, struct wl_buffer* b) {
    (void)b;
    ((struct buf*)data)->busy = 0;
}
static const struct wl_buffer_listener buffer_listener = {buffer_release};

static struct buf* free_buffer(void) {
    for (int i = 0; i < NBUF; ++i) {
        struct buf* b = &bufs[i];
        if (b->busy) continue;
        if (b->wl && (b->w != width || b->h != height)) {
            wl_buffer_destroy(b->wl);
            munmap(b->px, (size_t)b->w * b->h * 4);
            b->wl = NULL;
        }
        if (!b->wl) {
            int stride = width * 4, size = stride * height;
            int fd = memfd_create("wl_painter", MFD_CLOEXEC);
            if (fd < 0 || ftruncate(fd, size) < 0) {
                perror("memfd");
                exit(1);
            }
            b->px = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
            b->wl = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
            wl_shm_pool_destroy(pool);
            close(fd);
            wl_buffer_add_listener(b->wl, &buffer_listener, b);
            b->w = width;
            b->h = height;
        }
        return b;
    }
    return NULL;
}

static void fill(uint32_t* px, int x, int y, int w, int h, uint32_t c) {
    if (x < 0) w += x, x = 0;
    if (y < 0) h += y, y = 0;
    if (x + w > width) w = width - x;
    if (y + h > height) h = height - y;
    for (int r = y; r < y + h; ++r)
        for (int i = x; i < x + w; ++i) px[(size_t)r * width + i] = c;
}

static int paint(long n) {
    struct buf* b = free_buffer();
    if (!b) {
        ++skipped;
        return 0;
    }
    uint32_t* px = b->px;
    /* A background that changes everywhere, bars that move, and the number. */
    uint32_t shade = (uint32_t)((n * 3) % 96);
    fill(px, 0, 0, width, height, (shade << 16) | (shade << 8) | (96 - shade));
    for (int i = 0; i < 8; ++i) fill(px, (int)((i * 240 + n * 8) % width), 200, 60, height - 200, 0xC08040);
    fill(px, CODE_X - 16, CODE_Y - 16, BITS * BLOCK + 32, BLOCK + 32, 0x808080);
    uint32_t v = (uint32_t)n & 0xFFF;
    uint32_t word = v | (((v ^ (v >> 4) ^ (v >> 8) ^ 0x5) & 0xF) << 12);
    for (int i = 0; i < BITS; ++i)
        fill(px, CODE_X + i * BLOCK, CODE_Y, BLOCK, BLOCK, ((word >> i) & 1) ? 0xFFFFFF : 0x000000);
    b->busy = 1;
    wl_surface_attach(surface, b->wl, 0, 0);
    wl_surface_damage_buffer(surface, 0, 0, width, height);
    wl_surface_commit(surface);
    ++painted;
    return 1;
}

static void xs_configure(void* d, struct xdg_surface* s, uint32_t serial) {
    (void)d;
    xdg_surface_ack_configure(s, serial);
    if (pending_w > 0 && pending_h > 0) width = pending_w, height = pending_h;
    if (width <= 0 || height <= 0) width = 1920, height = 1080;
    configured = 1;
}
static const struct xdg_surface_listener xs_listener = {xs_configure};

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: wl_painter LOGFILE [--fps N] [--seconds S]\n");
        return 2;
    }
    double fps = 30, seconds = 600;
    for (int i = 2; i < argc; ++i) {
        if (!strcmp(argv[i], "--fps") && i + 1 < argc) fps = atof(argv[++i]);
        else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = atof(argv[++i]);
    }
    log_file = fopen(argv[1], "w");
    if (!log_file) {
        perror(argv[1]);
        return 1;
    }
    setvbuf(log_file, NULL, _IOLBF, 0);
    struct wl_display* dpy = wl_display_connect(NULL);
    if (!dpy) {
        fprintf(stderr, "wl_painter: cannot connect to the Wayland display\n");
        return 1;
    }
    struct wl_registry* reg = wl_display_get_registry(dpy);
    wl_registry_add_listener(reg, &reg_listener, NULL);
    wl_display_roundtrip(dpy);
    if (!compositor || !shm || !wm_base) {
        fprintf(stderr, "wl_painter: compositor lacks wl_compositor/wl_shm/xdg_wm_base\n");
        return 1;
    }
    xdg_wm_base_add_listener(wm_base, &wm_listener, NULL);
    surface = wl_compositor_create_surface(compositor);
    struct xdg_surface* xs = xdg_wm_base_get_xdg_surface(wm_base, surface);
    xdg_surface_add_listener(xs, &xs_listener, NULL);
    struct xdg_toplevel* tl = xdg_surface_get_toplevel(xs);
    xdg_toplevel_add_listener(tl, &tl_listener, NULL);
    xdg_toplevel_set_title(tl, "Latency painter");
    xdg_toplevel_set_app_id(tl, "qv-painter");
    wl_surface_commit(surface);
    while (!configured && wl_display_dispatch(dpy) >= 0) {}

    const double period = 1.0 / fps, start = mono();
    long n = 0;
    while (running && mono() - start < seconds) {
        ++n;
        if (paint(n)) {
            double sent = mono(); /* taken first: a preemption before it cannot make a frame early */
            wl_display_flush(dpy);
            fprintf(log_file, "%ld %.6f\n", n, sent);
        }
        if (n == 1) {
            printf("ready %d\n", (int)getpid());
            fflush(stdout);
        }
        /* On a fixed schedule: the events in between (releases, feedback) do not move it. */
        double next = start + n * period;
        for (;;) {
            double left = next - mono();
            if (left <= 0) break;
            while (wl_display_prepare_read(dpy) != 0) wl_display_dispatch_pending(dpy);
            wl_display_flush(dpy);
            struct pollfd pfd = {wl_display_get_fd(dpy), POLLIN, 0};
            int pr = poll(&pfd, 1, (int)(left * 1000) + 1);
            if (pr <= 0) {
                wl_display_cancel_read(dpy);
                if (pr < 0 && errno != EINTR) running = 0;
                continue;
            }
            if (wl_display_read_events(dpy) < 0 || (pfd.revents & (POLLERR | POLLHUP))) {
                running = 0;
                break;
            }
            wl_display_dispatch_pending(dpy);
        }
        if (n > 1 && mono() > next + period * 2) n = (long)((mono() - start) / period); /* after a stall: no burst */
    }
    wl_display_roundtrip(dpy);
    fprintf(stderr, "painted %ld skipped %ld\n", painted, skipped);
    fclose(log_file);
    wl_display_disconnect(dpy);
    return 0;
}
