/*
 * Gives X11 tests a desktop of their own: a virtual X server, a PulseAudio daemon with a null
 * sink, and small window programs driven over pipes. The Desktop constructor starts the X server,
 * learns its display number and puts it in DISPLAY, then starts PulseAudio and sets PULSE_SERVER;
 * children started later inherit both variables. Proc carries the line protocol with a child: a
 * test window first reports its id, then answers commands with ok. Teardown runs the other way,
 * sound first, then the X server, then the temporary folder.
 */
#include "x11_desktop.h"

#include "platform/x11/redirect.h"
#include "platform/x11/xconn.h"

#include <X11/extensions/XTest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace quorvix::x11test {

std::unique_ptr<Proc> Proc::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int inPipe[2], outPipe[2];
    // O_CLOEXEC keeps these descriptors out of other children, which would otherwise hold a pipe
    // open after its user is gone; the copies made as 0 and 1 do not have the flag.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // A name that env sets is left out here, so the child does not get two values for it.
        if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    // The pointers lead into envs, so this starts only once envs has stopped growing.
    for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    auto p = std::unique_ptr<Proc>(new Proc);
    int rc = posix_spawnp(&p->pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    close(inPipe[0]);
    close(outPipe[1]);
    // Stored before the result is looked at, so the destructor closes the pipes when the throw
    // below drops p.
    p->in_ = inPipe[1];
    p->out_ = outPipe[0];
    if (rc != 0) {
        p->pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    return p;
}

Proc::~Proc() { stop(); }

// Closing stdin first lets a child that reads to the end finish by itself. Each field goes to -1
// once released, so a second call does nothing.
void Proc::stop() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Bounded: a child that ignores SIGTERM is killed after two seconds.
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
}

// Returns nothing on timeout, end of output or error. Text after the newline stays in buffered_
// for the next call, and the buffer is searched before the clock, so a line already received comes
// back even with no time left.
std::optional<std::string> Proc::readLine(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0 || out_ < 0) return std::nullopt;
        pollfd fd{out_, POLLIN, 0};
        if (poll(&fd, 1, left) <= 0) continue;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, size_t(n));
    }
}

void Proc::writeLine(const std::string& line) {
    std::string l = line + "\n";
    if (in_ >= 0 && write(in_, l.data(), l.size()) < 0) {}
}

void Proc::writeRaw(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (in_ >= 0 && size > 0) {
        ssize_t n = write(in_, p, size);
        if (n <= 0) return;
        p += n;
        size -= size_t(n);
    }
}

// The next line counts as the answer, so nothing unread may be left from before.
bool Proc::command(const std::string& line, double seconds) {
    writeLine(line);
    auto answer = readLine(seconds);
    return answer && *answer == "ok";
}

Desktop::Desktop(const std::string& screen, const std::vector<std::string>& serverArgs) {
    // Writing to a child that has ended must give an error in Proc, not end the test process.
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/quorvix-x11test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    runtimeDir_ = tmpl;

    // Xvfb picks a free display number itself and writes it on our pipe.
    int fds[2];
    // No O_CLOEXEC here: Xvfb must inherit the write end under the number passed to it.
    if (pipe(fds)) throw std::runtime_error("pipe");
    std::vector<std::string> args{"Xvfb",      "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                  "-nolisten", "tcp"};
    args.insert(args.end(), serverArgs.begin(), serverArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 2);
        close(fds[0]);
        execvp("Xvfb", argv.data());
        _exit(127);
    }
    // Without this the loop would not see the end of the pipe when Xvfb dies, and would wait out
    // its 100 rounds of 100 ms.
    close(fds[1]);
    std::string num;
    {
        pollfd fd{fds[0], POLLIN, 0};
        char buf[32];
        for (int i = 0; i < 100 && num.find('\n') == std::string::npos; ++i) {
            if (poll(&fd, 1, 100) > 0) {
                ssize_t n = read(fds[0], buf, sizeof buf);
                if (n <= 0) break;
                num.append(buf, size_t(n));
            }
        }
        close(fds[0]);
    }
    xvfbPid_ = pid;
    if (num.empty() || num.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + num.substr(0, num.find('\n'));
    setenv("DISPLAY", display_.c_str(), 1);

    std::string socket = runtimeDir_ + "/native";
    pulse_ = Proc::spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                          "--log-target=stderr", "--log-level=0", "-L",
                          "module-null-sink sink_name=quorvix_null sink_properties=device.description=QuorvixNull",
                          "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"},
                         {{"PULSE_RUNTIME_PATH", runtimeDir_}, {"HOME", runtimeDir_}});
    pulseServer_ = "unix:" + socket;
    setenv("PULSE_SERVER", pulseServer_.c_str(), 1);
    if (!eventually([&] { return std::filesystem::exists(socket); }, 10))
        throw std::runtime_error("PulseAudio did not start");
}

Desktop::~Desktop() {
    pulse_.reset();
    if (xvfbPid_ > 0) {
        kill(xvfbPid_, SIGTERM);
        for (int i = 0; i < 200 && waitpid(xvfbPid_, nullptr, WNOHANG) != xvfbPid_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kill(xvfbPid_, SIGKILL);
        waitpid(xvfbPid_, nullptr, WNOHANG);
    }
    std::error_code ec;
    std::filesystem::remove_all(runtimeDir_, ec);
}

// Looks at direct children of the root only; without a connection the list is empty, as if nothing
// were redirected.
std::vector<unsigned long> redirectedWindows() {
    auto c = x11::XConn::open();
    std::vector<unsigned long> out;
    if (!c) return out;
    ::Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(c->dpy(), c->root(), &root, &parent, &kids, &n)) {
        for (unsigned i = 0; i < n; ++i)
            if (x11::isRedirected(*c, kids[i])) out.push_back(kids[i]);
        if (kids) XFree(kids);
    }
    return out;
}

bool movePointer(int x, int y) {
    auto c = x11::XConn::open();
    if (!c) return false;
    XTestFakeMotionEvent(c->dpy(), -1, x, y, 0);
    // Waits until the server has handled the motion, so a caller can rely on it.
    XSync(c->dpy(), False);
    return true;
}

TestWindow Desktop::window(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QUORVIX_X11_TESTWIN};
    argv.insert(argv.end(), args.begin(), args.end());
    TestWindow w;
    w.proc = Proc::spawn(argv);
    auto line = w.proc->readLine(10);
    if (!line || line->rfind("ready ", 0) != 0) throw std::runtime_error("test window did not show");
    // The id follows the six characters of "ready ": "ready 4194305" gives 4194305.
    w.id = std::stoul(line->substr(6));
    return w;
}

}  // namespace quorvix::x11test
