/* The records cross a C boundary: their layout is the standard C layout of the declared
 * field order, and the header compiles as plain C. */
#include "lk_publisher.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

_Static_assert(sizeof(LkVideoLayerConfig) == 16, "four u32 fields");
_Static_assert(offsetof(LkVideoLayerConfig, max_bitrate_kbps) == 12, "field order");
_Static_assert(offsetof(LkVideoLayerStats, rid) == 0, "rid first");
_Static_assert(offsetof(LkVideoLayerStats, bytes_sent) == 8, "u64 after 8 chars");
_Static_assert(offsetof(LkVideoLayerStats, width) == 16, "width");
_Static_assert(offsetof(LkVideoLayerStats, height) == 20, "height");
_Static_assert(offsetof(LkVideoLayerStats, fps) == 24, "fps");
_Static_assert(offsetof(LkVideoLayerStats, active) == 32, "active");
_Static_assert(offsetof(LkVideoLayerStats, available_outgoing_bitrate) == 40, "aligned double");
_Static_assert(offsetof(LkVideoLayerStats, frames_encoded) == 48, "frames_encoded");
_Static_assert(offsetof(LkVideoLayerStats, total_encode_time) == 56, "total_encode_time");
_Static_assert(offsetof(LkVideoLayerStats, quality_limitation_reason) == 64, "reason");
_Static_assert(sizeof(LkVideoLayerStats) == 80, "size");

/* The size comes first, so a library can read it before knowing which members a caller has. */
_Static_assert(offsetof(LkSessionConfig, struct_size) == 0, "struct_size first");
_Static_assert(offsetof(LkSessionConfig, url) == sizeof(size_t), "url");
_Static_assert(offsetof(LkSessionConfig, token) == 2 * sizeof(void*), "token");
_Static_assert(offsetof(LkSessionConfig, ice_servers_json) == 3 * sizeof(void*), "ice");
_Static_assert(offsetof(LkSessionConfig, shared_key) == 4 * sizeof(void*), "key");
_Static_assert(offsetof(LkSessionConfig, shared_key_len) == 5 * sizeof(void*), "key length");
_Static_assert(offsetof(LkSessionConfig, width) == 6 * sizeof(void*), "width");
_Static_assert(offsetof(LkSessionConfig, max_bitrate_kbps) == offsetof(LkSessionConfig, width) + 12, "u32s");
_Static_assert(offsetof(LkSessionConfig, layers) == offsetof(LkSessionConfig, width) + 16, "layers");
_Static_assert(offsetof(LkSessionConfig, with_audio) == offsetof(LkSessionConfig, width) + 20, "with_audio last");

/* The limits are plain integer constants a C caller can use in its own constant expressions. */
_Static_assert(LK_PUBLISHER_MIN_SIDE == 16 && LK_PUBLISHER_MAX_WIDTH == 1920 && LK_PUBLISHER_MAX_HEIGHT == 1080,
               "sizes");
_Static_assert(LK_PUBLISHER_MIN_SHARED_KEY_BYTES == 8 && LK_PUBLISHER_MAX_SHARED_KEY_BYTES == 1024 &&
                   LK_PUBLISHER_MIN_DISTINCT_KEY_BYTES == 4 && LK_PUBLISHER_KEY_RING_SIZE == 16,
               "keys");
_Static_assert(LK_PUBLISHER_MAX_VIDEO_DELAY_MS == 1000, "hold");

/* A config the size of a later header's: ours, then members this library does not know. */
typedef struct LaterConfig {
    LkSessionConfig known;
    uint64_t added;
} LaterConfig;

static int failures = 0;

static void expect_error(const char* what, const LkSessionConfig* config, const char* want) {
    char err[256];
    memset(err, 1, sizeof err);
    LkPublisher* p = lk_publisher_start_session(config, err, sizeof err);
    if (p != NULL || strstr(err, want) == NULL) {
        fprintf(stderr, "%s: wanted an error with \"%s\", got %s\n", what, want, p ? "a session" : err);
        if (p) lk_publisher_stop(p);
        ++failures;
    }
}

int main(void) {
    char err[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    /* A null url must be refused with a message cut to the buffer. */
    LkPublisher* p = lk_publisher_start(NULL, "t", 2, 2, 1, 1, false, err, sizeof err);
    if (!(p == NULL && err[7] == '\0')) ++failures;

    /* Every config below lacks a url: one the library can read gets as far as refusing that. */
    LaterConfig later;
    memset(&later, 0, sizeof later);
    later.known.token = "t";
    later.known.width = 640;
    later.known.height = 360;
    later.known.fps = 15;

    expect_error("null config", NULL, "invalid session config: null");
    later.known.struct_size = 0;
    expect_error("size 0", &later.known, "invalid session config: struct_size 0");
    later.known.struct_size = offsetof(LkSessionConfig, with_audio);
    expect_error("size short of the last member", &later.known, "invalid session config: struct_size");
    later.known.struct_size = offsetof(LkSessionConfig, with_audio) + sizeof(bool);
    expect_error("size without tail padding", &later.known, "null string");
    later.known.struct_size = sizeof(LkSessionConfig);
    expect_error("this header's size", &later.known, "null string");
    later.known.struct_size = sizeof later;
    expect_error("a later header's size, nothing more asked", &later.known, "null string");
    later.added = 1;
    expect_error("a later header's size asking for more", &later.known, "members this library does not know");
    return failures == 0 ? 0 : 1;
}
