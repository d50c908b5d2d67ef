// Test driver: runs one publisher session from commands on stdin, answering one JSON line per
// command. The server URL, token and ICE text come from the environment (LK_URL, LK_TOKEN,
// LK_ICE) so that they never appear on a command line.
//
//   start W H FPS KBPS AUDIO   -> {"ok":true} | {"error":"..."}
//   start_encrypted W H FPS KBPS AUDIO -> as start, encrypted under the key in LK_KEY
//   start_layers W H FPS KBPS AUDIO LAYERS -> as start, asking for LAYERS (0, 1, 2, or anything)
//   own                        -> {"own":bool}: whether the session codes its video itself
//   pause                      -> stops the feed: the last picture stays on screen
//   set_key INDEX              -> {"ok":bool}: the key in LK_KEY installed at INDEX (rotation)
//   encryption_failed          -> {"failed":bool}
//   feed                       -> starts pushing the test pattern (and a tone with audio) at FPS
//   push_audio N               -> one block of N stereo frames
//   layers CAPACITY            -> {"n":..,"layers":[...]}
//   bytes | connected | config -> current values
//   push W H YS UVS            -> one grey frame with those strides
//   setenv NAME VALUE          -> sets a variable of the driver (LK_URL, LK_TOKEN, LK_ICE, switches)
//   threads                    -> {"threads":N}, the process's thread count
//   stop                       -> stops the feed and the session
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lk_publisher.h"

namespace {

// NV12 test pattern: four coloured quadrants and a white vertical bar moving 8 px per frame.
void pattern(std::vector<uint8_t>& y, std::vector<uint8_t>& uv, uint32_t w, uint32_t h, uint64_t frame) {
    struct Yuv {
        uint8_t y, u, v;
    };
    const Yuv quad[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {128, 128, 128}};  // red green blue grey
    y.assign(size_t(w) * h, 0);
    uv.assign(size_t(w + (w & 1)) * (h - h / 2), 128);
    uint32_t bar = uint32_t((frame * 8) % w), bar_w = std::max<uint32_t>(w / 32, 4);
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = 0; c < w; ++c) {
            int q = (r >= h / 2) * 2 + (c >= w / 2);
            bool on_bar = c >= bar && c < bar + bar_w;
            y[size_t(r) * w + c] = on_bar ? 235 : quad[q].y;
        }
    uint32_t uvw = w + (w & 1);
    for (uint32_t r = 0; r < h - h / 2; ++r)
        for (uint32_t c = 0; c < uvw / 2; ++c) {
            int q = (r * 2 >= h / 2) * 2 + (c * 2 >= w / 2);
            bool on_bar = c * 2 + 1 >= bar && c * 2 < bar + bar_w;
            uv[size_t(r) * uvw + c * 2] = on_bar ? 128 : quad[q].u;
            uv[size_t(r) * uvw + c * 2 + 1] = on_bar ? 128 : quad[q].v;
        }
}

void say(const std::string& line) { std::cout << line << std::endl; }

std::string quote(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            o += ' ';
            continue;
        }
        o += c;
    }
    return o + "\"";
}

}  // namespace

