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
    void run(platform::StartCompletion completion) override;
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
