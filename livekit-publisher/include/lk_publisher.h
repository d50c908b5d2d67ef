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

/* Limits the library applies; callers that check requests before a start use these. */
/* Sides below this are refused at start: the engine aborts on a frame cropped to nothing (a side
 * below 4) and its encoder sends nothing below 16. Pushed pictures that small are dropped. */
#define LK_PUBLISHER_MIN_SIDE 16
/* The largest size a session announces; a larger request is announced at this cap. */
#define LK_PUBLISHER_MAX_WIDTH 1920
#define LK_PUBLISHER_MAX_HEIGHT 1080
/* Shared keys: length bounds in bytes, and the fewest different byte values a key may have
 * (fewer is a pattern such as "abababab", refused as too weak). */
#define LK_PUBLISHER_MIN_SHARED_KEY_BYTES 8
#define LK_PUBLISHER_MAX_SHARED_KEY_BYTES 1024
#define LK_PUBLISHER_MIN_DISTINCT_KEY_BYTES 4
/* Key indexes of lk_publisher_set_shared_key: 0 to LK_PUBLISHER_KEY_RING_SIZE - 1. */
#define LK_PUBLISHER_KEY_RING_SIZE 16
/* The longest picture hold of lk_publisher_set_video_delay. */
#define LK_PUBLISHER_MAX_VIDEO_DELAY_MS 1000

/* Opaque session; owned by the caller from a successful start until lk_publisher_stop.
 *
 * Threading. Every call on a session may overlap every other call on it, from any thread, except
 * lk_publisher_stop: every other call on the session must have returned before the stop starts,
 * and none may start after it. Overlapping calls are safe, not ordered: pictures (and blocks of
 * sound) pushed from two threads at once reach the room in the order the calls get in, so a
 * caller that cares about order pushes each from one thread; key changes are made one at a time
 * (a second waits for the first). lk_publisher_connected, lk_publisher_encryption_failed,
 * lk_publisher_encodes_video and lk_publisher_video_config read flags and what the start fixed
 * and never block. The start functions, lk_publisher_stop, lk_publisher_bytes_sent and
 * lk_publisher_video_layers wait on the network (bounded) and abort the process when called
 * from one of the library's own threads. Separate sessions are independent. */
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

LkPublisher* lk_publisher_start_with_ice(const char* url, const char* token, const char* ice_servers_json,
                                         uint32_t width, uint32_t height, uint32_t fps, uint32_t max_bitrate_kbps,
                                         bool with_audio, char* err_buf, size_t err_len);

LkPublisher* lk_publisher_start(const char* url, const char* token, uint32_t width, uint32_t height, uint32_t fps,
                                uint32_t max_bitrate_kbps, bool with_audio, char* err_buf, size_t err_len);

/* Leaves the room and frees the session. Blocks: within 1 s of the last publication it first waits
 * out that second (the engine can lose a leave sent mid-negotiation), then up to 10 s for the engine
 * to confirm. */
void lk_publisher_stop(LkPublisher* publisher);

/* Like lk_publisher_start_with_ice, with end-to-end encryption: every video and audio frame is
 * encrypted (AES-GCM) before it leaves, under keys derived from `shared_key` as LiveKit's clients
 * derive them from a shared passphrase (PBKDF2, their default salt), key index 0. `shared_key` is
 * `shared_key_len` bytes (8 to 1024, any values; a passphrase is its UTF-8 bytes). The session
 * fails to start rather than publish a track the engine does not encrypt. */
LkPublisher* lk_publisher_start_encrypted(const char* url, const char* token, const char* ice_servers_json,
                                          const uint8_t* shared_key, size_t shared_key_len, uint32_t width,
                                          uint32_t height, uint32_t fps, uint32_t max_bitrate_kbps, bool with_audio,
                                          char* err_buf, size_t err_len);

/* Everything a start takes, for lk_publisher_start_session. `struct_size` is
 * sizeof(LkSessionConfig) as the caller compiled it: members added to the end later are read
 * only when the caller's size covers them (else taken as zero), so a caller built against this
 * header keeps working with a later library. A size short of the members below, or one beyond
 * them whose extra bytes are not all zero (a request this library cannot honour), refuses the
 * start. Zero-filled apart from the size, the optional members ask for nothing. A later member
 * goes at or beyond this version's sizeof (never into the padding after `with_audio`), so that
 * this library sees it among the extra bytes. */
