// The X11 capture stream's class, shared by its two source files: stream.cpp (its life: set-up,
// the video loop, tear-down) and stream_windows.cpp (which windows a display share shows, kept
// off screen and composed into its picture).
#ifndef QUORVIX_X11_X11_STREAM_H
#define QUORVIX_X11_X11_STREAM_H

#include "grab.h"
#include "platform/linux/sample_stream.h"
#include "platform/platform.h"
#include "redirect.h"
#include "xconn.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvix::x11 {

class X11Stream final : public linuxdesk::SampleStream {
public:
    X11Stream(const platform::ContentFilter& f, const platform::StreamConfiguration& cfg,
              platform::StreamOutput& delegate)
        : filter_(f), cfg_(cfg), delegate_(delegate) {}

    ~X11Stream() override { halt(); }

private:
    // What the video loop keeps from one pass to the next.
    struct Loop {
        Display* d = nullptr;
        bool isWindow = false, someWindows = false, nv12 = false;
        int depthLimit = 1, rootDepth = 0, tw = 2, th = 2, xfd = -1;
        linuxdesk::ReadPacer pacer;
        linuxdesk::RepaintSettle settle;
        std::vector<uint8_t> scratch{};
        bool dirty = true;  // something shown may have changed since the last read
        int lastPx = INT32_MIN, lastPy = INT32_MIN;
    };
    // What one pass has learnt.
    struct Pass {
        bool periodic = false, timed = false, damaged = false;
        int originX = 0, originY = 0;
    };
    enum class Step { Read, Skip, Stop };

    // The video thread: setUp, then passes of the loop until the stream ends (each: awaitWake;
    // takeEvents, followWindow, watchPointer, refreshWindows mark what changed; paceRead decides;
    // handOver reads and delivers), then releaseX.
    void run(platform::StartCompletion completion) override;
    bool setUp(platform::StartCompletion& completion);
    Loop makeLoop() const;
    bool pass(Loop& loop);
    bool awaitWake(const Loop& loop);
    bool takeEvents(Loop& loop, Pass& p);
    bool followWindow(Loop& loop, Pass& p);
    void watchPointer(Loop& loop);
    bool refreshWindows(const Loop& loop);
    Step paceRead(Loop& loop, const Pass& p);
    void clearDamage();
    std::optional<BgrxView> read(const Loop& loop, const Pass& p);
    void handOver(Loop& loop, const Pass& p);
    bool setUpX(std::string& error);
    void releaseX();
    bool trackTree();
    bool applicationGone() const;
    void keepIncluded(bool composed);
    bool keptReady() const;
    void retakeLost();
    bool routeDamage(const XEvent& ev);
    bool included(int32_t pid, ::Window client) const;
    std::optional<BgrxView> grabComposed();
    bool excludedVisible();

    platform::ContentFilter filter_;
    platform::StreamConfiguration cfg_;
    platform::StreamOutput& delegate_;

    // Video thread state.
    std::unique_ptr<XConn> conn_;
    std::unique_ptr<Grabber> grabber_;
    int damageEvent_ = 0;
    bool haveDamage_ = false, haveFixes_ = false;
    int fixesEvent_ = 0;
    std::vector<Damage> damages_;
    struct Top {
        int32_t pid = 0;
        ::Window client = 0;
        Damage damage = 0;
    };
    std::map<::Window, Top> tops_;
    std::vector<::Window> stacking_;
    bool treeDirty_ = true;
    std::vector<uint8_t> compose_;
    platform::Rect region_;
    // Windows kept off screen for this stream: the captured window, or while a display is built
    // from some windows only, those windows. Declared after conn_: released before it.
    std::unique_ptr<WindowRedirect> keptWindow_;
    std::map<::Window, std::unique_ptr<WindowRedirect>> kept_;
    bool composed_ = false;
};

}  // namespace quorvix::x11

#endif
