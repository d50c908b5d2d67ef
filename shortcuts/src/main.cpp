// quorvix-shortcuts: global keyboard accelerators for the host app, over stdin/stdout.
//
// Two threads. The reader thread only reads standard input and hands each line to the main
// thread; the main thread runs one loop that serves both those lines and the key tap, so a
// key event is never handled in the middle of a command and no state needs a lock.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "accel.h"
#include "helper.h"
#include "quorvix_version.h"
#include "tap/key_tap.h"

namespace {

// A longer line cannot be a command: it is answered as malformed (handed on as an empty line)
// instead of growing the buffer without end.
constexpr size_t kMaxLine = 1 << 20;

// Lines from the reader thread to the main thread, in input order.
class Inbox {
public:
    Inbox() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) std::_Exit(1);
    }
    int fd() const { return fd_; }

    void post(std::string line) {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        }
        uint64_t one = 1;
        while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {}
    }

    // Takes every waiting line (main thread).
    std::deque<std::string> take() {
        uint64_t n;
        while (read(fd_, &n, sizeof n) < 0 && errno == EINTR) {}
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    int fd_;
    std::mutex mutex_;
    std::deque<std::string> lines_;
};

void readerLoop(Inbox& inbox) {
    std::string line;
    bool overlong = false;
    char buf[65536];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of input ends the process at once; commands still queued go unanswered.
            if (!line.empty() || overlong) inbox.post(overlong ? std::string() : line);
            std::_Exit(0);
        }
        std::string_view chunk(buf, static_cast<size_t>(n));
        while (!chunk.empty()) {
            size_t lf = chunk.find('\n');
            std::string_view piece = chunk.substr(0, lf);
            if (!overlong) {
                if (line.size() + piece.size() > kMaxLine) {
                    overlong = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line.append(piece);
                }
            }
            if (lf == std::string_view::npos) break;
            inbox.post(overlong ? std::string() : std::move(line));
            line.clear();
            overlong = false;
            chunk.remove_prefix(lf + 1);
        }
    }
}

// One write per event line, so a reader never sees half a line.
void writeLine(std::string_view line) {
    while (!line.empty()) {
        ssize_t n = write(STDOUT_FILENO, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the host app stopped reading: the event is dropped
        line.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A closed output pipe must not kill the helper; the write just fails.
    std::signal(SIGPIPE, SIG_IGN);

    bool noPrompt = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--no-prompt") noPrompt = true;
        // Release identification, outside the protocol: nothing else starts.
        if (std::string_view(argv[i]) == "--version") {
            std::printf("quorvix-shortcuts %s (commit %s, engine %s)\n", QUORVIX_VERSION, QUORVIX_COMMIT,
                        QUORVIX_ENGINE_VERSION);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }

    shortcuts::keyCodes();  // the name table is built once, before anything else runs

    // Process-wide, created once, never freed.
    auto* tap = shortcuts::tap::makeTap().release();
    auto* helper = new shortcuts::Helper(*tap, writeLine);
    auto* inbox = new Inbox;

    helper->start(noPrompt);  // "ready" is written before the reader exists
    std::thread(readerLoop, std::ref(*inbox)).detach();

    for (;;) {
        tap->dispatch();  // events Xlib has already read off the socket do not wake poll
        pollfd fds[2] = {{inbox->fd(), POLLIN, 0}, {tap->fd(), POLLIN, 0}};
        int nfds = fds[1].fd >= 0 ? 2 : 1;
        if (poll(fds, nfds, -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            for (const std::string& line : inbox->take()) {
                helper->handle(line);
                tap->dispatch();  // keep key events in step with the commands around them
            }
        }
    }
}
