/* Input into a headless KWin through its fake-input protocol (KWin must run with
 * KWIN_WAYLAND_NO_PERMISSION_CHECKS=1), for the tests that act as the user there:
 *   kwin_fake_input key 29 42 37   presses Linux key codes in order, releases them in reverse
 *                                  (Ctrl, Shift, K): the shortcut tests
 *   kwin_fake_input click X Y      moves the pointer to a desktop point and clicks the left
 *                                  button: the share dialog's window cards offer no
 *                                  accessibility action */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

#define BTN_LEFT 0x110

static struct org_kde_kwin_fake_input* fake_input;

static void on_global(void* data, struct wl_registry* registry, uint32_t name, const char* iface, uint32_t version) {
    (void)data;
    if (!strcmp(iface, org_kde_kwin_fake_input_interface.name))
        fake_input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, version < 4 ? version : 4);
}
static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}
static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static int key(struct wl_display* display, int code, int pressed) {
    org_kde_kwin_fake_input_keyboard_key(fake_input, (uint32_t)code, (uint32_t)pressed);
    usleep(50000); /* the compositor sees each key as a separate step */
    return wl_display_roundtrip(display) < 0;
}

static int keys(struct wl_display* display, int count, char** codes) {
    int failed = 0;
    for (int i = 0; i < count && !failed; i++) failed = key(display, atoi(codes[i]), 1);
    for (int i = count - 1; i >= 0 && !failed; i--) failed = key(display, atoi(codes[i]), 0);
    return failed;
}

static int click(struct wl_display* display, double x, double y) {
    org_kde_kwin_fake_input_pointer_motion_absolute(fake_input, wl_fixed_from_double(x), wl_fixed_from_double(y));
    int failed = wl_display_roundtrip(display) < 0;
    usleep(100000); /* hover first: Qt takes the press as a click only on a widget under the pointer */
    for (int pressed = 1; pressed >= 0 && !failed; pressed--) {
        org_kde_kwin_fake_input_button(fake_input, BTN_LEFT, (uint32_t)pressed);
        failed = wl_display_roundtrip(display) < 0;
        usleep(50000);
    }
    return failed;
}

int main(int argc, char** argv) {
    int is_key = argc >= 3 && !strcmp(argv[1], "key");
    int is_click = argc == 4 && !strcmp(argv[1], "click");
    if (!is_key && !is_click) {
        fprintf(stderr, "usage: kwin_fake_input key CODE...\n       kwin_fake_input click X Y\n");
        return 4;
    }
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        perror("wl_display_connect");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    wl_display_roundtrip(display);
    if (!fake_input) {
        fprintf(stderr, "org_kde_kwin_fake_input not offered\n");
        return 2;
    }
    org_kde_kwin_fake_input_authenticate(fake_input, "quorvix tests", is_key ? "key injection" : "share dialog driver");
    int failed = wl_display_roundtrip(display) < 0;
    if (!failed) failed = is_key ? keys(display, argc - 2, argv + 2) : click(display, atof(argv[2]), atof(argv[3]));
    wl_display_disconnect(display);
    return failed ? 3 : 0;
}
