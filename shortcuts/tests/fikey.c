/* Presses Linux key codes in the order given and releases them in reverse, through KWin's
 * fake-input protocol (KWin must run with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1).
 * Usage: shortcuts_fikey 29 42 37   (Ctrl, Shift, K) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

static struct org_kde_kwin_fake_input *fake_input;

static void on_global(void *data, struct wl_registry *registry, uint32_t name, const char *iface,
                      uint32_t version) {
  (void)data;
  if (!strcmp(iface, org_kde_kwin_fake_input_interface.name))
    fake_input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, version < 4 ? version : 4);
}
static void on_global_remove(void *data, struct wl_registry *registry, uint32_t name) {
  (void)data; (void)registry; (void)name;
}
static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static int key(struct wl_display *display, int code, int pressed) {
  org_kde_kwin_fake_input_keyboard_key(fake_input, (uint32_t)code, (uint32_t)pressed);
  usleep(50000); /* the compositor sees each key as a separate step */
  return wl_display_roundtrip(display) < 0;
}

int main(int argc, char **argv) {
  struct wl_display *display = wl_display_connect(NULL);
  if (!display) { perror("wl_display_connect"); return 1; }
  struct wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (!fake_input) { fprintf(stderr, "org_kde_kwin_fake_input not offered\n"); return 2; }
  org_kde_kwin_fake_input_authenticate(fake_input, "quorvix tests", "key injection");
  int failed = wl_display_roundtrip(display) < 0;
  for (int i = 1; i < argc && !failed; i++) failed = key(display, atoi(argv[i]), 1);
  for (int i = argc - 1; i >= 1 && !failed; i--) failed = key(display, atoi(argv[i]), 0);
  wl_display_disconnect(display);
  return failed ? 3 : 0;
}
