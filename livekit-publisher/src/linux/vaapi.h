// The libva calls of the VAAPI encoder and probe, as one table: libva's own, looked up at run time
// (a machine without libva or a GPU runs the software encoder and needs nothing more), or a
// stand-in driver in the tests (there is no GPU on the machines that run them).
#pragma once

#include <va/va.h>
#include <va/va_drm.h>

#include <memory>
#include <string>

#include "video_encoder.h"

namespace lkpub {

struct VaApi {
    decltype(&vaGetDisplayDRM) get_display = nullptr;
    decltype(&vaInitialize) initialize = nullptr;
    decltype(&vaTerminate) terminate = nullptr;
    decltype(&vaSetErrorCallback) set_error = nullptr;  // optional
    decltype(&vaSetInfoCallback) set_info = nullptr;    // optional
    decltype(&vaMaxNumEntrypoints) max_entrypoints = nullptr;
    decltype(&vaQueryConfigEntrypoints) query_entrypoints = nullptr;
    decltype(&vaGetConfigAttributes) get_config_attributes = nullptr;
    decltype(&vaCreateConfig) create_config = nullptr;
    decltype(&vaDestroyConfig) destroy_config = nullptr;
    decltype(&vaCreateSurfaces) create_surfaces = nullptr;
    decltype(&vaDestroySurfaces) destroy_surfaces = nullptr;
    decltype(&vaCreateContext) create_context = nullptr;
    decltype(&vaDestroyContext) destroy_context = nullptr;
    decltype(&vaCreateBuffer) create_buffer = nullptr;
    decltype(&vaDestroyBuffer) destroy_buffer = nullptr;
    decltype(&vaMapBuffer) map_buffer = nullptr;
    decltype(&vaUnmapBuffer) unmap_buffer = nullptr;
    decltype(&vaDeriveImage) derive_image = nullptr;
    decltype(&vaCreateImage) create_image = nullptr;
    decltype(&vaDestroyImage) destroy_image = nullptr;
    decltype(&vaPutImage) put_image = nullptr;
    decltype(&vaBeginPicture) begin_picture = nullptr;
    decltype(&vaRenderPicture) render_picture = nullptr;
    decltype(&vaEndPicture) end_picture = nullptr;
    decltype(&vaSyncSurface) sync_surface = nullptr;

    // What the probe needs.
    bool can_probe() const { return get_display && initialize && terminate && max_entrypoints && query_entrypoints; }
    // What the encoder needs.
    bool can_encode() const;
};

// libva's calls, loaded once for the process; null when libva is not installed.
const VaApi* system_va_api();

// The VAAPI encoder on the given render node through these calls; it opens the node at configure.
std::unique_ptr<VideoEncoder> make_vaapi_encoder(const VaApi& api, const std::string& render_node);

}  // namespace lkpub
