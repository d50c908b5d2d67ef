/*
 * Takes a one-shot snapshot of the compositor's monitors over a connection of its own, opened and
 * closed within a single call. The first roundtrip announces the globals, and `global` binds each
 * wl_output into an `Entry`; later roundtrips deliver the events that fill it in. Pixel size comes
 * from wl_output, logical position and size from xdg-output. The listeners write through raw
 * `Entry` pointers, and everything runs on the calling thread, so there is no locking.
 */
#include "outputs.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace quorvix::wayland {
namespace {

// Held by unique_ptr because its address is the listeners' user data: it must not move when the
// vector grows.
struct Entry {
    wl_output* output = nullptr;
    zxdg_output_v1* xdg = nullptr;
    Monitor info;
    bool haveLogical = false;
};

struct Registry {
    std::vector<std::unique_ptr<Entry>> entries;
    zxdg_output_manager_v1* manager = nullptr;
};

// The position given here is ignored, so without xdg-output x and y stay 0. Handlers with nothing
// to do still need a function, as libwayland aborts on an event whose listener slot is null.
void outGeometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*, int32_t) {}
void outMode(void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) {
    auto* e = static_cast<Entry*>(data);
    if (flags & WL_OUTPUT_MODE_CURRENT) {
        e->info.pixelWidth = w;
        e->info.pixelHeight = h;
    }
}
void outDone(void*, wl_output*) {}
void outScale(void*, wl_output*, int32_t) {}
void outName(void* data, wl_output*, const char* name) {
    auto* e = static_cast<Entry*>(data);
    // A fallback: `xdgName` overwrites without this check, so its name wins whichever event comes
    // first.
    if (e->info.name.empty() && name) e->info.name = name;
}
void outDescription(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener = {outGeometry, outMode, outDone, outScale, outName, outDescription};

void xdgPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
    auto* e = static_cast<Entry*>(data);
    e->info.x = x;
    e->info.y = y;
}
void xdgSize(void* data, zxdg_output_v1*, int32_t w, int32_t h) {
    auto* e = static_cast<Entry*>(data);
    e->info.width = w;
    e->info.height = h;
    e->haveLogical = true;
}
void xdgDone(void*, zxdg_output_v1*) {}
void xdgName(void* data, zxdg_output_v1*, const char* name) {
    if (name) static_cast<Entry*>(data)->info.name = name;
}
void xdgDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgListener = {xdgPosition, xdgSize, xdgDone, xdgName, xdgDescription};

void global(void* data, wl_registry* registry, uint32_t name, const char* iface, uint32_t version) {
    auto* r = static_cast<Registry*>(data);
    if (!std::strcmp(iface, wl_output_interface.name)) {
        auto e = std::make_unique<Entry>();
        // Capped at 4, the version that added name and description, the last events
        // `kOutputListener` handles.
        e->output = static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min<uint32_t>(version, 4)));
        wl_output_add_listener(e->output, &kOutputListener, e.get());
        r->entries.push_back(std::move(e));
    } else if (!std::strcmp(iface, zxdg_output_manager_v1_interface.name)) {
        r->manager = static_cast<zxdg_output_manager_v1*>(
            wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min<uint32_t>(version, 3)));
    }
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {global, globalRemove};

}  // namespace

std::optional<std::vector<Monitor>> listOutputs(std::string& error) {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        error = "cannot reach the Wayland display";
        return std::nullopt;
    }
    Registry r;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, &r);
    bool ok = wl_display_roundtrip(display) >= 0;
    // Done after the roundtrip, not in `global`, because the manager may be announced after some
    // outputs.
    if (ok && r.manager) {
        for (auto& e : r.entries) {
            e->xdg = zxdg_output_manager_v1_get_xdg_output(r.manager, e->output);
            zxdg_output_v1_add_listener(e->xdg, &kXdgListener, e.get());
        }
    }
    ok = ok && wl_display_roundtrip(display) >= 0 && wl_display_roundtrip(display) >= 0;
    std::vector<Monitor> out;
    for (auto& e : r.entries) {
        Monitor o = e->info;
        // Without xdg-output the logical size is the mode's (scale 1).
        if (!e->haveLogical) {
            o.width = o.pixelWidth;
            o.height = o.pixelHeight;
        }
        // An output that reported no usable size is dropped.
        if (o.width > 0 && o.height > 0) out.push_back(std::move(o));
        if (e->xdg) zxdg_output_v1_destroy(e->xdg);
        // The release request exists since version 3; on older outputs just the client's proxy is
        // destroyed.
        if (wl_output_get_version(e->output) >= 3) wl_output_release(e->output);
        else wl_output_destroy(e->output);
    }
    if (r.manager) zxdg_output_manager_v1_destroy(r.manager);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    // Checked after the cleanup, so a lost connection frees the same objects as a success.
    if (!ok) {
        error = "lost the connection to the Wayland display";
        return std::nullopt;
    }
    return out;
}

}  // namespace quorvix::wayland
