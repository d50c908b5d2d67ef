/* The records cross a C boundary: their layout is the standard C layout of the declared
 * field order, and the header compiles as plain C. */
#include "lk_publisher.h"

#include <stddef.h>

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

int main(void) {
    char err[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    /* A null url must be refused with a message cut to the buffer. */
    LkPublisher *p = lk_publisher_start(NULL, "t", 2, 2, 1, 1, false, err, sizeof err);
    return (p == NULL && err[7] == '\0') ? 0 : 1;
}
