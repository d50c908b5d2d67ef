// The VAAPI side of the encoder choice: which render nodes offer H.264 encoding. Linux only (the
// macOS build has VideoToolbox in its place); the choice itself is portable (video_encoder.cpp).
#include "video_encoder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <va/va.h>
#include <va/va_drm.h>

#include <algorithm>
#include <filesystem>

namespace lkpub {

namespace {

// libva is looked up when probing, not linked: a machine without it (or without a GPU) runs the
// software encoder and needs nothing more.
struct Va {
    void *va = nullptr, *drm = nullptr;
    decltype(&vaGetDisplayDRM) get_display = nullptr;
    decltype(&vaInitialize) initialize = nullptr;
    decltype(&vaTerminate) terminate = nullptr;
    decltype(&vaMaxNumEntrypoints) max_entrypoints = nullptr;
    decltype(&vaQueryConfigEntrypoints) query_entrypoints = nullptr;
    decltype(&vaSetErrorCallback) set_error = nullptr;
    decltype(&vaSetInfoCallback) set_info = nullptr;

    bool load() {
        va = dlopen("libva.so.2", RTLD_NOW | RTLD_LOCAL);
        drm = dlopen("libva-drm.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!va || !drm) return false;
        get_display = reinterpret_cast<decltype(get_display)>(dlsym(drm, "vaGetDisplayDRM"));
        initialize = reinterpret_cast<decltype(initialize)>(dlsym(va, "vaInitialize"));
        terminate = reinterpret_cast<decltype(terminate)>(dlsym(va, "vaTerminate"));
        max_entrypoints = reinterpret_cast<decltype(max_entrypoints)>(dlsym(va, "vaMaxNumEntrypoints"));
        query_entrypoints = reinterpret_cast<decltype(query_entrypoints)>(dlsym(va, "vaQueryConfigEntrypoints"));
        set_error = reinterpret_cast<decltype(set_error)>(dlsym(va, "vaSetErrorCallback"));
        set_info = reinterpret_cast<decltype(set_info)>(dlsym(va, "vaSetInfoCallback"));
        return get_display && initialize && terminate && max_entrypoints && query_entrypoints;
    }
    ~Va() {
        if (drm) dlclose(drm);
        if (va) dlclose(va);
    }
};

void quiet(void*, const char*) {}

bool offers_h264_encode(Va& va, const std::string& node) {
    int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool found = false;
    if (VADisplay dpy = va.get_display(fd)) {
        // libva writes its own notes to standard error, which is ours to keep clean.
        if (va.set_error) va.set_error(dpy, quiet, nullptr);
        if (va.set_info) va.set_info(dpy, quiet, nullptr);
        int major = 0, minor = 0;
        if (va.initialize(dpy, &major, &minor) == VA_STATUS_SUCCESS) {
            std::vector<VAEntrypoint> points(size_t(std::max(va.max_entrypoints(dpy), 1)));
            for (VAProfile profile : {VAProfileH264ConstrainedBaseline, VAProfileH264Main}) {
                int n = 0;
                if (va.query_entrypoints(dpy, profile, points.data(), &n) != VA_STATUS_SUCCESS) continue;
                for (int i = 0; i < n; ++i)
                    if (points[size_t(i)] == VAEntrypointEncSlice || points[size_t(i)] == VAEntrypointEncSliceLP)
                        found = true;
            }
            va.terminate(dpy);
        }
    }
    close(fd);
    return found;
}

}  // namespace

std::vector<std::string> vaapi_h264_encode_nodes() {
    std::vector<std::string> nodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("renderD", 0) == 0) nodes.push_back(entry.path().string());
    }
    if (nodes.empty()) return nodes;
    std::sort(nodes.begin(), nodes.end());
    Va va;
    if (!va.load()) return {};
    std::vector<std::string> found;
    for (const auto& n : nodes)
        if (offers_h264_encode(va, n)) found.push_back(n);
    return found;
}

// The VAAPI encoder body is not written yet: where a node offers H.264 encoding, this says so
// and the software encoder takes over (make_encoder).
std::unique_ptr<VideoEncoder> make_vaapi_encoder(const std::string&) { return nullptr; }

}  // namespace lkpub
