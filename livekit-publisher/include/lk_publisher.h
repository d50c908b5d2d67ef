/* Room publisher: joins a LiveKit room, publishes a screen-share video track (H.264, up to
 * two simulcast layers) and an optional screen-share audio track, takes NV12 frames and
 * 16-bit PCM, and reports bytes sent and per-layer statistics.
 *
 * Only the start functions report errors: null result plus a NUL-terminated message in the
 * caller's buffer. Every other function answers bad arguments by doing nothing, false or 0.
 * All strings are NUL-terminated UTF-8 owned by the caller; the library copies what it keeps.
 */
#ifndef QUORVIX_LK_PUBLISHER_H
#define QUORVIX_LK_PUBLISHER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque session; owned by the caller from a successful start until lk_publisher_stop. */
typedef struct LkPublisher LkPublisher;

/* One configured video layer, lower layer first. */
typedef struct LkVideoLayerConfig {
    uint32_t width;
    uint32_t height;
    uint32_t fps;
    uint32_t max_bitrate_kbps;
} LkVideoLayerConfig;

/* One sent video layer's statistics. `rid` is a bounded 8-byte field: NUL-padded, but a rid of
 * 8 bytes has no terminating NUL. */
typedef struct LkVideoLayerStats {
    char rid[8];
    uint64_t bytes_sent;
    uint32_t width;
    uint32_t height;
    double fps;
    bool active;
    double available_outgoing_bitrate;
    uint32_t frames_encoded;
    double total_encode_time;
    char quality_limitation_reason[16];
} LkVideoLayerStats;

LkPublisher *lk_publisher_start_with_ice(const char *url, const char *token,
                                         const char *ice_servers_json, uint32_t width,
                                         uint32_t height, uint32_t fps,
                                         uint32_t max_bitrate_kbps, bool with_audio,
                                         char *err_buf, size_t err_len);

LkPublisher *lk_publisher_start(const char *url, const char *token, uint32_t width,
                                uint32_t height, uint32_t fps, uint32_t max_bitrate_kbps,
                                bool with_audio, char *err_buf, size_t err_len);

/* Leaves the room and frees the session. Blocks: within 1 s of the last publication it first waits
 * out that second (the engine can lose a leave sent mid-negotiation), then up to 10 s for the engine
 * to confirm. */
void lk_publisher_stop(LkPublisher *publisher);

/* Like lk_publisher_start_with_ice, with end-to-end encryption: every video and audio frame is
 * encrypted (AES-GCM) before it leaves, under keys derived from `shared_key` as LiveKit's clients
 * derive them from a shared passphrase (PBKDF2, their default salt), key index 0. `shared_key` is
 * `shared_key_len` bytes (8 to 1024, any values; a passphrase is its UTF-8 bytes). The session
 * fails to start rather than publish a track the engine does not encrypt. */
LkPublisher *lk_publisher_start_encrypted(const char *url, const char *token,
                                          const char *ice_servers_json, const uint8_t *shared_key,
                                          size_t shared_key_len, uint32_t width, uint32_t height,
                                          uint32_t fps, uint32_t max_bitrate_kbps, bool with_audio,
                                          char *err_buf, size_t err_len);

/* Start options beyond the plain start's arguments. Zero-filled, they ask for nothing more. */
typedef struct LkStartOptions {
    /* Video layers: 0 lets the size decide (two simulcast layers coded by the engine above
     * 1280x720, else one); 1 one layer at the share's size, coded by the library's own encoder;
     * 2 two layers where the size allows them. Any other value refuses the start. */
    uint32_t layers;
    /* End-to-end encryption as for lk_publisher_start_encrypted; null for a clear session. */
    const uint8_t *shared_key;
    size_t shared_key_len;
} LkStartOptions;

/* lk_publisher_start_with_ice with the options above (null: none). */
LkPublisher *lk_publisher_start_with_options(const char *url, const char *token,
                                             const char *ice_servers_json,
                                             const LkStartOptions *options, uint32_t width,
                                             uint32_t height, uint32_t fps,
                                             uint32_t max_bitrate_kbps, bool with_audio,
                                             char *err_buf, size_t err_len);

/* True when the session codes its video itself (a one-layer share): every picture pushed is
 * coded once, and refined and repeated as a key frame by the library when needed, so a caller
 * need not push a still picture again. */
bool lk_publisher_encodes_video(const LkPublisher *publisher);

/* Key rotation of an encrypted session: installs `shared_key` (same bounds as above) at
 * `key_index` (0 to 15) and encrypts every following frame with it. Receivers pick the key by the
 * index each frame carries, so they should hold the new key before this is called. False (and
 * nothing changed) for a clear session, bad arguments, or a key the engine did not take. */
bool lk_publisher_set_shared_key(LkPublisher *publisher, const uint8_t *shared_key,
                                 size_t shared_key_len, uint32_t key_index);

/* True once the engine reported that it could not encrypt one of the session's tracks. From then
 * on the session pushes no media; the caller should stop it. Always false for clear sessions. */
bool lk_publisher_encryption_failed(const LkPublisher *publisher);

bool lk_publisher_connected(const LkPublisher *publisher);

void lk_publisher_push_nv12(LkPublisher *publisher, const uint8_t *y_plane, uint32_t y_stride,
                            const uint8_t *uv_plane, uint32_t uv_stride, uint32_t width,
                            uint32_t height, int64_t timestamp_us);

/* Holds every picture pushed from now on for `delay_ms` (at most 1000) before it goes to the
 * engine, 0 for none. The engine stamps a picture when it gets it and a block of sound when it
 * sends it, so sound recorded beside the picture and pushed later is placed that much behind it;
 * holding the picture by the sound's way to the engine lets a viewer's lip sync line them up.
 * Pictures still held when the delay changes or the session stops are dropped. False for bad
 * arguments. */
bool lk_publisher_set_video_delay(LkPublisher *publisher, uint32_t delay_ms);

void lk_publisher_push_audio(LkPublisher *publisher, const int16_t *pcm,
                             uint32_t samples_per_channel);

uint64_t lk_publisher_bytes_sent(LkPublisher *publisher);

size_t lk_publisher_video_layers(LkPublisher *publisher, LkVideoLayerStats *out,
                                 size_t capacity);

size_t lk_publisher_video_config(const LkPublisher *publisher, LkVideoLayerConfig *out,
                                 size_t capacity);

#ifdef __cplusplus
}
#endif

#endif
