/* Stand-in until the engine-backed library is built: every start fails with a clear message,
 * every other call is a no-op, exactly as the interface answers for a missing session. */
#include "lk_publisher.h"

#include <string.h>

/* Both start functions end here, and the NULL return is the failure signal even when no text can
   be delivered. The message is cut to fit and still terminated: with err_len 5 the caller gets
   "room" and a NUL. A null buffer or zero length leaves memory untouched. */
static LkPublisher *fail(char *err_buf, size_t err_len) {
    static const char msg[] = "room publisher not available in this build";
    if (err_buf && err_len > 0) {
        size_t n = strlen(msg);
        /* The err_len > 0 test above keeps this subtraction from wrapping round to a huge size_t. */
        if (n > err_len - 1) n = err_len - 1;
        memcpy(err_buf, msg, n);
        err_buf[n] = '\0';
    }
    return NULL;
}

LkPublisher *lk_publisher_start_with_ice(const char *url, const char *token, const char *ice,
                                         uint32_t w, uint32_t h, uint32_t fps, uint32_t kbps,
                                         bool audio, char *err_buf, size_t err_len) {
    (void)url; (void)token; (void)ice; (void)w; (void)h; (void)fps; (void)kbps; (void)audio;
    return fail(err_buf, err_len);
}

LkPublisher *lk_publisher_start(const char *url, const char *token, uint32_t w, uint32_t h,
                                uint32_t fps, uint32_t kbps, bool audio, char *err_buf,
                                size_t err_len) {
    /* Delegates with a null ICE text, so both entry points fail with the same message and the same
       truncation. */
    return lk_publisher_start_with_ice(url, token, NULL, w, h, fps, kbps, audio, err_buf, err_len);
}

void lk_publisher_stop(LkPublisher *p) { (void)p; }
bool lk_publisher_connected(const LkPublisher *p) { (void)p; return false; }
void lk_publisher_push_nv12(LkPublisher *p, const uint8_t *y, uint32_t ys, const uint8_t *uv,
                            uint32_t uvs, uint32_t w, uint32_t h, int64_t ts) {
    (void)p; (void)y; (void)ys; (void)uv; (void)uvs; (void)w; (void)h; (void)ts;
}
void lk_publisher_push_audio(LkPublisher *p, const int16_t *pcm, uint32_t n) {
    (void)p; (void)pcm; (void)n;
}
uint64_t lk_publisher_bytes_sent(LkPublisher *p) { (void)p; return 0; }
/* The output array stays unwritten; the returned 0 tells a caller looping over the count to read
   no entry. */
size_t lk_publisher_video_layers(LkPublisher *p, LkVideoLayerStats *o, size_t c) {
    (void)p; (void)o; (void)c; return 0;
}
size_t lk_publisher_video_config(const LkPublisher *p, LkVideoLayerConfig *o, size_t c) {
    (void)p; (void)o; (void)c; return 0;
}
