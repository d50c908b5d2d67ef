// Benchmark of frame encryption (not a test): one 1920x1080@30 session, clear or encrypted, fed
// for a number of seconds with moving bars and, in the top-left corner, the push time as 32
// black/white blocks (bit i = block i, CLOCK_MONOTONIC milliseconds, low 32 bits) so that a
// subscriber can tell each frame's age. Prints the process's CPU over the session as JSON.
//   lk_e2ee_bench clear|encrypted SECONDS     (LK_URL, LK_TOKEN, LK_KEY from the environment)
#include <sys/resource.h>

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

constexpr uint32_t W = 1920, H = 1080, FPS = 30, BLOCK = 32;

double cpu_seconds(int who = RUSAGE_SELF) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void draw(std::vector<uint8_t>& y, uint64_t n, uint32_t stamp) {
    for (uint32_t r = 0; r < H; ++r)
        for (uint32_t c = 0; c < W; ++c) y[size_t(r) * W + c] = uint8_t(((c + n * 8) / 40) % 2 ? 170 : 70);
    for (uint32_t bit = 0; bit < 32; ++bit) {
        uint8_t v = (stamp >> bit) & 1 ? 255 : 0;
        for (uint32_t r = 0; r < BLOCK; ++r) std::memset(&y[size_t(r) * W + bit * BLOCK], v, BLOCK);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool encrypted = argc > 1 && std::strcmp(argv[1], "encrypted") == 0;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    const char* key = std::getenv("LK_KEY") ? std::getenv("LK_KEY") : "";
    char err[512] = {0};
    LkPublisher* p = encrypted ? lk_publisher_start_encrypted(std::getenv("LK_URL"), std::getenv("LK_TOKEN"), nullptr,
                                                              reinterpret_cast<const uint8_t*>(key), std::strlen(key),
                                                              W, H, FPS, 6000, false, err, sizeof err)
                               : lk_publisher_start_with_ice(std::getenv("LK_URL"), std::getenv("LK_TOKEN"), nullptr, W,
                                                             H, FPS, 6000, false, err, sizeof err);
    if (!p) {
        std::fprintf(stderr, "start failed: %s\n", err);
        return 1;
    }
    std::printf("{\"started\":true}\n");
    std::fflush(stdout);
    std::vector<uint8_t> y(size_t(W) * H), uv(size_t(W) * (H / 2), 128);
    auto period = std::chrono::microseconds(1000000 / FPS);
    auto next = Clock::now();
    auto wall0 = Clock::now();
    double cpu0 = cpu_seconds(), drawing = 0;
    for (int i = 0; i < seconds * int(FPS); ++i) {
        double d0 = cpu_seconds(RUSAGE_THREAD);  // the picture is the bench's, not the session's
        uint32_t stamp =
            uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
        draw(y, uint64_t(i), stamp);
        drawing += cpu_seconds(RUSAGE_THREAD) - d0;
        lk_publisher_push_nv12(p, y.data(), W, uv.data(), W, W, H, int64_t(i) * period.count());
        next += period;
        std::this_thread::sleep_until(next);
    }
    double wall = std::chrono::duration<double>(Clock::now() - wall0).count(), cpu = cpu_seconds() - cpu0 - drawing;
    std::printf(
        "{\"mode\":\"%s\",\"seconds\":%.1f,\"cpu_percent_of_one_core\":%.1f,\"bytes_sent\":%llu,\"failed\":%s}\n",
        encrypted ? "encrypted" : "clear", wall, 100.0 * cpu / wall, (unsigned long long)lk_publisher_bytes_sent(p),
        lk_publisher_encryption_failed(p) ? "true" : "false");
    std::fflush(stdout);
    lk_publisher_stop(p);
    return 0;
}
