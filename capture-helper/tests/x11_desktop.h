// Test desktop for the x11 backend: a private Xvfb (display number chosen by the server), a
// private PulseAudio server with a null sink, and small X clients; everything is stopped at the end.
#ifndef QUORVIX_X11_TEST_DESKTOP_H
#define QUORVIX_X11_TEST_DESKTOP_H

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvix::x11test {

// A child process with pipes on its stdin and stdout.
class Proc {
public:
    static std::unique_ptr<Proc> spawn(const std::vector<std::string>& argv,
                                       const std::map<std::string, std::string>& env = {});
    ~Proc();
    // The next line of output, waiting at most `seconds`.
    std::optional<std::string> readLine(double seconds);
    void writeLine(const std::string& line);
    void writeRaw(const void* data, size_t size);
    // Sends a command and waits for the client's "ok".
    bool command(const std::string& line, double seconds = 5);
    pid_t pid() const { return pid_; }
    void stop();

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffered_;
};

struct TestWindow {
    std::unique_ptr<Proc> proc;
    unsigned long id = 0;
};

class Desktop {
public:
    // Starts Xvfb (one screen, by default 1280x720 at depth 24, with further server arguments)
    // and PulseAudio; sets DISPLAY and PULSE_SERVER for this process. Throws on error.
    explicit Desktop(const std::string& screen = "1280x720x24", const std::vector<std::string>& serverArgs = {});
    ~Desktop();

    // A test window (x11_testwin): args as its command line.
    TestWindow window(const std::vector<std::string>& args);

    const std::string& display() const { return display_; }
    const std::string& pulseServer() const { return pulseServer_; }

private:
    pid_t xvfbPid_ = -1;
    std::unique_ptr<Proc> pulse_;
    std::string display_, pulseServer_, runtimeDir_;
};

// Top-level windows whose contents some client keeps off screen, as any client sees it.
std::vector<unsigned long> redirectedWindows();

// Moves the pointer as a user would (XTEST); false when the server cannot be reached.
bool movePointer(int x, int y);

// Polls `pred` until it holds or `seconds` pass.
template <class Pred>
bool eventually(Pred pred, double seconds);

}  // namespace quorvix::x11test

#include <chrono>
#include <thread>

template <class Pred>
bool quorvix::x11test::eventually(Pred pred, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

#endif
