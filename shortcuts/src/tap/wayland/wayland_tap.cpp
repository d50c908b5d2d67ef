// The tap of a Wayland session whose desktop offers no GlobalShortcuts portal. Wayland gives no
// client the keys typed into another one, so the tap is never allowed, and says why, instead of
// seeing keys only while an Xwayland window has focus.
#include "tap/key_tap.h"

namespace shortcuts::tap {
namespace {

class WaylandTap : public KeyTap {
public:
    bool preflight() override { return false; }
    bool request() override { return false; }
    bool create(Callback) override { return false; }
    void enable() override {}
    int fd() override { return -1; }
    void dispatch() override {}
    std::string deniedMessage() const override {
        return "Input Monitoring denied: global keys cannot be seen on this desktop (Wayland shows no "
               "application the keys typed into another)";
    }
};

}  // namespace

std::unique_ptr<KeyTap> makeWaylandTap() { return std::make_unique<WaylandTap>(); }

}  // namespace shortcuts::tap
