// Plain rules of the x11 backend: which playing streams a capture hears, and frame fitting.
#include "platform/linux/frames.h"
#include "platform/linux/pulse.h"

#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

using namespace quorvix::linuxdesk;

// Checks rules of the audio and frame code with plain numbers and a made-up process tree, so apart
// from the lookup of this process's real parent the results don't depend on what is running. Each
// table-driven test runs its rows through one function and compares the result with the expected
// value in the row. A failed row doesn't stop the ones after it, and its name or source size is
// printed with the failure.
TEST(AudioBacklog, AStreamThatFellBehindGoesBackToThePrime) {
    // Counts are in samples over all channels, so ms10 is 10 ms of sound and the prime is 20 ms.
    // The stalled row holds 120 ms and must drop 100 ms to get back to it.
    const size_t ms10 = kAudioRate / 100 * kAudioChannels, prime = 2 * ms10;
    struct Case {
        const char* name;
        size_t buffered;
        bool primed;
        size_t left;
    } cases[] = {
        {"a new stream waits for its prime", ms10, false, ms10},
        {"a new stream starts at the prime, not at its backlog", 9 * ms10, false, prime},
        {"a running stream keeps a little jitter", 4 * ms10, true, 4 * ms10},
        // A mixer stall of 100 ms: without the cut the sound stays 100 ms later than the picture
        // for as long as the stream plays.
        {"a running stream beyond the bound is cut back", 12 * ms10, true, prime},
        {"a drained running stream keeps what it has", ms10 / 2, true, ms10 / 2},
    };
    // The subtraction is unsigned: dropping more than is buffered would wrap to a huge number and
    // fail the row.
    for (const auto& c : cases) EXPECT_EQ(c.buffered - backlogToDrop(c.buffered, c.primed), c.left) << c.name;
}

TEST(AudioRule, StreamsAreJudgedByTheirProcessAndItsAncestors) {
    // 1 ← 100 (host app) ← 200 (helper)
    //                    ← 300 (host app's audio process)
    // 1 ← 400 (music player) ← 500 (its audio process)
    std::map<int32_t, int32_t> parents{{100, 1}, {200, 100}, {300, 100}, {400, 1}, {500, 400}};
    // A pid missing from the map has parent 0, which ends the chain: 500, 400, 1, 0. The count
    // check keeps the lookup from adding entries to the map.
    ParentOf parentOf = [&](int32_t p) { return parents.count(p) ? parents[p] : 0; };
    using K = AudioRule::Kind;
    struct Case {
        const char* name;
        K kind;
        std::vector<int32_t> pids;
        bool excludeOwn;
        int32_t stream;
        bool heard;
    } cases[] = {
        {"display hears other apps", K::AllExcept, {100}, true, 400, true},
        {"display hears an app's audio process", K::AllExcept, {100}, true, 500, true},
        {"display leaves the host app out", K::AllExcept, {100}, true, 100, false},
        {"... and the host app's audio process", K::AllExcept, {100}, true, 300, false},
        {"own audio excluded on request", K::AllExcept, {100}, true, 200, false},
        {"own audio kept although the host app is excluded", K::AllExcept, {100}, false, 200, true},
        {"unattributed stream heard by a display", K::AllExcept, {}, true, 0, true},
        {"application hears itself", K::Only, {400}, true, 400, true},
        {"application hears its audio process", K::Only, {400}, true, 500, true},
        {"application does not hear others", K::Only, {400}, false, 300, false},
        {"application does not hear the helper", K::Only, {400}, false, 200, false},
        {"unattributed stream not heard by an application", K::Only, {400}, true, 0, false},
    };
    for (const Case& c : cases) {
        // The helper is always 200, a child of the excluded 100, so the row with excludeOwn false
        // shows that this flag outranks the ancestor match.
        AudioRule rule{c.kind, c.pids, 200, c.excludeOwn};
        EXPECT_EQ(isHeard(rule, c.stream, parentOf), c.heard) << c.name;
    }
}

TEST(AudioRule, ParentOfThisProcessIsReadFromProc) {
    EXPECT_EQ(procParent(getpid()), getppid());
    // This pid is far above the largest Linux can assign, so no process has it and the answer must
    // be 0.
    EXPECT_EQ(procParent(0x7ffffff0), 0);
}

TEST(FitInside, KeepsTheAspectRatioInEvenPixels) {
    struct Case {
        int sw, sh, tw, th;
        FitRect want;
    } cases[] = {
        {1280, 720, 640, 360, {0, 0, 640, 360}},  {1281, 721, 640, 360, {0, 0, 640, 360}},  // rounding: same aspect
        {400, 400, 640, 360, {140, 0, 360, 360}}, {800, 200, 400, 400, {0, 150, 400, 100}},
        {1, 1000, 100, 100, {48, 0, 2, 100}},  // never thinner than 2
    };
    for (const Case& c : cases) {
        // 800x200 into 400x400 halves to 400x100, centred at y = (400 - 100) / 2 = 150. For 1x1000
        // the width is raised to 2, and the centred x of 49 becomes the even 48.
        FitRect r = fitInside(c.sw, c.sh, c.tw, c.th);
        EXPECT_EQ(r.x, c.want.x) << c.sw << "x" << c.sh;
        EXPECT_EQ(r.y, c.want.y) << c.sw << "x" << c.sh;
        EXPECT_EQ(r.w, c.want.w) << c.sw << "x" << c.sh;
        EXPECT_EQ(r.h, c.want.h) << c.sw << "x" << c.sh;
    }
}
