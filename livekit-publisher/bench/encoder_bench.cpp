// Benchmark of our own encoder alone (no engine, no network): the pictures of a fully changing
// 1080p30 screen (the latency benchmark's painter: a background whose shade changes every
// picture, eight moving bars, a row of blocks) and of pages of text turned every tenth picture,
// each coded through make_openh264_encoder and EncodedVideo's copy as the helper codes them.
// Prints one JSON object per content: CPU and wall time a picture (all threads of the process),
// the slowest picture, and the bit rate at 30 fps.
//   lk_encoder_bench [pictures] [kbps]      (run it pinned: taskset -c A-B)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "frame_copy.h"
#include "video_encoder.h"

using namespace lkpub;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t W = 1920, H = 1080;

double cpu_seconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Nv12 {
    std::vector<uint8_t> y = std::vector<uint8_t>(size_t(W) * H), uv = std::vector<uint8_t>(size_t(W) * H / 2);
    // A rectangle of an RGB colour, converted as the capture does (BT.601, video range).
    void fill(int x, int y0, int w, int h, uint32_t rgb) {
        const double r = (rgb >> 16) & 255, g = (rgb >> 8) & 255, b = rgb & 255;
        const auto luma = uint8_t(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255);
        const auto cb = uint8_t(128 + (-37.797 * r - 74.203 * g + 112 * b) / 255);
        const auto cr = uint8_t(128 + (112 * r - 93.786 * g - 18.214 * b) / 255);
        const int x0 = std::max(x, 0), x1 = std::min<int>(x + w, W), r0 = std::max(y0, 0),
                  r1 = std::min<int>(y0 + h, H);
        for (int row = r0; row < r1; ++row) std::fill(&y[size_t(row) * W + x0], &y[size_t(row) * W + x1], luma);
        for (int row = r0 / 2; row < r1 / 2; ++row)
            for (int c = x0 / 2; c < x1 / 2; ++c) {
                uv[size_t(row) * W + 2 * c] = cb;
                uv[size_t(row) * W + 2 * c + 1] = cr;
            }
    }
};

void moving(Nv12& p, int n) {
    const uint32_t shade = uint32_t(n * 3) % 96;
    p.fill(0, 0, W, H, (shade << 16) | (shade << 8) | (96 - shade));
    for (int b = 0; b < 8; ++b) p.fill((b * 240 + n * 8) % int(W), 200, 60, H - 200, 0xC08040);
    p.fill(48, 48, 16 * 64 + 32, 96, 0x808080);
    for (int i = 0; i < 16; ++i) p.fill(64 + i * 64, 64, 64, 64, (n >> i) & 1 ? 0xFFFFFF : 0);
}

void text(Nv12& p, int n) {
    if (n % 10 != 0) return;  // the same page until the next turn
    p.fill(0, 0, W, H, 0xFFFFFF);
    uint32_t seed = uint32_t(n) + 1;
    for (uint32_t line = 4; line + 10 < H; line += 14)
        for (uint32_t x = 4; x + 6 < W; x += 7) {
            seed = seed * 1103515245u + 12345u;
            if ((seed >> 16) % 5 == 0) continue;  // spaces
            const uint32_t glyph = seed * 2654435761u;
            for (uint32_t dy = 0; dy < 9; ++dy)
                for (uint32_t dx = 0; dx < 5; ++dx)
                    if (glyph >> ((dy * 5 + dx) % 31) & 1u) p.y[size_t(line + dy) * W + x + dx] = 16;
        }
}

void run(const char* name, void (*paint)(Nv12&, int), int pictures, uint32_t bps) {
    auto enc = make_openh264_encoder();
    if (!enc->configure({W, H, bps, 30})) {
        std::printf("{\"content\": \"%s\", \"error\": \"the encoder refused 1920x1080\"}\n", name);
        return;
    }
    Nv12 p;
    I420Frame kept;
    AccessUnit au;
    double cpu = 0, wall = 0, slowest = 0;
    size_t bytes = 0;
    int coded = 0;
    for (int n = 0; n < pictures; ++n) {
        paint(p, n);
        const double c0 = cpu_seconds();
        const auto t0 = Clock::now();
        if (keep_i420(p.y.data(), W, p.uv.data(), W, W, H, kept).any()) {
            I420Picture pic{kept.y(), W, kept.u(), kept.v(), W / 2, W, H};
            if (enc->encode_planar(pic, int64_t(n) * 33333, false, au)) {
                bytes += au.data.size();
                ++coded;
            }
        }
        const double w = std::chrono::duration<double>(Clock::now() - t0).count();
        wall += w;
        slowest = std::max(slowest, w);
        cpu += cpu_seconds() - c0;
    }
    std::printf(
        "{\"content\": \"%s\", \"pictures\": %d, \"coded\": %d, \"cpu_ms\": %.2f, \"wall_ms\": %.2f, "
        "\"slowest_ms\": %.1f, \"kbps_at_30fps\": %.0f}\n",
        name, pictures, coded, cpu / pictures * 1000, wall / pictures * 1000, slowest * 1000,
        double(bytes) * 8 / pictures * 30 / 1000);
}

}  // namespace

int main(int argc, char** argv) {
    const int pictures = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    const uint32_t bps = uint32_t(argc > 2 ? std::max(100, std::atoi(argv[2])) : 3000) * 1000;
    run("fully changing", moving, pictures, bps);
    run("text page turned every tenth picture", text, pictures, bps);
    return 0;
}
