/* What the test desktop's Wayland clients (wl_testwin, wl_painter) share: the globals they bind,
 * the window manager's ping, and a toplevel's configured size and close. Each client is one
 * file, so the definitions live here as statics. */
#pragma once
#include <stdint.h>
#include <string.h>
#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

static struct wl_compositor* compositor;
static struct wl_shm* shm;
static struct xdg_wm_base* wm_base;
static int pending_w, pending_h, running = 1;

static void wm_ping(void* d, struct xdg_wm_base* b, uint32_t serial) {
    (void)d;
    xdg_wm_base_pong(b, serial);
}
static const struct xdg_wm_base_listener wm_listener = {wm_ping};

static void tl_configure(void* d, struct xdg_toplevel* t, int32_t w, int32_t h, struct wl_array* states) {
    (void)d, (void)t, (void)states;
    pending_w = w;
    pending_h = h;
}
static void tl_close(void* d, struct xdg_toplevel* t) {
    (void)d, (void)t;
    running = 0;
}
static const struct xdg_toplevel_listener tl_listener = {.configure = tl_configure, .close = tl_close};

static void reg_global(void* d, struct wl_registry* r, uint32_t name, const char* iface, uint32_t ver) {
    (void)d, (void)ver;
    if (!strcmp(iface, wl_compositor_interface.name))
        compositor = wl_registry_bind(r, name, &wl_compositor_interface, 4);
    else if (!strcmp(iface, wl_shm_interface.name)) shm = wl_registry_bind(r, name, &wl_shm_interface, 1);
    else if (!strcmp(iface, xdg_wm_base_interface.name)) wm_base = wl_registry_bind(r, name, &xdg_wm_base_interface, 1);
}
static void reg_remove(void* d, struct wl_registry* r, uint32_t name) { (void)d, (void)r, (void)name; }
static const struct wl_registry_listener reg_listener = {reg_global, reg_remove};
