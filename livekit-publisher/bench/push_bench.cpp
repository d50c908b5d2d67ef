// Benchmark of the video push against a live session (LK_URL, LK_TOKEN from the environment):
// per-call cost of lk_publisher_push_nv12 at the given sizes next to one plain copy of the same
// frame, and the CPU a 1080p30 session takes. Prints one JSON object per measurement.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lk_publisher.h"

using Clock = std::chrono::steady_clock;

namespace {

// One NV12 picture without row padding: y holds w * h bytes and uv, interleaved at half height, w
// * (h / 2), so w serves as the stride of both planes.
struct Frame {
    std::vector<uint8_t> y, uv;
};

// Paints grey vertical bars 40 pixels wide that move 8 pixels left per frame. The pattern repeats
// every 80 pixels, so frame 10 would equal frame 0.
std::vector<Frame> frames(uint32_t w, uint32_t h, int count) {
    std::vector<Frame> out(count);
    for (int n = 0; n < count; ++n) {
        out[n].y.resize(size_t(w) * h);
        out[n].uv.assign(size_t(w) * (h / 2), 128);
        for (uint32_t r = 0; r < h; ++r)
            for (uint32_t c = 0; c < w; ++c) out[n].y[size_t(r) * w + c] = uint8_t(((c + n * 8) / 40) % 2 ? 200 : 40);
    }
    return out;
}

// Takes the samples by value because sorting must not reorder the caller's. The index rounds down:
// of 300 samples, 0.99 picks index 296 (299 * 0.99 = 296.01). Needs at least one sample.
double pct(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[size_t(double(v.size() - 1) * q)];
}

// User plus system time of the whole process, so work on the library's own threads counts too.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

LkPublisher* start(uint32_t w, uint32_t h, uint32_t fps) {
    char err[512] = {0};
    LkPublisher* p =
        lk_publisher_start(std::getenv("LK_URL"), std::getenv("LK_TOKEN"), w, h, fps, 6000, false, err, sizeof err);
    if (!p) std::fprintf(stderr, "start failed: %s\n", err);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 300;
    const int cpu_seconds_1080p = argc > 2 ? std::atoi(argv[2]) : 20;
    // Each size gets its own session, stopped before the next starts. The second is larger than
    // the size a session announces at most.
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{1920, 1080}, {2560, 1440}}) {
        LkPublisher* p = start(w, h, 30);
        if (!p) return 1;
        // Painted ahead of the loop, so that drawing stays out of the timings.
        auto fs = frames(w, h, 8);
        std::vector<uint8_t> dst(size_t(w) * h * 3 / 2);
        std::vector<double> push, copy;
        auto next = Clock::now();
        for (int i = 0; i < calls; ++i) {
            const Frame& f = fs[i % fs.size()];
            auto t0 = Clock::now();
            lk_publisher_push_nv12(p, f.y.data(), w, f.uv.data(), w, w, h, int64_t(i) * 16667);
            auto t1 = Clock::now();
            std::memcpy(dst.data(), f.y.data(), f.y.size());
            std::memcpy(dst.data() + f.y.size(), f.uv.data(), f.uv.size());
            auto t2 = Clock::now();
            push.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            copy.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
            // Advancing a fixed deadline keeps the average rate: a slow call shortens the next
            // sleep instead of shifting all later pushes.
            next += std::chrono::microseconds(16667);  // 60 pushes per second
            std::this_thread::sleep_until(next);
        }
        std::printf(
            "{\"size\":\"%ux%u\",\"calls\":%d,\"push_median_us\":%.1f,\"push_p99_us\":%.1f,"
            "\"copy_median_us\":%.1f,\"copy_p99_us\":%.1f}\n",
            w, h, calls, pct(push, 0.5), pct(push, 0.99), pct(copy, 0.5), pct(copy, 0.99));
        std::fflush(stdout);
        lk_publisher_stop(p);
    }
    // CPU of a 1080p30 session fed with ready frames (the frames are made before the clock starts).
    LkPublisher* p = start(1920, 1080, 30);
    if (!p) return 1;
    // 30 frames shift the bars by 240 pixels, three whole repeats, so the loop wraps without a
    // jump.
    auto fs = frames(1920, 1080, 30);
    auto next = Clock::now();
    auto wall0 = Clock::now();
    double cpu0 = cpu_seconds();
    for (int i = 0; i < cpu_seconds_1080p * 30; ++i) {
        const Frame& f = fs[i % fs.size()];
        lk_publisher_push_nv12(p, f.y.data(), 1920, f.uv.data(), 1920, 1920, 1080, int64_t(i) * 33333);
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
    }
    // Both clocks are read before lk_publisher_bytes_sent, which may block and would otherwise
    // stretch the measured time. 5 CPU seconds over 20 give 25 percent; several busy threads can
    // exceed 100.
    double wall = std::chrono::duration<double>(Clock::now() - wall0).count(), cpu = cpu_seconds() - cpu0;
    std::printf(
        "{\"session\":\"1920x1080@30\",\"seconds\":%.1f,\"cpu_percent_of_one_core\":%.1f,\"bytes_sent\":%llu}\n", wall,
        100.0 * cpu / wall, (unsigned long long)lk_publisher_bytes_sent(p));
    lk_publisher_stop(p);
    return 0;
}
