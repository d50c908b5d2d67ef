// A recording stand-in of the publisher library for black-box tests. Steered by environment:
//   QUORVIX_FAKEPUB_LOG=<path>        append one JSON line per call (never the token itself)
//   QUORVIX_FAKEPUB_FAIL=<message>    every start fails with this message
//   QUORVIX_FAKEPUB_LAYERS=<n>        report n layers ("h", "q", then "l2", "l3", ...)
//   QUORVIX_FAKEPUB_DROP_AFTER_MS=<n> the connection drops n ms after start
//   QUORVIX_FAKEPUB_CONNECT_MS=<n>    every start takes n ms before it answers
//   QUORVIX_FAKEPUB_ENCRYPTION_FAIL_AFTER_MS=<n>  an encrypted session reports n ms after start
//                                     that it cannot encrypt; a failing encrypted start's message
//                                     has "KEY:" replaced by the key (to check that it never leaks)
//   QUORVIX_FAKEPUB_KEY_MS=<n>        every key change takes n ms
//   QUORVIX_FAKEPUB_EVERY_FRAME=1     log every frame push (after the first three: "n",
//                                     "timestampUs", "mid", the luma at the centre, and "top",
//                                     at the middle of the first eighth of the rows)
//   QUORVIX_FAKEPUB_FRAMES=<dir>      also write the first frames whole, as <dir>/frame-<n>.nv12
//                                     (Y rows then UV rows, each plane tightly packed)
// Bytes sent are the bytes pushed so far (frame planes and PCM).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <condition_variable>

#include "fake_publisher.h"
#include "lk_publisher.h"

struct LkPublisher {
    std::chrono::steady_clock::time_point startedAt;
    long dropAfterMs = -1;
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> frames{0};
    uint32_t width = 0, height = 0, fps = 0;
    std::atomic<bool> stopped{false};
    long encryptionFailAfterMs = -1;
    std::string keys;  // every key this session was given, in order ("|" between them)
};