typedef struct LkSessionConfig {
    size_t struct_size;
    const char* url;              /* required */
    const char* token;            /* required; a secret */
    const char* ice_servers_json; /* null: the server's own ICE servers */
    /* End-to-end encryption as for lk_publisher_start_encrypted; null for a clear session. */
    const uint8_t* shared_key;
    size_t shared_key_len;
    uint32_t width;
    uint32_t height;
    uint32_t fps;
    uint32_t max_bitrate_kbps;
    uint32_t layers; /* as LkStartOptions.layers */
    bool with_audio;
} LkSessionConfig;

/* The start every other start function is a form of: joins the room and publishes as `config`
 * asks. Null with a message in `err_buf` when it cannot. */
LkPublisher* lk_publisher_start_session(const LkSessionConfig* config, char* err_buf, size_t err_len);

/* Start options beyond the plain start's arguments. Zero-filled, they ask for nothing more. */
typedef struct LkStartOptions {
    /* Video layers: 0 lets the size decide (two simulcast layers coded by the engine above
     * 1280x720, else one); 1 one layer at the share's size, coded by the library's own encoder;
     * 2 two layers where the size allows them. Any other value refuses the start. */
    uint32_t layers;
    /* End-to-end encryption as for lk_publisher_start_encrypted; null for a clear session. */
    const uint8_t* shared_key;
    size_t shared_key_len;
} LkStartOptions;

/* lk_publisher_start_with_ice with the options above (null: none). */
LkPublisher* lk_publisher_start_with_options(const char* url, const char* token, const char* ice_servers_json,
                                             const LkStartOptions* options, uint32_t width, uint32_t height,
                                             uint32_t fps, uint32_t max_bitrate_kbps, bool with_audio, char* err_buf,
                                             size_t err_len);

/* True when the session codes its video itself (a one-layer share): every picture pushed is
 * coded once, and refined and repeated as a key frame by the library when needed, so a caller
 * need not push a still picture again. */
bool lk_publisher_encodes_video(const LkPublisher* publisher);

/* Key rotation of an encrypted session: installs `shared_key` (same bounds as above) at
 * `key_index` (0 to 15) and encrypts every following frame with it. Receivers pick the key by the
 * index each frame carries, so they should hold the new key before this is called. False (and
 * nothing changed) for a clear session, bad arguments, or a key the engine did not take. */
bool lk_publisher_set_shared_key(LkPublisher* publisher, const uint8_t* shared_key, size_t shared_key_len,
                                 uint32_t key_index);

/* True once the engine reported that it could not encrypt one of the session's tracks. From then
 * on the session pushes no media; the caller should stop it. Always false for clear sessions. */
bool lk_publisher_encryption_failed(const LkPublisher* publisher);

bool lk_publisher_connected(const LkPublisher* publisher);

void lk_publisher_push_nv12(LkPublisher* publisher, const uint8_t* y_plane, uint32_t y_stride, const uint8_t* uv_plane,
                            uint32_t uv_stride, uint32_t width, uint32_t height, int64_t timestamp_us);

/* Holds every picture pushed from now on for `delay_ms` (at most LK_PUBLISHER_MAX_VIDEO_DELAY_MS) before it goes to the
 * engine, 0 for none. The engine stamps a picture when it gets it and a block of sound when it
 * sends it, so sound recorded beside the picture and pushed later is placed that much behind it;
 * holding the picture by the sound's way to the engine lets a viewer's lip sync line them up.
 * Pictures still held when the delay changes or the session stops are dropped. False for bad
 * arguments. */
bool lk_publisher_set_video_delay(LkPublisher* publisher, uint32_t delay_ms);

void lk_publisher_push_audio(LkPublisher* publisher, const int16_t* pcm, uint32_t samples_per_channel);

/* Blocks up to 10 s for each track's figures. */
uint64_t lk_publisher_bytes_sent(const LkPublisher* publisher);

/* Blocks up to 10 s for the video track's figures. */
size_t lk_publisher_video_layers(const LkPublisher* publisher, LkVideoLayerStats* out, size_t capacity);

size_t lk_publisher_video_config(const LkPublisher* publisher, LkVideoLayerConfig* out, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif
