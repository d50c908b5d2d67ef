// The C boundary: the lk_publisher_* functions. Each checks its arguments, keeps exceptions and
// secrets inside, and hands the work to the session (session.h).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "diag.h"
#include "e2ee.h"
#include "lk_publisher.h"
#include "options.h"
#include "session.h"
#include "text.h"

using namespace lkpub;

namespace {

// Every start: the config's members are checked here, the rest is the session's. Encrypted
// when the config has a key, or when the caller asked for encryption (a null key is refused).
LkPublisher* start(const LkSessionConfig& config, char* err_buf, size_t err_len, bool encrypted = false) {
    const char *url = config.url, *token = config.token, *ice_servers_json = config.ice_servers_json;
    const uint8_t* key = config.shared_key;
    const size_t key_len = config.shared_key_len;
    encrypted = encrypted || key != nullptr;
    const uint32_t width = config.width, height = config.height, fps = config.fps,
                   max_bitrate_kbps = config.max_bitrate_kbps, layers = config.layers;
    const bool with_audio = config.with_audio;
    // Runs before any member of the config is examined, so it applies to bad arguments as well as
    // good ones.
    refuse_blocking_on_worker("lk_publisher_start");
    try {
        // The first env_settings() call reads the environment and later calls return the same
        // stored values, so changing a variable after that has no effect. The rate log needs both
        // trace switches on.
        install_degradation_log_if_requested(env_settings().trace);
        install_rate_log_if_requested(env_settings().trace && env_settings().rate_trace);
        // cstr gives back either a string_view or an error text. A std::string in the variant
        // therefore means the argument was refused, and the std::get<std::string_view> calls
        // further down rely on that case having returned already.
        auto u = cstr(url);
        if (auto* m = std::get_if<std::string>(&u)) {
            write_error(err_buf, err_len, *m);
            return nullptr;
        }
        auto t = cstr(token);
        if (auto* m = std::get_if<std::string>(&t)) {
            write_error(err_buf, err_len, *m);
            return nullptr;
        }
        // A null list is allowed and skips the check. The view is used only to find an error; the
        // session request gets the raw pointer.
        if (ice_servers_json) {
            auto i = cstr(ice_servers_json);
            if (auto* m = std::get_if<std::string>(&i)) {
                write_error(err_buf, err_len, *m);
                return nullptr;
            }
        }
        // The range must be checked before the cast to LayerRequest below, which accepts any
        // number. A value of 3 ends here with "invalid layers 3: 0, 1 or 2".
        if (layers > uint32_t(LayerRequest::Two)) {
            write_error(err_buf, err_len, "invalid layers " + std::to_string(layers) + ": 0, 1 or 2");
            return nullptr;
        }
        std::optional<std::string_view> shared_key;
        if (encrypted) {
            // An empty problem text means the key is accepted. This is also where a null key is
            // turned down when the caller insisted on encryption, so the view below is built only
            // from a checked pointer and length.
            if (auto problem = shared_key_problem(key, key_len); !problem.empty()) {
                write_error(err_buf, err_len, problem);
                return nullptr;
            }
            shared_key = std::string_view(reinterpret_cast<const char*>(key), key_len);
        }
        // The secrets of the token and of the key go into one list, which is moved into the
        // session's constructor. It has to be complete before the session is made.
        auto secrets = token_secrets(std::get<std::string_view>(t));
        if (shared_key) {
            auto k = key_secrets(*shared_key);
            secrets.insert(secrets.end(), k.begin(), k.end());
        }
        std::unique_ptr<LkPublisher> s;
        try {
            s = std::make_unique<LkPublisher>(std::move(secrets));
        } catch (const std::system_error& e) {
            write_error(err_buf, err_len, e.code().message());
            return nullptr;
        }
        try {
            // The values are matched to members by position. Width, height, fps and bit rate share
            // one type, so the compiler would not notice two of them swapped.
            SessionRequest r{std::get<std::string_view>(u),
                             std::get<std::string_view>(t),
                             ice_servers_json,
                             shared_key,
                             width,
                             height,
                             fps,
                             max_bitrate_kbps,
                             with_audio,
                             LayerRequest(layers)};
            s->start(r, env_settings());
        } catch (const StartError& e) {
            // The text is redacted while the session that was given the secrets still exists.
            // Teardown follows, before the unique_ptr deletes the session, the same order
            // lk_publisher_stop uses.
            std::string msg = redact(e.message);
            s->teardown();
            write_error(err_buf, err_len, msg);
            return nullptr;
        }
        // Ownership passes to the caller, who gives it back through lk_publisher_stop.
        return s.release();
    } catch (const std::exception& e) {
        // An exception must not cross the C boundary. What arrives here is neither a refused
        // argument nor a StartError, so the process ends after a redacted line instead of
        // returning null.
        write_stderr(std::string("lk_publisher: internal failure: ") + redact(e.what()) + "\n");
        std::abort();
    }
}

// The caller's config as this library knows it: members beyond the caller's size are zero;
// bytes beyond ours must be too (they would ask for something we do not have).
std::variant<LkSessionConfig, std::string> read_config(const LkSessionConfig* config) {
    // The smallest struct accepted ends right after with_audio, without trailing padding. Members
    // placed after it may be missing from a caller's struct.
    constexpr size_t known = offsetof(LkSessionConfig, with_audio) + sizeof(bool);
    if (!config) return std::string("invalid session config: null");
    const size_t size = config->struct_size;
    if (size < known)
        return "invalid session config: struct_size " + std::to_string(size) + ", at least " + std::to_string(known);
    LkSessionConfig c{};
    // Copies no more than both sides have, over a zeroed struct. If ours were 100 bytes and the
    // caller's 108, 100 would be copied and the loop below would require bytes 100 to 107 to be
    // zero.
    std::memcpy(&c, config, std::min(size, sizeof c));
    const auto* bytes = reinterpret_cast<const unsigned char*>(config);
    for (size_t i = sizeof c; i < size; ++i)
        if (bytes[i] != 0) return std::string("invalid session config: members this library does not know are set");
    return c;
}

// Fills a config for the entry points that take separate arguments. Members not set here stay
// zero, meaning no key and layers 0, where the size decides. The result goes straight to start()
// without passing read_config.
LkSessionConfig positional(const char* url, const char* token, const char* ice_servers_json, uint32_t width,
                           uint32_t height, uint32_t fps, uint32_t max_bitrate_kbps, bool with_audio) {
    LkSessionConfig c{};
    c.struct_size = sizeof c;
    c.url = url;
    c.token = token;
    c.ice_servers_json = ice_servers_json;
    c.width = width;
    c.height = height;
    c.fps = fps;
    c.max_bitrate_kbps = max_bitrate_kbps;
    c.with_audio = with_audio;
    return c;
}

}  // namespace

extern "C" {

LkPublisher* lk_publisher_start_session(const LkSessionConfig* config, char* err_buf, size_t err_len) {
    // start() makes the same check, but a config refused by read_config never gets that far.
    refuse_blocking_on_worker("lk_publisher_start");
    auto c = read_config(config);
    if (auto* m = std::get_if<std::string>(&c)) {
        write_error(err_buf, err_len, *m);
        return nullptr;
    }
    return start(std::get<LkSessionConfig>(c), err_buf, err_len);
}

LkPublisher* lk_publisher_start_with_ice(const char* url, const char* token, const char* ice_servers_json,
                                         uint32_t width, uint32_t height, uint32_t fps, uint32_t max_bitrate_kbps,
                                         bool with_audio, char* err_buf, size_t err_len) {
    return start(positional(url, token, ice_servers_json, width, height, fps, max_bitrate_kbps, with_audio), err_buf,
                 err_len);
}

LkPublisher* lk_publisher_start_encrypted(const char* url, const char* token, const char* ice_servers_json,
                                          const uint8_t* shared_key, size_t shared_key_len, uint32_t width,
                                          uint32_t height, uint32_t fps, uint32_t max_bitrate_kbps, bool with_audio,
                                          char* err_buf, size_t err_len) {
    LkSessionConfig c = positional(url, token, ice_servers_json, width, height, fps, max_bitrate_kbps, with_audio);
    c.shared_key = shared_key;
    c.shared_key_len = shared_key_len;
    // The final true turns a null key into an error; without it, start() would take a null key as
    // a request for an unencrypted session.
    return start(c, err_buf, err_len, true);
}

LkPublisher* lk_publisher_start_with_options(const char* url, const char* token, const char* ice_servers_json,
                                             const LkStartOptions* o, uint32_t width, uint32_t height, uint32_t fps,
                                             uint32_t max_bitrate_kbps, bool with_audio, char* err_buf,
                                             size_t err_len) {
    LkSessionConfig c = positional(url, token, ice_servers_json, width, height, fps, max_bitrate_kbps, with_audio);
    // Null options give the same session as lk_publisher_start_with_ice. With a null key the key
    // length is ignored, and the layer count is checked later, in start().
    if (o) {
        c.layers = o->layers;
        if (o->shared_key) {
            c.shared_key = o->shared_key;
            c.shared_key_len = o->shared_key_len;
        }
    }
    return start(c, err_buf, err_len);
}

LkPublisher* lk_publisher_start(const char* url, const char* token, uint32_t width, uint32_t height, uint32_t fps,
                                uint32_t max_bitrate_kbps, bool with_audio, char* err_buf, size_t err_len) {
    return lk_publisher_start_with_ice(url, token, nullptr, width, height, fps, max_bitrate_kbps, with_audio, err_buf,
                                       err_len);
}

bool lk_publisher_encodes_video(const LkPublisher* p) { return p && p->encodes_video(); }

bool lk_publisher_encryption_failed(const LkPublisher* p) { return p && p->encryption_has_failed(); }

bool lk_publisher_set_shared_key(LkPublisher* p, const uint8_t* shared_key, size_t shared_key_len, uint32_t key_index) {
    // A session started without encryption cannot gain it here. Valid indexes run from 0 to
    // kKeyRingSize - 1, and the key must pass the same check as at start.
    if (!p || !p->is_encrypted() || !p->has_room() || key_index >= uint32_t(kKeyRingSize)) return false;
    if (!shared_key_problem(shared_key, shared_key_len).empty()) return false;
    return p->set_shared_key(std::string_view(reinterpret_cast<const char*>(shared_key), shared_key_len), key_index);
}

// Null is a no-op. The handle is gone afterwards, so no other call may still be using it or use it
// later.
void lk_publisher_stop(LkPublisher* p) {
    if (!p) return;
    refuse_blocking_on_worker("lk_publisher_stop");
    p->teardown();
    delete p;
}

bool lk_publisher_connected(const LkPublisher* p) { return p && p->is_connected(); }

size_t lk_publisher_video_config(const LkPublisher* p, LkVideoLayerConfig* out, size_t capacity) {
    if (!p || !out || capacity == 0) return 0;
    return p->video_config(out, capacity);
}

void lk_publisher_push_nv12(LkPublisher* p, const uint8_t* y, uint32_t y_stride, const uint8_t* uv, uint32_t uv_stride,
                            uint32_t width, uint32_t height, int64_t timestamp_us) {
    // A frame the engine cannot take is dropped: below 4 pixels on a side it aborts the process.
    if (!p || width < kMinSide || height < kMinSide || !y || !uv) return;
    // Once encryption has failed, pictures are dropped here; push_audio does the same with sound.
    if (p->encryption_has_failed()) return;
    p->push_nv12(y, y_stride, uv, uv_stride, width, height, timestamp_us);
}

bool lk_publisher_set_video_delay(LkPublisher* p, uint32_t delay_ms) {
    // The maximum itself is accepted, and 0 removes the hold.
    if (!p || delay_ms > kMaxVideoDelayMs) return false;
    try {
        // The new hold is built before the old one is swapped out, so an exception while building
        // it leaves the current setting in place.
        p->set_video_delay(std::chrono::milliseconds(delay_ms));
        return true;
    } catch (const std::exception&) {
        return false;  // no thread for the hold: pictures go on unheld
    }
}

// The count is per channel, so pcm must hold that many samples times the channel count,
// interleaved. Any length will do: what does not fill a 10 ms block waits for the next call.
void lk_publisher_push_audio(LkPublisher* p, const int16_t* pcm, uint32_t samples_per_channel) {
    if (!p || !p->has_audio()) return;
    if (!pcm || samples_per_channel == 0) return;
    if (p->encryption_has_failed()) return;
    p->push_audio(pcm, samples_per_channel);
}

uint64_t lk_publisher_bytes_sent(const LkPublisher* p) {
    // Zero can mean no session, no tracks or nothing sent. The worker check comes after this
    // because only a real query waits for the engine.
    if (!p || !p->has_tracks()) return 0;
    refuse_blocking_on_worker("lk_publisher_bytes_sent");
    return p->bytes_sent();
}

size_t lk_publisher_video_layers(const LkPublisher* p, LkVideoLayerStats* out, size_t capacity) {
    // The has_video_track test must stay ahead of the call, since Session::video_layers reads the
    // first track without checking that one exists.
    if (!p || !out || capacity == 0 || !p->has_video_track()) return 0;
    refuse_blocking_on_worker("lk_publisher_video_layers");
    return p->video_layers(out, capacity);
}

}  // extern "C"
