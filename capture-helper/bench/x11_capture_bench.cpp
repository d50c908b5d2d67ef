// Benchmark of the x11 backend: capture plus NV12 conversion of the whole display at 60 fps
// while the screen changes every frame.
//   x11_capture_bench animate SECONDS   repaint a full-screen window ~120 times a second
//   x11_capture_bench capture SECONDS   capture the first display; prints fps and CPU per frame
#include "platform/platform.h"

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <thread>

namespace qp = quorvix::platform;
using qp::ContentAnswer;
using qp::ContentFilter;
using qp::StreamConfiguration;
using qp::SerialQueue;
using qp::StreamOutput;
using qp::VideoFrame;
using qp::AudioSamples;
using qp::OutputType;
using qp::FrameStatus;
using qp::Error;
using qp::makeNativePlatform;
using qp::kPixelFormatNV12VideoRange;

namespace {

// CPU time of the whole process, summed over its threads, so work done on the backend's own
// threads counts too. 2 s and 500000000 ns give 2.5.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Gives the capture run something that changes. It runs as a separate process, so its own drawing
// stays out of the CPU time that capture() measures.
int animate(double seconds) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    int s = DefaultScreen(d);
    unsigned w = unsigned(DisplayWidth(d, s)), h = unsigned(DisplayHeight(d, s));
    Window win = XCreateSimpleWindow(d, RootWindow(d, s), 0, 0, w, h, 0, 0, 0);
    XStoreName(d, win, "bench animation");
    XMapWindow(d, win);
    GC gc = XCreateGC(d, win, 0, nullptr);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    unsigned long colour = 0;
    while (std::chrono::steady_clock::now() < end) {
        // The step changes the colour on every pass, and the mask keeps it within 24 bits, so each
        // repaint differs from the one before.
        colour = (colour + 0x030507) & 0xffffff;
        XSetForeground(d, gc, colour);
        XFillRectangle(d, win, gc, 0, 0, w, h);
        // Waits until the server has handled the fill; without it requests could pile up in the
        // buffer and the repaint rate would mean little. With the 8 ms sleep the loop stays at or
        // below 125 repaints a second.
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    XCloseDisplay(d);
    return 0;
}

// A queue with one thread of its own: tasks run one at a time in the order they were posted.
class Serial final : public SerialQueue {
public:
    Serial() : t_([this] { loop(); }) {}
    ~Serial() override {
        {
            std::lock_guard<std::mutex> g(m_);
            // Set under the mutex so the worker cannot miss it between testing its condition and
            // going to sleep. Tasks already queued still run before join() returns.
            done_ = true;
        }
        cv_.notify_all();
        t_.join();
    }
    void post(std::function<void()> f) override {
        std::lock_guard<std::mutex> g(m_);
        q_.push_back(std::move(f));
        cv_.notify_all();
    }

private:
    void loop() {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            cv_.wait(g, [&] { return done_ || !q_.empty(); });
            // Reached with an empty queue only once done_ is set, which is why shutdown drains the
            // queue first.
            if (q_.empty()) return;
            auto f = std::move(q_.front());
            q_.erase(q_.begin());
            // The task runs without the lock, so it may post to this same queue and other threads
            // are not held up while it works.
            g.unlock();
            f();
            g.lock();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::function<void()>> q_;
    bool done_ = false;
    // Declared last because the thread starts in the constructor and uses the mutex, condition
    // variable, queue and flag at once; they must be initialised before it.
    std::thread t_;
};

// Tallies what the stream delivers. The counts are atomic because capture() reads them from the
// main thread while the queue's thread adds to them.
class Counter final : public StreamOutput {
public:
    void didOutputFrame(const VideoFrame& s) override {
        ++samples;
        // A frame counts as complete only with both the status and a pixel buffer; any other frame
        // adds to samples alone.
        if (s.status == FrameStatus::Complete && s.pixels) ++complete;
    }
    void didOutputAudio(const AudioSamples&) override { ++samples; }
    void didStopWithError(const Error& e) override { std::fprintf(stderr, "stopped: %s\n", e.description.c_str()); }
    std::atomic<long> complete{0};
    std::atomic<long> samples{0};  // complete and idle: the pace the stream keeps
};

// Sets up a stream on the first display, measures it for the given time and prints one result
// line. Each asynchronous step is turned into a blocking one with a promise. Returns 1 when
// nothing can be listed or the stream does not start.
int capture(double seconds) {
    auto p = makeNativePlatform();
    std::promise<ContentAnswer> listed;
    p->getShareableContent(false, true, [&](ContentAnswer a) { listed.set_value(std::move(a)); });
    ContentAnswer a = listed.get_future().get();
    if (!a.content || a.content->displays.empty()) return 1;
    ContentFilter f;
    f.display = a.content->displays[0];
    f = p->makeFilter(f);
    StreamConfiguration cfg;
    cfg.width = 1920;
    cfg.height = 1080;
    cfg.pixelFormat = kPixelFormatNV12VideoRange;
    // One sixtieth of a second between frames, so 60 fps is the ceiling being measured.
    cfg.minimumFrameInterval = {1, 60};
    // Declared before the stream, which is given a reference to it, so it is destroyed after the
    // stream.
    Counter counter;
    auto queue = std::make_shared<Serial>();
    auto stream = p->createStream(f, cfg, counter);
    stream->addOutput(OutputType::Screen, counter, queue);
    std::promise<std::optional<Error>> started;
    stream->start([&](std::optional<Error> e) { started.set_value(e); });
    if (auto e = started.get_future().get()) {
        std::fprintf(stderr, "%s\n", e->description.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // warm up
    // Starting values, subtracted later so the warm-up second is left out of the result.
    long f0 = counter.complete, s0 = counter.samples;
    double c0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Read before the stream is stopped, so the cost of stopping stays out of the figures. As an
    // example, 600 frames in 10 s of wall time with 3 s of CPU print 60 fps, 5 ms a frame and 30
    // percent; with no frames the cost per frame prints as 0.
    long frames = counter.complete - f0, samples = counter.samples - s0;
    double cpu = cpuSeconds() - c0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::promise<void> stopped;
    stream->stop([&](std::optional<Error>) { stopped.set_value(); });
    // The callback refers to the local promise, so the function must not return before it has run.
    stopped.get_future().get();
    // fps counts frames with new pixels (at most the animation's own rate); samples_per_second
    // is the stream's pace, idle samples included.
    std::printf("fps %.1f cpu_ms_per_frame %.2f cpu_percent %.0f samples_per_second %.1f\n", frames / wall,
                frames ? cpu * 1000 / frames : 0.0, cpu / wall * 100, samples / wall);
    return 0;
}

}  // namespace

// Wrong usage exits with 2, apart from the 1 that a failed run returns. Any mode other than
// "animate" captures.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s animate|capture SECONDS\n", argv[0]);
        return 2;
    }
    double seconds = std::atof(argv[2]);
    return std::string(argv[1]) == "animate" ? animate(seconds) : capture(seconds);
}