int main() {
    LkPublisher* pub = nullptr;
    uint32_t W = 0, H = 0, FPS = 0;
    bool audio = false;
    std::atomic<bool> feeding{false};
    std::thread feeder;
    auto stop_feed = [&] {
        feeding = false;
        if (feeder.joinable()) feeder.join();
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "start") {
            uint32_t kbps = 0;
            int a = 0;
            in >> W >> H >> FPS >> kbps >> a;
            audio = a != 0;
            char err[512] = {0};
            const char* ice = std::getenv("LK_ICE");
            pub = lk_publisher_start_with_ice(std::getenv("LK_URL"), std::getenv("LK_TOKEN"), ice, W, H, FPS, kbps,
                                              audio, err, sizeof err);
            say(pub ? "{\"ok\":true}" : "{\"error\":" + quote(err) + "}");
        } else if (cmd == "start_encrypted") {
            uint32_t kbps = 0;
            int a = 0;
            in >> W >> H >> FPS >> kbps >> a;
            audio = a != 0;
            char err[512] = {0};
            std::string key = std::getenv("LK_KEY") ? std::getenv("LK_KEY") : "";
            pub = lk_publisher_start_encrypted(std::getenv("LK_URL"), std::getenv("LK_TOKEN"), std::getenv("LK_ICE"),
                                               reinterpret_cast<const uint8_t*>(key.data()), key.size(), W, H, FPS,
                                               kbps, audio, err, sizeof err);
            say(pub ? "{\"ok\":true}" : "{\"error\":" + quote(err) + "}");
        } else if (cmd == "start_layers") {
            uint32_t kbps = 0, layers = 0;
            int a = 0;
            in >> W >> H >> FPS >> kbps >> a >> layers;
            audio = a != 0;
            char err[512] = {0};
            LkStartOptions o{};
            o.layers = layers;
            pub = lk_publisher_start_with_options(std::getenv("LK_URL"), std::getenv("LK_TOKEN"), std::getenv("LK_ICE"),
                                                  &o, W, H, FPS, kbps, audio, err, sizeof err);
            say(pub ? "{\"ok\":true}" : "{\"error\":" + quote(err) + "}");
        } else if (cmd == "own") {
            say(std::string("{\"own\":") + (lk_publisher_encodes_video(pub) ? "true" : "false") + "}");
        } else if (cmd == "pause") {
            stop_feed();
            say("{\"ok\":true}");
        } else if (cmd == "set_key") {
            uint32_t index = 0;
            in >> index;
            std::string key = std::getenv("LK_KEY") ? std::getenv("LK_KEY") : "";
            bool ok = lk_publisher_set_shared_key(pub, reinterpret_cast<const uint8_t*>(key.data()), key.size(), index);
            say(std::string("{\"ok\":") + (ok ? "true" : "false") + "}");
        } else if (cmd == "encryption_failed") {
            say(std::string("{\"failed\":") + (lk_publisher_encryption_failed(pub) ? "true" : "false") + "}");
        } else if (cmd == "feed") {
            feeding = true;
            feeder = std::thread([&] {
                std::vector<uint8_t> y, uv;
                std::vector<int16_t> pcm(480 * 2);
                auto next = std::chrono::steady_clock::now();
                auto period = std::chrono::microseconds(1000000 / std::max<uint32_t>(FPS, 1));
                uint64_t frame = 0, sample = 0;
                auto audio_next = next;
                while (feeding) {
                    auto now = std::chrono::steady_clock::now();
                    if (now >= next) {
                        pattern(y, uv, W, H, frame);
                        int64_t ts = int64_t(frame) * period.count();
                        lk_publisher_push_nv12(pub, y.data(), W, uv.data(), W + (W & 1), W, H, ts);
                        ++frame;
                        next += period;
                    }
                    while (audio && now >= audio_next) {  // 10 ms of a 440 Hz tone
                        for (int i = 0; i < 480; ++i, ++sample) {
                            auto v = int16_t(8000 * std::sin(2 * M_PI * 440.0 * double(sample) / 48000.0));
                            pcm[i * 2] = pcm[i * 2 + 1] = v;
                        }
                        lk_publisher_push_audio(pub, pcm.data(), 480);
                        audio_next += std::chrono::milliseconds(10);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
            say("{\"ok\":true}");
        } else if (cmd == "push") {  // push W H Y_STRIDE UV_STRIDE: one grey frame of that shape
            uint32_t w = 0, h = 0, ys = 0, uvs = 0;
            in >> w >> h >> ys >> uvs;
            std::vector<uint8_t> y(size_t(ys) * h + 16, 100), uv(size_t(uvs) * (h - h / 2) + 16, 128);
            lk_publisher_push_nv12(pub, y.data(), ys, uv.data(), uvs, w, h, -5);
            say("{\"ok\":true}");
        } else if (cmd == "delay") {  // delay MS: hold pictures that long
            uint32_t ms = 0;
            in >> ms;
            say(std::string("{\"ok\":") + (lk_publisher_set_video_delay(pub, ms) ? "true" : "false") + "}");
        } else if (cmd == "push_audio") {  // push_audio N: one block of N stereo frames of a tone
            uint32_t n = 0;
            in >> n;
            std::vector<int16_t> pcm(size_t(n) * 2);
            for (uint32_t i = 0; i < n; ++i)
                pcm[i * 2] = pcm[i * 2 + 1] = int16_t(8000 * std::sin(2 * M_PI * 440.0 * i / 48000.0));
            lk_publisher_push_audio(pub, pcm.data(), n);
            say("{\"ok\":true}");
        } else if (cmd == "layers") {
            size_t cap = 4;
            in >> cap;
            std::vector<LkVideoLayerStats> s(std::max<size_t>(cap, 1));
            size_t n = lk_publisher_video_layers(pub, s.data(), cap);
            std::string o = "{\"n\":" + std::to_string(n) + ",\"layers\":[";
            for (size_t i = 0; i < n; ++i) {
                char buf[512];
                std::snprintf(buf, sizeof buf,
                              "%s{\"rid\":%s,\"bytes\":%llu,\"width\":%u,\"height\":%u,\"fps\":%.2f,\"active\":%s,"
                              "\"aob\":%.1f,\"frames\":%u,\"encode\":%.3f,\"qlr\":\"%s\"}",
                              i ? "," : "", quote(std::string(s[i].rid, strnlen(s[i].rid, 8))).c_str(),
                              (unsigned long long)s[i].bytes_sent, s[i].width, s[i].height, s[i].fps,
                              s[i].active ? "true" : "false", s[i].available_outgoing_bitrate, s[i].frames_encoded,
                              s[i].total_encode_time, s[i].quality_limitation_reason);
                o += buf;
            }
            say(o + "]}");
        } else if (cmd == "bytes") {
            say("{\"bytes\":" + std::to_string(lk_publisher_bytes_sent(pub)) + "}");
        } else if (cmd == "connected") {
            say(std::string("{\"connected\":") + (lk_publisher_connected(pub) ? "true" : "false") + "}");
        } else if (cmd == "config") {
            LkVideoLayerConfig c[4];
            size_t n = lk_publisher_video_config(pub, c, 4);
            std::string o = "{\"layers\":[";
            for (size_t i = 0; i < n; ++i)
                o += (i ? "," : "") + std::string("[") + std::to_string(c[i].width) + "," +
                     std::to_string(c[i].height) + "," + std::to_string(c[i].fps) + "," +
                     std::to_string(c[i].max_bitrate_kbps) + "]";
            say(o + "]}");
        } else if (cmd == "setenv") {  // setenv NAME [VALUE]: VALUE is the rest of the line
            std::string name, value;
            in >> name;
            std::getline(in >> std::ws, value);
            setenv(name.c_str(), value.c_str(), 1);
            say("{\"ok\":true}");
        } else if (cmd == "threads") {
            size_t n = 0;
            for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists();
            say("{\"threads\":" + std::to_string(n) + "}");
        } else if (cmd == "stop") {
            stop_feed();
            lk_publisher_stop(pub);
            pub = nullptr;
            say("{\"ok\":true}");
        } else if (!cmd.empty()) {
            say("{\"error\":\"unknown command\"}");
        }
    }
    stop_feed();
    lk_publisher_stop(pub);
    return 0;
}
