/* Moves KWin's pointer to a point of the desktop and clicks the left button there, through KWin's
 * fake-input protocol (KWin must run with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1). The dialog driver
 * needs it on KDE: the share dialog's window cards offer no accessibility action.
 * Usage: kwin_click X Y */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

#define BTN_LEFT 0x110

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

int main(int argc, char **argv) {
  if (argc != 3) { fprintf(stderr, "usage: kwin_click X Y\n"); return 4; }
  struct wl_display *display = wl_display_connect(NULL);
  if (!display) { perror("wl_display_connect"); return 1; }
  struct wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (!fake_input) { fprintf(stderr, "org_kde_kwin_fake_input not offered\n"); return 2; }
  org_kde_kwin_fake_input_authenticate(fake_input, "quorvix tests", "share dialog driver");
  org_kde_kwin_fake_input_pointer_motion_absolute(fake_input, wl_fixed_from_double(atof(argv[1])),
                                                  wl_fixed_from_double(atof(argv[2])));
  int failed = wl_display_roundtrip(display) < 0;
  usleep(100000); /* hover first: Qt takes the press as a click only on a widget under the pointer */
  for (int pressed = 1; pressed >= 0 && !failed; pressed--) {
    org_kde_kwin_fake_input_button(fake_input, BTN_LEFT, (uint32_t)pressed);
    failed = wl_display_roundtrip(display) < 0;
    usleep(50000);
  }
  wl_display_disconnect(display);
  return failed ? 3 : 0;
}