namespace {

std::mutex logMutex;

std::mutex holdMutex;
std::condition_variable holdCv;
bool holding = false;
std::atomic<uint64_t> pushesEntered{0};
std::atomic<uint64_t> pushesAfterStop{0};

// Every push passes here: counted, held while a test asks, checked against a stopped session.
void enterPush(LkPublisher* p) {
    ++pushesEntered;
    {
        std::unique_lock<std::mutex> lock(holdMutex);
        holdCv.wait(lock, [] { return !holding; });
    }
    if (p->stopped) ++pushesAfterStop;
}

void logCall(const nlohmann::json& entry) {
    const char* path = std::getenv("QUORVIX_FAKEPUB_LOG");
    if (!path || !*path) return;
    std::lock_guard<std::mutex> lock(logMutex);
    if (FILE* f = std::fopen(path, "a")) {
        std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

void writeError(const std::string& message, char* buf, size_t len) {
    if (!buf || len == 0) return;
    size_t n = message.size() < len - 1 ? message.size() : len - 1;
    std::memcpy(buf, message.data(), n);
    buf[n] = '\0';
}

void writeFrame(uint64_t n, const uint8_t* y, uint32_t ys, const uint8_t* uv, uint32_t uvs, uint32_t w, uint32_t h) {
    const char* dir = std::getenv("QUORVIX_FAKEPUB_FRAMES");
    if (!dir || !*dir) return;
    std::string path = std::string(dir) + "/frame-" + std::to_string(n) + ".nv12";
    FILE* f = std::fopen((path + ".tmp").c_str(), "wb");
    if (!f) return;
    for (uint32_t row = 0; row < h; ++row) std::fwrite(y + size_t(row) * ys, 1, w, f);
    for (uint32_t row = 0; row < (h + 1) / 2; ++row) std::fwrite(uv + size_t(row) * uvs, 1, (w + 1) / 2 * 2, f);
    std::fclose(f);
    std::rename((path + ".tmp").c_str(), path.c_str());
}

}  // namespace

void fakepubHoldPushes(bool hold) {
    std::lock_guard<std::mutex> lock(holdMutex);
    holding = hold;
    holdCv.notify_all();
}
uint64_t fakepubPushesEntered() { return pushesEntered; }
uint64_t fakepubPushesAfterStop() { return pushesAfterStop; }

extern "C" {

LkPublisher* lk_publisher_start_with_ice(const char* url, const char* token, const char* ice, uint32_t width,
                                         uint32_t height, uint32_t fps, uint32_t kbps, bool audio, char* err_buf,
                                         size_t err_len) {
    const char* fail = std::getenv("QUORVIX_FAKEPUB_FAIL");
    if (const char* wait = std::getenv("QUORVIX_FAKEPUB_CONNECT_MS")) {
        logCall({{"call", "connecting"}});
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(wait)));
    }
    logCall({{"call", "start"},
             {"url", url ? url : ""},
             {"tokenLength", token ? std::strlen(token) : 0},
             {"ice", ice ? nlohmann::json(ice) : nlohmann::json()},
             {"width", width},
             {"height", height},
             {"fps", fps},
             {"maxBitrateKbps", kbps},
             {"audio", audio},
             {"errLen", err_len},
             {"ok", fail == nullptr}});
    if (fail) {
        // Text after "TOKEN:" is replaced by the token, to check that it never leaks.
        std::string message = fail;
        auto at = message.find("TOKEN:");
        if (at != std::string::npos && token) message.replace(at, 6, token);
        writeError(message, err_buf, err_len);
        return nullptr;
    }
    auto* p = new LkPublisher();
    p->startedAt = std::chrono::steady_clock::now();
    if (const char* drop = std::getenv("QUORVIX_FAKEPUB_DROP_AFTER_MS")) p->dropAfterMs = std::atol(drop);
    p->width = width;
    p->height = height;
    p->fps = fps;
    return p;
}

LkPublisher* lk_publisher_start(const char* url, const char* token, uint32_t width, uint32_t height, uint32_t fps,
                                uint32_t kbps, bool audio, char* err_buf, size_t err_len) {
    return lk_publisher_start_with_ice(url, token, nullptr, width, height, fps, kbps, audio, err_buf, err_len);
}

void lk_publisher_stop(LkPublisher* p) {
    if (!p) return;
    logCall({{"call", "stop"}, {"frames", p->frames.load()}});
    // Kept (a few bytes per session), so that a push after the stop is seen, not undefined.
    p->stopped = true;
    static auto* kept = new std::vector<LkPublisher*>();
    std::lock_guard<std::mutex> lock(holdMutex);
    kept->push_back(p);
}

bool lk_publisher_connected(const LkPublisher* p) {
    if (!p) return false;
    if (p->dropAfterMs < 0) return true;
    auto age = std::chrono::steady_clock::now() - p->startedAt;
    return age < std::chrono::milliseconds(p->dropAfterMs);
}

void lk_publisher_push_nv12(LkPublisher* p, const uint8_t* y, uint32_t ys, const uint8_t* uv, uint32_t uvs, uint32_t w,
                            uint32_t h, int64_t ts) {
    if (!p || !y || !uv) return;
    enterPush(p);
    uint64_t n = p->frames.fetch_add(1) + 1;
    p->bytes += uint64_t(ys) * h + uint64_t(uvs) * (h / 2);
    // The first frames in full detail; later ones only as a count.
    if (n <= 3) {
        writeFrame(n, y, ys, uv, uvs, w, h);  // complete before the log line tells of it
        logCall({{"call", "nv12"},
                 {"n", n},
                 {"width", w},
                 {"height", h},
                 {"yStride", ys},
                 {"uvStride", uvs},
                 {"timestampUs", ts},
                 {"luma", std::vector<int>(y, y + (w < 80 ? w : 80))},
                 {"chroma", std::vector<int>(uv, uv + std::min<uint64_t>(4, uint64_t(uvs) * (h / 2)))}});
    } else if (const char* every = std::getenv("QUORVIX_FAKEPUB_EVERY_FRAME"); every && *every == '1') {
        logCall({{"call", "nv12"},
                 {"n", n},
                 {"timestampUs", ts},
                 {"top", int(y[size_t(h / 8) * ys + w / 2])},
                 {"mid", int(y[size_t(h / 2) * ys + w / 2])}});
    }
}

bool lk_publisher_set_video_delay(LkPublisher* p, uint32_t delay_ms) {
    if (!p || delay_ms > 1000) return false;
    logCall({{"call", "videoDelay"}, {"ms", delay_ms}});
    return true;
}

void lk_publisher_push_audio(LkPublisher* p, const int16_t* pcm, uint32_t frames) {
    if (!p || !pcm) return;
    enterPush(p);
    p->bytes += uint64_t(frames) * 4;
    logCall({{"call", "audio"},
             {"frames", frames},
             {"pcm", std::vector<int>(pcm, pcm + (frames * 2 < 16 ? frames * 2 : 16))}});
}

uint64_t lk_publisher_bytes_sent(const LkPublisher* p) { return p ? p->bytes.load() : 0; }

size_t lk_publisher_video_layers(const LkPublisher* p, LkVideoLayerStats* out, size_t capacity) {
    if (!p || !out || capacity == 0) return 0;
    const char* env = std::getenv("QUORVIX_FAKEPUB_LAYERS");
    size_t n = env ? static_cast<size_t>(std::atol(env)) : 0;
    size_t written = 0;
    for (size_t i = 0; i < n && written < capacity; ++i, ++written) {
        LkVideoLayerStats& r = out[written];
        std::string rid = i == 0 ? "h" : i == 1 ? "q" : "l" + std::to_string(i);
        std::memset(r.rid, 0, sizeof r.rid);
        std::memcpy(r.rid, rid.data(), rid.size() < 8 ? rid.size() : 8);
        r.bytes_sent = p->bytes.load() / (i + 1);
        r.width = p->width >> i;
        r.height = p->height >> i;
        r.fps = static_cast<double>(p->fps);
        r.active = true;
        std::strcpy(r.quality_limitation_reason, "none");
    }
    return n;  // the real library never reports more than asked; this one may, to test it
}

LkPublisher* lk_publisher_start_encrypted(const char* url, const char* token, const char* ice, const uint8_t* key,
                                          size_t keyLength, uint32_t width, uint32_t height, uint32_t fps,
                                          uint32_t kbps, bool audio, char* err_buf, size_t err_len) {
    std::string k(reinterpret_cast<const char*>(key), key ? keyLength : 0);
    // The log holds the key's length and its first and last byte values: enough to tell the
    // test's keys apart, never the key.
    logCall({{"call", "encryption"},
             {"keyLength", keyLength},
             {"keyEnds",
              k.empty() ? nlohmann::json() : nlohmann::json({int(uint8_t(k.front())), int(uint8_t(k.back()))})}});
    const char* fail = std::getenv("QUORVIX_FAKEPUB_FAIL");
    if (fail && std::strstr(fail, "KEY:")) {
        std::string message = fail;
        message.replace(message.find("KEY:"), 4, k);
        if (auto at = message.find("TOKEN:"); at != std::string::npos && token) message.replace(at, 6, token);
        logCall({{"call", "start"}, {"ok", false}});
        writeError(message, err_buf, err_len);
        return nullptr;
    }
    LkPublisher* p = lk_publisher_start_with_ice(url, token, ice, width, height, fps, kbps, audio, err_buf, err_len);
    if (!p) return p;
    p->keys = k;
    if (const char* after = std::getenv("QUORVIX_FAKEPUB_ENCRYPTION_FAIL_AFTER_MS"))
        p->encryptionFailAfterMs = std::atol(after);
    return p;
}

LkPublisher* lk_publisher_start_with_options(const char* url, const char* token, const char* ice,
                                             const LkStartOptions* options, uint32_t width, uint32_t height,
                                             uint32_t fps, uint32_t kbps, bool audio, char* err_buf, size_t err_len) {
    if (options && options->layers != 0) logCall({{"call", "layers"}, {"layers", options->layers}});
    if (options && options->shared_key) {
        return lk_publisher_start_encrypted(url, token, ice, options->shared_key, options->shared_key_len, width,
                                            height, fps, kbps, audio, err_buf, err_len);
    }
    return lk_publisher_start_with_ice(url, token, ice, width, height, fps, kbps, audio, err_buf, err_len);
}

LkPublisher* lk_publisher_start_session(const LkSessionConfig* c, char* err_buf, size_t err_len) {
    if (!c || c->struct_size < sizeof *c) {
        writeError("invalid session config", err_buf, err_len);
        return nullptr;
    }
    LkStartOptions options{c->layers, c->shared_key, c->shared_key_len};
    return lk_publisher_start_with_options(c->url, c->token, c->ice_servers_json, &options, c->width, c->height, c->fps,
                                           c->max_bitrate_kbps, c->with_audio, err_buf, err_len);
}

// As the real publisher's own encoder when QUORVIX_FAKEPUB_ENCODES is "1".
bool lk_publisher_encodes_video(const LkPublisher* p) {
    const char* v = std::getenv("QUORVIX_FAKEPUB_ENCODES");
    return p && v && std::strcmp(v, "1") == 0;
}

bool lk_publisher_set_shared_key(LkPublisher* p, const uint8_t* key, size_t keyLength, uint32_t keyIndex) {
    if (!p || p->keys.empty() || !key || keyLength == 0) return false;
    std::string k(reinterpret_cast<const char*>(key), keyLength);
    if (const char* wait = std::getenv("QUORVIX_FAKEPUB_KEY_MS")) {  // the engine's key derivation
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(wait)));
    }
    logCall({{"call", "setSharedKey"},
             {"keyLength", keyLength},
             {"keyEnds", {int(uint8_t(k.front())), int(uint8_t(k.back()))}},
             {"keyIndex", keyIndex}});
    p->keys += "|" + k;
    return keyIndex < 16;
}

bool lk_publisher_encryption_failed(const LkPublisher* p) {
    if (!p || p->encryptionFailAfterMs < 0) return false;
    return std::chrono::steady_clock::now() - p->startedAt >= std::chrono::milliseconds(p->encryptionFailAfterMs);
}

size_t lk_publisher_video_config(const LkPublisher* p, LkVideoLayerConfig* out, size_t capacity) {
    (void)p;
    (void)out;
    (void)capacity;
    return 0;
}

}  // extern "C"
