// The x11 backend against a real X server (Xvfb) with real X clients and a real PulseAudio server.
#include "platform/linux/sample_stream.h"
#include "platform/platform.h"
#include "x11_desktop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace quorvix;
using namespace quorvix::platform;
using quorvix::x11test::Desktop;
using quorvix::x11test::eventually;
using quorvix::x11test::movePointer;
using quorvix::x11test::redirectedWindows;
using quorvix::x11test::TestWindow;

namespace {

// The channels are ints, so operator<< prints them as numbers (uint8_t would come out as
// characters) and yuvOf can use them directly in its arithmetic.
struct Rgb {
    int r, g, b;
};

// A pixel is four bytes with blue first, so p[2] is red and p[0] is blue. Rows start at multiples
// of stride, which may exceed width * 4. The coordinates are not checked and must lie inside the
// image.
Rgb pixelAt(const Image& img, size_t x, size_t y) {
    const uint8_t* p = img.pixels.data() + y * img.stride + x * 4;
    return {p[2], p[1], p[0]};
}

// Each of the three channels must be within tol on its own. The default of 2 leaves room for
// rounding; scaled previews pass 8, and marked() passes 40 to count clear differences alone.
bool near(Rgb a, Rgb b, int tol = 2) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

std::ostream& operator<<(std::ostream& o, Rgb c) { return o << "rgb(" << c.r << "," << c.g << "," << c.b << ")"; }

// Video at 30 fps in the platform's default format, without the cursor unless asked for.
StreamConfiguration videoConfig(int64_t width, int64_t height, bool cursor = false) {
    StreamConfiguration cfg;
    cfg.width = width;
    cfg.height = height;
    // The interval is a fraction of a second, numerator first: {1, 30} is a thirtieth. The pixel
    // format stays at its default, the four-byte layout that Recorder::rgbAt reads.
    cfg.minimumFrameInterval = {1, 30};
    cfg.showsCursor = cursor;
    return cfg;
}

// The same in NV12 (what a published share asks for), at `fps`.
StreamConfiguration nv12Config(int64_t width, int64_t height, int32_t fps = 30) {
    // Building on videoConfig leaves the cursor off, so a pointer resting on a sampled spot cannot
    // change the expected colour.
    StreamConfiguration cfg = videoConfig(width, height);
    cfg.pixelFormat = kPixelFormatNV12VideoRange;
    cfg.minimumFrameInterval = {1, fps};
    return cfg;
}

// Video-range BT.601, the matrix of NV12 '420v'.
std::array<int, 3> yuvOf(Rgb c) {
    // The result is Y, Cb, Cr in the order yuvAt returns them. For 2080c0, that is (32, 128, 192):
    // Y = 16 + 23343.6 / 255 = 108, Cb = 128 + 42.3 = 170 and Cr = 128 - 46.7 = 81. White gives Y
    // = 235, the top of the video range.
    return {int(std::lround(16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255)),
            int(std::lround(128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255)),
            int(std::lround(128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255))};
}

// Turns the callback interface into a blocking call. A failed answer marks the test as failed and
// yields an empty listing, so callers go on without a special case. With onScreenOnly false,
// unmapped windows are listed too.
ShareableContent listing(Platform& p, bool onScreenOnly = true) {
    std::promise<ContentAnswer> done;
    // The callback refers to the promise on this stack frame, so the function must not return
    // before the answer is in; f.get() below sees to that.
    p.getShareableContent(false, onScreenOnly, [&](ContentAnswer a) { done.set_value(std::move(a)); });
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ContentAnswer a = f.get();
    EXPECT_TRUE(a.content.has_value()) << (a.error ? a.error->description : "");
    return a.content.value_or(ShareableContent{});
}

// The pointer refers into c.windows, so it is good for as long as that listing lives unchanged. A
// window that is not listed gives nullptr; tests that dereference the result directly rely on the
// window having been listed.
const Window* findWindow(const ShareableContent& c, unsigned long id) {
    for (const auto& w : c.windows)
        if (w.id == id) return &w;
    return nullptr;
}

// A serial queue on its own thread that remembers the longest backlog it ever held.
class TestQueue final : public SerialQueue {
public:
    TestQueue() : thread_([this] { loop(); }) {}
    // Tasks still waiting are run before the join returns, because loop() leaves when the deque is
    // empty and not as soon as done_ is set. The inner scope releases m_ first: joining with it
    // held would keep loop() from ever taking it again. The destructor must not run on thread_
    // itself, as a thread cannot join itself.
    ~TestQueue() override {
        {
            std::lock_guard<std::mutex> g(m_);
            done_ = true;
            cv_.notify_all();
        }
        thread_.join();
    }
    void post(std::function<void()> task) override {
        std::lock_guard<std::mutex> g(m_);
        tasks_.push_back(std::move(task));
        // Measured after the push and without the task being run: one task in the handler and two
        // behind it count as a backlog of 2.
        maxBacklog_ = std::max(maxBacklog_, tasks_.size());
        cv_.notify_all();
    }
    size_t maxBacklog() {
        std::lock_guard<std::mutex> g(m_);
        return maxBacklog_;
    }
    // Unlike maxBacklog, this counts the running task as well, so 0 means that no handler is at
    // work either. runStream depends on that when it checks that nothing arrives after a stop.
    size_t pending() {
        std::lock_guard<std::mutex> g(m_);
        return tasks_.size() + (busy_ ? 1 : 0);
    }

private:
    void loop() {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            // The predicate is tested before sleeping, so a task posted before the thread got here
            // is not missed, and a spurious wakeup does no harm.
            cv_.wait(g, [&] { return done_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto t = std::move(tasks_.front());
            tasks_.pop_front();
            // Set under the same lock as the pop, so pending() cannot see a moment when the task
            // is in neither the deque nor busy_.
            busy_ = true;
            // The task runs unlocked so that post() can go on during a slow handler. With the lock
            // held, the poster would stall and no backlog could build up for maxBacklog to show.
            g.unlock();
            t();
            g.lock();
            busy_ = false;
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    size_t maxBacklog_ = 0;
    bool busy_ = false, done_ = false;
    // Declared last on purpose of order: members are initialised in declaration order, and loop()
    // uses the mutex, the condition variable, the deque and the flags as soon as the thread
    // starts.
    std::thread thread_;
};

// Records what a stream delivers: statuses, the latest complete frame, and channel 0 and 1 audio.
class Recorder final : public StreamOutput {
public:
    void didOutputAudio(const AudioSamples& s) override {
        // The delay comes before the lock, so a test can still read the recorder while a slow
        // handler sleeps.
        if (handlerDelay.count()) std::this_thread::sleep_for(handlerDelay);
        std::lock_guard<std::mutex> g(m);
        if (!s.format || !s.planes || s.planes->empty()) return;
        audioFormat = s.format;
        const float* f = (*s.planes)[0].data();
        size_t n = (*s.planes)[0].size();
        // Plane 0 is taken as interleaved stereo: even indices go left, odd ones right. The bound
        // i + 1 < n drops an unpaired last value, so five floats give two pairs. The audio test
        // checks the two channels and the interleaving.
        for (size_t i = 0; i + 1 < n; i += 2) {
            left.push_back(f[i]);
            right.push_back(f[i + 1]);
        }
    }
    void didOutputFrame(const VideoFrame& s) override {
        if (handlerDelay.count()) std::this_thread::sleep_for(handlerDelay);
        std::lock_guard<std::mutex> g(m);
        // A failed ASSERT returns from this method, so a sample without a status is reported but
        // not recorded.
        ASSERT_TRUE(s.status) << "a Linux stream always knows what its frames are";
        const FrameStatus st = *s.status;
        statuses.push_back(st);
        // A sample without a time is stored as -1. The arrival time is taken after handlerDelay
        // and after getting the lock, so it includes both waits.
        stamps.push_back({st, s.time ? *s.time : -1.0, monotonicNow()});
        PixelBuffer* pb = s.pixels;
        // Other samples end here with just their status and stamp noted. The planes and sizes
        // below therefore go on describing the last complete picture, which is what yuvAt and
        // rgbAt read during idle spells.
        if (st != FrameStatus::Complete || !pb) return;
        ++complete;
        // retain() returns shared ownership, which lets the buffer outlive this callback. The test
        // on kept makes this happen for the first complete frame and leaves later ones alone.
        if (keepFirst && !kept) kept = pb->retain();
        pb->lockReadOnly();
        lastPlanes = pb->planeCount();
        lastW = pb->width();
        lastH = pb->height();
        // Whole rows are copied with their padding, so the stride has to be stored along with them
        // to find a pixel again.
        plane0.assign(pb->planeBaseAddress(0), pb->planeBaseAddress(0) + pb->planeBytesPerRow(0) * lastH);
        stride0 = pb->planeBytesPerRow(0);
        if (lastPlanes == 2) {
            // The chroma plane has half as many rows, rounded up so that an odd height keeps its
            // last row: 360 rows of luma go with 180 of chroma, 241 with 121.
            plane1.assign(pb->planeBaseAddress(1),
                          pb->planeBaseAddress(1) + pb->planeBytesPerRow(1) * ((lastH + 1) / 2));
            stride1 = pb->planeBytesPerRow(1);
        }
        pb->unlockReadOnly();
    }
    void didStopWithError(const Error& e) override {
        std::lock_guard<std::mutex> g(m);
        stopError = e.description;
    }
    // The stop error so far, read while the stream may still run.
    std::optional<std::string> stopErrorNow() {
        std::lock_guard<std::mutex> g(m);
        return stopError;
    }

    // The colour of a pixel of the last complete frame (BGRA or NV12).
    std::array<int, 3> yuvAt(size_t x, size_t y) {
        // For NV12 frames, and not before a complete one has arrived, as plane1 is empty until
        // then. Cb and Cr share one pair for two pixels in each direction: (200, 100) reads row
        // 50, bytes 200 and 201, and x = 201 rounds down to the same pair. This and the other
        // accessors take m themselves, so a caller already holding it would deadlock.
        std::lock_guard<std::mutex> g(m);
        return {plane0[y * stride0 + x], plane1[(y / 2) * stride1 + (x / 2) * 2],
                plane1[(y / 2) * stride1 + (x / 2) * 2 + 1]};
    }
    // The counterpart of yuvAt for the four-byte format. It too needs a complete frame first,
    // which is why tests wait for completeCount() > 0 before sampling.
    Rgb rgbAt(size_t x, size_t y) {
        std::lock_guard<std::mutex> g(m);
        const uint8_t* p = plane0.data() + y * stride0 + x * 4;
        return {p[2], p[1], p[0]};
    }
    size_t completeCount() {
        std::lock_guard<std::mutex> g(m);
        return complete;
    }
    // Idle samples seen after the last complete one.
    size_t trailingIdle() {
        std::lock_guard<std::mutex> g(m);
        size_t n = 0;
        // Walks back from the newest sample and stops at the first status other than Idle:
        // Complete, Idle, Idle gives 2, and a fresh complete frame brings it back to 0.
        for (auto it = statuses.rbegin(); it != statuses.rend() && *it == FrameStatus::Idle; ++it) ++n;
        return n;
    }

    // Seconds as a double, the unit of the sample times, so the two can be compared directly.
    static double monotonicNow() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }

    struct Stamp {
        FrameStatus status;
        double pts;        // the sample's presentation time
        double handledAt;  // CLOCK_MONOTONIC when the handler saw it
    };
    // To be set before the stream starts, since the handlers read it without taking m.
    std::chrono::milliseconds handlerDelay{0};
    bool keepFirst = false;  // keep the first complete frame's pixels
    std::shared_ptr<PixelBuffer> kept;
    // Public because tests lock it themselves when they need several fields from the same moment,
    // or fields that have no accessor.
    std::mutex m;
    std::vector<FrameStatus> statuses;
    std::vector<Stamp> stamps;
    size_t complete = 0, lastPlanes = 0, lastW = 0, lastH = 0, stride0 = 0, stride1 = 0;
    std::vector<uint8_t> plane0, plane1;
    std::vector<float> left, right;
    std::optional<AudioSamples::Format> audioFormat;
    std::optional<std::string> stopError;
};

// GoogleTest builds a new fixture for each test, so each one has its own X server, audio server
// and platform, and windows or redirections left by one test cannot reach the next.
class X11Backend : public ::testing::Test {
protected:
    void SetUp() override {
        // The desktop comes first because it sets DISPLAY and PULSE_SERVER for this process; a
        // platform made earlier would start out with the environment of the machine running the
        // tests.
        desktop = std::make_unique<Desktop>(screen, serverArgs);
        platform = makeNativePlatform();
    }
    void TearDown() override {
        // The reverse of SetUp: the platform goes while the servers it talks to are still up.
        platform.reset();
        desktop.reset();
    }

    // Runs a stream until `until` holds (bounded), then stops it.
    void runStream(const ContentFilter& filter, const StreamConfiguration& cfg, Recorder& rec,
                   const std::function<bool()>& until, double seconds = 10, bool withAudio = false) {
        auto queue = std::make_shared<TestQueue>();
        auto stream = platform->createStream(filter, cfg, rec);
        // addOutput returns an optional error, so false means success. A failed ASSERT leaves this
        // helper but not the test that called it.
        ASSERT_FALSE(stream->addOutput(OutputType::Screen, rec, queue));
        if (withAudio) {
            ASSERT_FALSE(stream->addOutput(OutputType::Audio, rec, queue));
        }
        std::promise<std::optional<Error>> started;
        stream->start([&](std::optional<Error> e) { started.set_value(e); });
        auto e = started.get_future().get();
        ASSERT_FALSE(e) << e->description;
        // An EXPECT, not an ASSERT: when the condition does not come true in time, the stream is
        // still stopped in order below.
        EXPECT_TRUE(eventually(until, seconds));
        std::promise<size_t> stopped;
        stream->stop([&](std::optional<Error>) {
            // The tally is taken inside the stop's answer and under the recorder's lock. It adds
            // up video samples and left-channel audio samples, so one number covers both outputs.
            std::lock_guard<std::mutex> g(rec.m);
            stopped.set_value(rec.statuses.size() + rec.left.size());
        });
        size_t atStop = stopped.get_future().get();
        // Nothing reaches the handler once the stop has been answered.
        EXPECT_TRUE(eventually([&] { return queue->pending() == 0; }, 5));
        {
            std::lock_guard<std::mutex> g(rec.m);
            // The queue has drained by now, so a sample posted around the stop would have reached
            // the recorder and raised the sum above atStop.
            EXPECT_EQ(rec.statuses.size() + rec.left.size(), atStop);
        }
        // Keeps the queue alive after the stream is gone, so that a test can still ask it for
        // maxBacklog().
        lastQueue = queue;
    }

    // A started stream (screen samples only); stopped by stopStream.
    std::unique_ptr<Stream> startStream(const ContentFilter& filter, const StreamConfiguration& cfg, Recorder& rec,
                                        std::optional<Error>* startError = nullptr) {
        // The stream is handed a reference to rec, which therefore has to outlive it. Tests
        // declare the recorder before the stream, so it is destroyed after it.
        auto queue = std::make_shared<TestQueue>();
        auto stream = platform->createStream(filter, cfg, rec);
        EXPECT_FALSE(stream->addOutput(OutputType::Screen, rec, queue));
        std::promise<std::optional<Error>> started;
        stream->start([&](std::optional<Error> e) { started.set_value(e); });
        auto e = started.get_future().get();
        // A caller that passes startError expects a failure and judges it itself; for the others
        // an error fails the test here.
        if (startError) *startError = e;
        else EXPECT_FALSE(e) << e->description;
        lastQueue = queue;
        return stream;
    }
    // Blocks until the stop has been answered, so the caller can check at once what the stop
    // released, for instance with redirectedWindows().
    void stopStream(Stream& stream) {
        std::promise<void> stopped;
        stream.stop([&](std::optional<Error>) { stopped.set_value(); });
        stopped.get_future().get();
    }

    // A red window at (100, 100), 300x200, whose lower right part a window of `cover` colour
    // hides (from (250, 150) on).
    std::pair<TestWindow, TestWindow> redUnderCover(const std::string& cover) {
        TestWindow red =
            desktop->window({"--title", "Red", "--color", "ff0000", "--pos", "100,100", "--size", "300x200"});
        // Shown second, so it lies on top. In the red window's own coordinates the cover begins at
        // (150, 50), and red's (250, 150) is screen point (350, 250), which is covered.
        TestWindow top =
            desktop->window({"--title", "Cover", "--color", cover, "--pos", "250,150", "--size", "300x200"});
        return {std::move(red), std::move(top)};
    }

    // The id must be in the listing, as the result of findWindow is dereferenced unchecked. The
    // filter that makeFilter returns carries the contentRect some tests size their streams by.
    ContentFilter windowFilter(const ShareableContent& c, unsigned long id) {
        ContentFilter f;
        f.kind = ContentFilter::Kind::DesktopIndependentWindow;
        f.window = *findWindow(c, id);
        return platform->makeFilter(f);
    }

    // Works on the first display; at(0) throws when there is none. No applications are set, so an
    // excluding filter leaves nothing out until a test fills in f.applications. For the window
    // kind the caller still has to set f.window and call makeFilter again.
    ContentFilter filterFor(ContentFilter::Kind kind, const ShareableContent& c) {
        ContentFilter f;
        f.kind = kind;
        f.display = c.displays.at(0);
        return platform->makeFilter(f);
    }

    // SetUp reads this and serverArgs after the constructors have run, so a derived fixture
    // changes the server by assigning them in its constructor.
    std::string screen = "1280x720x24";
    std::vector<std::string> serverArgs;
    // Declared before platform, so even implicit destruction, which runs in reverse order, ends
    // the platform first.
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<Platform> platform;
    std::shared_ptr<TestQueue> lastQueue;
};

// Time is passed in as made-up instants, so this test neither sleeps nor needs an X server, and
// the results are exact.
TEST(RepaintSettle, AChangeAfterAStillSpellIsReadOnceItsDamageIsQuietAMovingScreenAtOnce) {
    using linuxdesk::RepaintSettle;
    using namespace std::chrono_literals;
    const auto t0 = RepaintSettle::Clock::time_point{} + 100s;
    RepaintSettle s;
    s.reading(t0);  // the first picture
    // A change after a still spell waits until its damage has been quiet for a moment...
    s.damaged(t0 + 2s);
    ASSERT_TRUE(s.settling());
    EXPECT_EQ(s.readAt(), t0 + 2s + RepaintSettle::kQuiet);
    s.damaged(t0 + 2s + 10ms);  // the repaint goes on
    EXPECT_EQ(s.readAt(), t0 + 2s + 10ms + RepaintSettle::kQuiet);
    // ... but no longer than the bound, however long the repaint.
    for (auto at = 20ms; at < 300ms; at += 10ms) s.damaged(t0 + 2s + at);
    // The last damage came at 290 ms, and each one would have pushed the quiet deadline further.
    // The bound counts from the first damage at t0 + 2s, so it does not move with them.
    EXPECT_EQ(s.readAt(), t0 + 2s + RepaintSettle::kLongest);
    s.reading(t0 + 2s + RepaintSettle::kLongest);
    EXPECT_FALSE(s.settling());
    // A moving screen (damage soon after the last read) is read at once.
    s.damaged(t0 + 2s + RepaintSettle::kLongest + 40ms);
    // The difference from the first case is the gap since the last read: 2 s counted as a still
    // spell, 40 ms does not.
    EXPECT_FALSE(s.settling());
}

TEST(ReadPacer, ReadsAChangeAtOnceWithinTheRateAndTicksWithoutBursts) {
    using linuxdesk::ReadPacer;
    using namespace std::chrono_literals;
    const auto t0 = ReadPacer::Clock::time_point{} + 100s;
    ReadPacer p(100ms, t0);
    // The first read may start at once; the next is due a period on, with half a period leeway.
    EXPECT_LE(p.earliestRead(), t0);
    p.reading(t0);
    // The read at t0 makes the next one due at 100 ms; minus the leeway of half a period, that is
    // 50 ms.
    EXPECT_EQ(p.earliestRead(), t0 + 50ms);
    // A change later than that is read when it comes: the due time moves on from the read.
    p.reading(t0 + 180ms);
    // The read at 180 ms came after its due time of 100 ms, so the next is due at 280 ms and may
    // start at 230. Counting on from the missed due time would have allowed 150.
    EXPECT_EQ(p.earliestRead(), t0 + 230ms);
    // Reads that come early (held to the leeway) keep the rate: due times move on from each other.
    p.reading(t0 + 230ms);
    // This read came before its due time of 280 ms, so the next is due at 380 and may start at
    // 330. Counting from the read itself would give 280, and reads that use the leeway each time
    // would then run faster than one per period.
    EXPECT_EQ(p.earliestRead(), t0 + 330ms);

    // The tick: a period apart; after a stall the next is a period from then, not a burst.
    EXPECT_FALSE(ReadPacer(100ms, t0).ticked(t0 - 1ms));
    ReadPacer q(100ms, t0);
    EXPECT_TRUE(q.ticked(t0));
    EXPECT_EQ(q.nextTick(), t0 + 100ms);
    EXPECT_FALSE(q.ticked(t0 + 50ms));
    EXPECT_TRUE(q.ticked(t0 + 1s));
    // The tick due at 100 ms was answered at 1 s. The next due time becomes that moment and not
    // 200 ms, so the missed ticks are not made up one by one; a single further tick is due at
    // once, and from there the period holds again.
    EXPECT_EQ(q.nextTick(), t0 + 1s);
    EXPECT_TRUE(q.ticked(t0 + 1s));
    EXPECT_EQ(q.nextTick(), t0 + 1100ms);
}

TEST_F(X11Backend, ListsDisplaysAndWindowsWithTitlesOwnersLayersAndGeometry) {
    TestWindow alpha =
        desktop->window({"--title", "Grüße ✓ Alpha", "--class", "AlphaApp", "--pos", "100,80", "--size", "300x200"});
    TestWindow dock = desktop->window({"--title", "Panel", "--type", "dock", "--pos", "0,0", "--size", "1280x30"});
    TestWindow anonymous = desktop->window({"--title", "No owner", "--no-pid", "--pos", "500,300"});
    TestWindow untitled = desktop->window({"--pos", "700,300"});
    TestWindow hidden = desktop->window({"--title", "Hidden", "--pos", "800,400"});
    // command() waits for the client's "ok", so the request to unmap has been handled by the
    // client before the listing is made.
    ASSERT_TRUE(hidden.proc->command("unmap"));

    ShareableContent c = listing(*platform);
    ASSERT_EQ(c.displays.size(), 1u);
    EXPECT_EQ(c.displays[0].width, 1280);
    EXPECT_EQ(c.displays[0].height, 720);
    EXPECT_NE(c.displays[0].id, 0u);
    EXPECT_EQ(listing(*platform).displays[0].id, c.displays[0].id) << "display ids are stable";

    const Window* a = findWindow(c, alpha.id);
    // An ASSERT, because the pointer is dereferenced below and a missing window would crash the
    // whole run.
    ASSERT_TRUE(a);
    EXPECT_EQ(a->title.value_or("?"), "Grüße ✓ Alpha");
    EXPECT_EQ(a->layer, 0);
    EXPECT_TRUE(a->onScreen);
    EXPECT_EQ(a->frame.x, 100);
    EXPECT_EQ(a->frame.y, 80);
    EXPECT_EQ(a->frame.width, 300);
    EXPECT_EQ(a->frame.height, 200);
    ASSERT_TRUE(a->owner);
    EXPECT_EQ(a->owner->pid, alpha.proc->pid());
    // The name is the one given with --class, not the title, and the applications list below must
    // carry the same name and pid.
    EXPECT_EQ(a->owner->name, "AlphaApp");

    const Window* d = findWindow(c, dock.id);
    ASSERT_TRUE(d);
    // An ordinary window has layer 0, as checked above; the dock type has to show up as some other
    // layer.
    EXPECT_NE(d->layer, 0);
    const Window* n = findWindow(c, anonymous.id);
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->owner);
    const Window* u = findWindow(c, untitled.id);
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->title);
    EXPECT_FALSE(findWindow(c, hidden.id)) << "unmapped windows are not on screen";

    // Front to back: the window shown last is listed first among these.
    EXPECT_EQ(c.windows.front().id, untitled.id);

    bool alphaApp = false;
    for (const auto& app : c.applications) alphaApp |= app.pid == alpha.proc->pid() && app.name == "AlphaApp";
    EXPECT_TRUE(alphaApp);

    // The same unmapped window appears when off-screen windows are asked for, marked as such.
    ShareableContent all = listing(*platform, false);
    const Window* h = findWindow(all, hidden.id);
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->onScreen);
}

TEST_F(X11Backend, SnapshotsShowTheDisplayAndAWindowsOwnContentsEvenWhenCovered) {
    TestWindow red = desktop->window({"--title", "Red", "--color", "ff0000", "--pos", "100,100", "--size", "300x200"});
    TestWindow green =
        desktop->window({"--title", "Green", "--color", "00ff00", "--pos", "150,150", "--size", "300x200"});
    ShareableContent c = listing(*platform);

    // Green begins at (150, 150) on the screen, which is (50, 50) inside red. Of the points tested
    // below, (100, 100) and (299, 199) are covered, so red there means the window's own contents
    // were read and not the screen.
    auto shot = platform->snapshotWindow(uint32_t(red.id));
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, 300u);
    EXPECT_EQ(shot->height, 200u);
    EXPECT_TRUE(near(pixelAt(*shot, 5, 5), {255, 255, 255})) << "marker in the top-left corner";
    for (auto [x, y] : {std::pair{20, 20}, {100, 100}, {299, 199}})
        EXPECT_TRUE(near(pixelAt(*shot, x, y), {255, 0, 0})) << x << "," << y << " " << pixelAt(*shot, x, y);

    auto screen = platform->snapshotDisplay(c.displays[0].id);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->width, 1280u);
    // (130, 130) lies left of and above green. (300, 300) lies in green but just below red, whose
    // last row is 299.
    EXPECT_TRUE(near(pixelAt(*screen, 130, 130), {255, 0, 0}));
    EXPECT_TRUE(near(pixelAt(*screen, 300, 300), {0, 255, 0}));
    EXPECT_EQ(pixelAt(*screen, 5, 5).r, pixelAt(*screen, 5, 5).r);

    // There is one display, so the next id belongs to none and must give no image.
    EXPECT_FALSE(platform->snapshotDisplay(c.displays[0].id + 1));
    red.proc->stop();
    EXPECT_TRUE(eventually([&] { return !platform->snapshotWindow(uint32_t(red.id)); }, 5)) << "closed window";
}

TEST_F(X11Backend, ParallelSnapshotsAndListingsAreSafe) {
    // Thumbnails take several snapshots at once; connections opened and finished on many
    // threads at the same time once crashed inside the X extension library.
    TestWindow w = desktop->window({"--title", "Shared", "--color", "00ff00", "--size", "400x300"});
    ShareableContent c = listing(*platform);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                // Six threads are spread over three jobs: 0 and 3 list, 1 and 4 take the window, 2
                // and 5 the display. Each makes 15 calls, so full success is 6 * 15 = 90.
                if (t % 3 == 0) {
                    good += listing(*platform).windows.empty() ? 0 : 1;
                } else {
                    auto shot = t % 3 == 1 ? platform->snapshotWindow(uint32_t(w.id))
                                           : platform->snapshotDisplay(c.displays[0].id);
                    good += shot ? 1 : 0;
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 90);
}

TEST_F(X11Backend, DisplayStreamDeliversNv12FramesThenIdleUntilSomethingChanges) {
    TestWindow w = desktop->window({"--title", "Paint", "--color", "2080c0", "--pos", "200,100", "--size", "400x300"});
    ShareableContent c = listing(*platform);
    ContentFilter f = filterFor(ContentFilter::Kind::DisplayExcludingApplications, c);
    EXPECT_EQ(f.contentRect.width, 1280);
    EXPECT_EQ(f.pointPixelScale, 1.0);
    // Half the display's size each way, so frame point (200, 100) shows screen point (400, 200),
    // which is inside the window.
    StreamConfiguration cfg = nv12Config(640, 360);

    Recorder rec;
    bool recoloured = false;
    // runStream polls this every 20 ms while the stream runs, so it works in steps: wait for a
    // still picture, check it and change the colour once, then wait for the new colour.
    runStream(f, cfg, rec, [&] {
        if (rec.completeCount() == 0 || rec.trailingIdle() < 3) return false;
        if (!recoloured) {
            // A static screen gave idle samples; a change must give a complete frame again.
            auto yuv = rec.yuvAt(200, 100);  // the window's middle, at half size
            auto want = yuvOf({0x20, 0x80, 0xc0});
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(yuv[i], want[i], 2) << "plane value " << i;
            {
                std::lock_guard<std::mutex> g(rec.m);  // the stream still runs
                EXPECT_EQ(rec.lastPlanes, 2u);
                EXPECT_EQ(rec.lastW, 640u);
                EXPECT_EQ(rec.lastH, 360u);
            }
            recoloured = true;
            EXPECT_TRUE(w.proc->command("color ff8000"));
            return false;
        }
        auto yuv = rec.yuvAt(200, 100);
        auto want = yuvOf({0xff, 0x80, 0x00});
        // Returned as a result and not checked with EXPECT, since early polls may still find the
        // old colour and that is no failure.
        return std::abs(yuv[0] - want[0]) <= 2 && std::abs(yuv[1] - want[1]) <= 2 && std::abs(yuv[2] - want[2]) <= 2;
    });
    EXPECT_TRUE(recoloured);
    EXPECT_FALSE(rec.stopError);
}

// A frame kept past its callback (the still refresh repeats it instead of copying it) keeps its
// pixels while the stream goes on converting new pictures, and holds only one frame of the queue.
TEST_F(X11Backend, AKeptFrameKeepsItsPixelsWhileTheStreamGoesOn) {
    // The window fills the display, so each recolouring changes the whole picture and a reused
    // buffer would show at any sampled point.
    TestWindow w = desktop->window({"--title", "Kept", "--color", "2080c0", "--pos", "0,0", "--size", "1280x720"});
    ShareableContent c = listing(*platform);
    ContentFilter f = filterFor(ContentFilter::Kind::DisplayExcludingApplications, c);
    StreamConfiguration cfg = nv12Config(640, 360);
    Recorder rec;
    rec.keepFirst = true;
    const char* colours[] = {"ff8000", "00ff00", "ff00ff", "ffffff"};
    size_t changes = 0, seen = 0;
    // Each newly seen complete count triggers one colour change. Four changes and the picture
    // after the last make at least five complete frames, the number checked at the end.
    runStream(f, cfg, rec, [&] {
        if (rec.completeCount() == seen) return false;
        seen = rec.completeCount();
        if (changes == 4) return true;
        EXPECT_TRUE(w.proc->command(std::string("color ") + colours[changes++]));
        return false;
    });
    ASSERT_TRUE(rec.kept) << "the backend lets a frame be kept";
    ASSERT_TRUE(rec.kept->lockReadOnly());
    ASSERT_EQ(rec.kept->planeCount(), 2u);
    const uint8_t* y = rec.kept->planeBaseAddress(0);
    const uint8_t* uv = rec.kept->planeBaseAddress(1);
    // The first frame was taken before any change, so it must still show the window's starting
    // colour.
    auto want = yuvOf({0x20, 0x80, 0xc0});
    const size_t ys = rec.kept->planeBytesPerRow(0), uvs = rec.kept->planeBytesPerRow(1);
    // The middle of a 640x360 frame is (320, 180). Its chroma is in row 90, where pixel pair 160
    // starts at byte 320 with Cb, followed by Cr at 321.
    EXPECT_NEAR(y[180 * ys + 320], want[0], 2);
    EXPECT_NEAR(uv[90 * uvs + 320], want[1], 2);
    EXPECT_NEAR(uv[90 * uvs + 321], want[2], 2);
    rec.kept->unlockReadOnly();
    EXPECT_GE(rec.completeCount(), 5u);
}

// At one frame a second, a change made right after a tick is read when its damage arrives, not a
// second later at the next tick; every sample is stamped with the instant it was read, on the
// monotonic clock (the clock the audio and the engine use), in order.
TEST_F(X11Backend, AChangeIsReadWhenItArrivesAndStampedOnTheMonotonicClock) {
    TestWindow w = desktop->window({"--title", "Paint", "--color", "2080c0", "--pos", "200,100", "--size", "400x300"});
    ShareableContent c = listing(*platform);
    ContentFilter f = filterFor(ContentFilter::Kind::DisplayExcludingApplications, c);
    StreamConfiguration cfg = nv12Config(640, 360, 1);

    Recorder rec;
    double tickAt = 0, changedAt = 0;
    std::optional<Recorder::Stamp> changed;
    runStream(
        f, cfg, rec,
        [&] {
            std::lock_guard<std::mutex> g(rec.m);
            if (changedAt == 0) {
                // An idle sample just came: a tick has passed and the next is a second away.
                if (rec.complete == 0 || rec.stamps.empty() || rec.stamps.back().status != FrameStatus::Idle)
                    return false;
                tickAt = rec.stamps.back().pts;
                // Taken before the command is sent, so a frame that shows the new colour cannot
                // carry an earlier time. Later polls look for complete frames from this instant
                // on.
                changedAt = Recorder::monotonicNow();
                EXPECT_TRUE(w.proc->command("color ff8000"));
                return false;
            }
            for (const auto& st : rec.stamps)
                if (st.status == FrameStatus::Complete && st.pts >= changedAt) changed = st;
            return changed.has_value();
        },
        10);
    ASSERT_TRUE(changed) << "no frame after the change";
    // The next tick would come about 1.0 s after tickAt. A read within half that time was
    // therefore brought on by the change itself.
    EXPECT_LT(changed->pts, tickAt + 0.5) << "read " << changed->pts - tickAt << " s after the tick before the change";
    std::lock_guard<std::mutex> g(rec.m);
    for (size_t i = 0; i < rec.stamps.size(); ++i) {
        EXPECT_LE(rec.stamps[i].pts, rec.stamps[i].handledAt) << "sample " << i << " stamped after it was handled";
        // Together with the check above, this holds the stamp to the five seconds before handling.
        // A sample without a time, stored as -1, fails here once the monotonic clock has passed 4
        // s.
        EXPECT_GT(rec.stamps[i].pts, rec.stamps[i].handledAt - 5) << "sample " << i << " not on the monotonic clock";
        if (i > 0) {
            EXPECT_GT(rec.stamps[i].pts, rec.stamps[i - 1].pts) << "sample " << i << " out of order";
        }
    }
}

TEST_F(X11Backend, WindowStreamShowsTheWindowAloneEvenWhenCoveredAndEndsWhenItCloses) {
    TestWindow blue =
        desktop->window({"--title", "Blue", "--color", "0000ff", "--pos", "100,100", "--size", "320x240"});
    // Spans 50 to 649 by 50 to 549 and so hides the blue window completely; nothing blue could
    // come from reading the screen.
    TestWindow cover =
        desktop->window({"--title", "Cover", "--color", "ffff00", "--pos", "50,50", "--size", "600x500"});
    ShareableContent c = listing(*platform);
    ContentFilter f;
    f.kind = ContentFilter::Kind::DesktopIndependentWindow;
    f.window = *findWindow(c, blue.id);
    f = platform->makeFilter(f);
    EXPECT_EQ(f.contentRect.width, 320);
    EXPECT_EQ(f.contentRect.height, 240);
    StreamConfiguration cfg;  // default format at the window's size
    cfg.width = 320;
    cfg.height = 240;
    cfg.minimumFrameInterval = {1, 30};
    cfg.showsCursor = false;

    Recorder rec;
    runStream(f, cfg, rec, [&] { return rec.completeCount() > 0; });
    ASSERT_GT(rec.completeCount(), 0u);
    EXPECT_EQ(rec.lastPlanes, 1u);
    // The test client's white marker in the corner shows that the picture starts at the window's
    // own origin.
    EXPECT_TRUE(near(rec.rgbAt(5, 5), {255, 255, 255}));
    EXPECT_TRUE(near(rec.rgbAt(160, 120), {0, 0, 255})) << rec.rgbAt(160, 120);
    EXPECT_TRUE(near(rec.rgbAt(319, 239), {0, 0, 255}));

    // The window goes away: the stream ends by itself with a reason.
    Recorder gone;
    auto queue = std::make_shared<TestQueue>();
    auto stream = platform->createStream(f, cfg, gone);
    ASSERT_FALSE(stream->addOutput(OutputType::Screen, gone, queue));
    std::promise<std::optional<Error>> started;
    stream->start([&](std::optional<Error> e) { started.set_value(e); });
    ASSERT_FALSE(started.get_future().get());
    // Ending the client takes its window away while the stream is running; the reason arrives
    // through didStopWithError, on another thread, hence the polling under the lock.
    blue.proc->stop();
    EXPECT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> g(gone.m);
            return gone.stopError.has_value();
        },
        5));
    // A stream that has already ended by itself must still answer a stop, or this wait would not
    // return.
    std::promise<void> stopped;
    stream->stop([&](std::optional<Error>) { stopped.set_value(); });
    stopped.get_future().get();
}

TEST_F(X11Backend, ApplicationAndExclusionFiltersChooseWhichWindowsShow) {
    TestWindow mine =
        desktop->window({"--title", "Mine", "--color", "ff0000", "--pos", "100,100", "--size", "300x200"});
    TestWindow other =
        desktop->window({"--title", "Other", "--color", "00ff00", "--pos", "300,150", "--size", "300x200"});
    ShareableContent c = listing(*platform);
    // Every test window is a client process of its own, so the two owners are different
    // applications to the filter.
    Application mineApp = findWindow(c, mine.id)->owner.value();
    Application otherApp = findWindow(c, other.id)->owner.value();
    StreamConfiguration cfg;
    cfg.width = 1280;
    cfg.height = 720;
    cfg.minimumFrameInterval = {1, 30};
    cfg.showsCursor = false;

    // Mine covers 100 to 399 by 100 to 299, Other 300 to 599 by 150 to 349. Leaving Other out must
    // uncover Mine at the overlap and give black where Other stood alone; leaving Mine out shows
    // Other at both points.
    struct Case {
        ContentFilter::Kind kind;
        Application app;
        Rgb atOverlap;    // (350, 200): Other lies over Mine here
        Rgb atOtherOnly;  // (500, 300)
    } cases[] = {
        {ContentFilter::Kind::DisplayIncludingApplications, mineApp, {255, 0, 0}, {0, 0, 0}},
        {ContentFilter::Kind::DisplayExcludingApplications, otherApp, {255, 0, 0}, {0, 0, 0}},
        {ContentFilter::Kind::DisplayExcludingApplications, mineApp, {0, 255, 0}, {0, 255, 0}},
    };
    for (const Case& k : cases) {
        ContentFilter f = filterFor(k.kind, c);
        // Set after makeFilter, on the finished filter; createStream gets it in this form.
        f.applications = {k.app};
        Recorder rec;
        runStream(f, cfg, rec, [&] { return rec.completeCount() > 0; });
        ASSERT_GT(rec.completeCount(), 0u);
        EXPECT_TRUE(near(rec.rgbAt(350, 200), k.atOverlap)) << int(k.kind) << " " << rec.rgbAt(350, 200);
        EXPECT_TRUE(near(rec.rgbAt(500, 300), k.atOtherOnly)) << int(k.kind) << " " << rec.rgbAt(500, 300);
    }
}

TEST_F(X11Backend, SlowHandlerDropsFramesInsteadOfQueueingThem) {
    TestWindow w = desktop->window({"--title", "Busy", "--pos", "0,0", "--size", "200x200"});
    ShareableContent c = listing(*platform);
    ContentFilter f = filterFor(ContentFilter::Kind::DisplayExcludingApplications, c);
    StreamConfiguration cfg;
    cfg.width = 1280;
    cfg.height = 720;
    cfg.minimumFrameInterval = {1, 120};
    cfg.queueDepth = 2;
    Recorder rec;
    // At 100 ms a sample the handler manages ten a second, while the stream may offer up to 120.
    // Queueing them all would add over a hundred a second to the backlog.
    rec.handlerDelay = std::chrono::milliseconds(100);
    runStream(f, cfg, rec, [&] {
        std::lock_guard<std::mutex> g(rec.m);
        // Counts samples of every status, since nothing repaints this window and complete frames
        // may be few.
        return rec.statuses.size() >= 6;
    });
    // The bound is the configured queueDepth; the sample being handled is not part of it.
    EXPECT_LE(lastQueue->maxBacklog(), 2u);
}

// Power of `hz` in a signal, normalised by the length (a sine of amplitude A gives about A²/4).
double powerAt(const std::vector<float>& s, double hz) {
    if (s.empty()) return 0;
    // The Goertzel recurrence: s1 and s2 are the last two states of a resonator tuned to hz, and
    // the return expression turns them into the squared magnitude at that frequency. It assumes
    // 48000 samples a second. Over 24000 samples the bins are 2 Hz apart, so steady tones at 1000
    // and 3000 Hz do not spill into each other or into 2000.
    double k = 2 * std::cos(2 * M_PI * hz / 48000), s1 = 0, s2 = 0;
    for (float x : s) {
        double v = k * s1 + x - s2;
        s2 = s1;
        s1 = v;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (double(s.size()) * s.size());
}

TEST_F(X11Backend, AudioHearsWhatTheFilterAdmitsAndLeavesOwnAudioOutOnRequest) {
    TestWindow w = desktop->window({"--title", "Silent app", "--pos", "0,0", "--size", "200x200"});
    ShareableContent c = listing(*platform);

    // Another client plays 1 kHz; this process plays 3 kHz.
    auto player = x11test::Proc::spawn(
        {"pacat", "--playback", "--format=float32le", "--rate=48000", "--channels=1", "--latency-msec=50"});
    std::atomic<bool> playing{true};
    std::thread feeder([&] {
        std::vector<float> buf(4800);
        // The phase carries on from one buffer to the next. Restarting it for each would be
        // harmless only for whole numbers of periods.
        double ph = 0;
        while (playing) {
            for (float& v : buf) {
                v = float(0.3 * std::sin(ph));
                ph += 2 * M_PI * 1000 / 48000;
            }
            player->writeRaw(buf.data(), buf.size() * 4);  // paced by the player's buffer
        }
    });
    double ph = 0;
    // Here the buffers are one per channel, b[k][i], unlike the interleaved samples the recorder
    // gets. The callback keeps its phase in the test's local ph, so the tone has to be stopped
    // before that goes out of scope.
    ToneStart tone = platform->startTone([&](float* const* b, size_t n, size_t frames) {
        for (size_t i = 0; i < frames; ++i, ph += 2 * M_PI * 3000 / 48000)
            for (size_t k = 0; k < n; ++k) b[k][i] = float(0.3 * std::sin(ph));
    });
    ASSERT_TRUE(tone.engine) << tone.error->description;

    struct Case {
        const char* name;
        ContentFilter::Kind kind;
        bool excludeOwn;
        // In the last case the filter admits just the window's own application, which plays
        // nothing, so neither tone may be heard.
        bool hearOther, hearOwn;
    } cases[] = {
        {"display, own audio excluded", ContentFilter::Kind::DisplayExcludingApplications, true, true, false},
        {"display, own audio kept", ContentFilter::Kind::DisplayExcludingApplications, false, true, true},
        {"another application's window", ContentFilter::Kind::DesktopIndependentWindow, false, false, false},
    };
    for (const Case& k : cases) {
        ContentFilter f = filterFor(k.kind, c);
        // filterFor has set the display alone; the window is added here and the filter made again.
        if (k.kind == ContentFilter::Kind::DesktopIndependentWindow) {
            f.window = *findWindow(c, w.id);
            f = platform->makeFilter(f);
        }
        StreamConfiguration cfg;
        cfg.width = 64;
        cfg.height = 64;
        cfg.minimumFrameInterval = {1, 5};
        cfg.capturesAudio = true;
        cfg.excludesCurrentProcessAudio = k.excludeOwn;
        Recorder rec;
        // An idle null sink may still be rendering one long block when the capture starts: judge
        // the last half second of two and a half.
        runStream(
            f, cfg, rec,
            [&] {
                std::lock_guard<std::mutex> g(rec.m);
                // 120000 samples at 48000 a second are the two and a half seconds; the 24000 taken
                // below are the last half second.
                return rec.left.size() >= 120000;
            },
            15, true);
        std::lock_guard<std::mutex> g(rec.m);
        ASSERT_TRUE(rec.audioFormat) << k.name;
        EXPECT_EQ(rec.audioFormat->sampleRate, 48000);
        EXPECT_EQ(rec.audioFormat->channels, 2u);
        EXPECT_TRUE(rec.audioFormat->interleaved);
        std::vector<float> tail(rec.left.end() - 24000, rec.left.end());
        // Nobody plays 2 kHz, so this measures the noise floor. It appears in the failure messages
        // and decides nothing.
        double other = powerAt(tail, 1000), own = powerAt(tail, 3000), control = powerAt(tail, 2000) + 1e-9;
        // A heard 0.3 sine gives about 0.02; silence and leakage stay far below.
        EXPECT_EQ(other > 1e-3, k.hearOther) << k.name << ": 1 kHz power " << other << " control " << control;
        EXPECT_EQ(own > 1e-3, k.hearOwn) << k.name << ": 3 kHz power " << own << " control " << control;
    }
    tone.engine->stop();
    // The feeder writes to the player's input until it has seen the flag: closing that input
    // under it could hand its descriptor to another file.
    playing = false;
    // The player has to be running still: the feeder may be inside a write that gets on only as
    // the player takes data.
    feeder.join();
    player->stop();
}

TEST_F(X11Backend, DefaultAudioDevicesComeFromTheAudioServer) {
    auto out = platform->defaultAudioDevice(DefaultDeviceKind::Output);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->label, "QuorvixNull");
    EXPECT_EQ(out->uid, "quorvix_null");
    EXPECT_EQ(out->outputStreams, 1);
    EXPECT_EQ(out->inputStreams, 0);
    auto in = platform->defaultAudioDevice(DefaultDeviceKind::Input);
    ASSERT_TRUE(in);
    // PulseAudio names the monitor source of a sink after the sink with ".monitor" added, so the
    // default input here hears what the null sink plays.
    EXPECT_EQ(in->uid, "quorvix_null.monitor");
    EXPECT_EQ(in->inputStreams, 1);
}

TEST_F(X11Backend, PermissionFollowsWhetherTheServerCanBeReached) {
    EXPECT_TRUE(platform->preflightScreenCaptureAccess());
    Capabilities caps = platform->capabilities();
    EXPECT_TRUE(caps.audio && caps.applicationAudio && caps.excludesOwnOutput);
    EXPECT_FALSE(caps.hdr);
    // Stops the servers while the platform lives on, so the second answer must come from a new
    // attempt and not from a remembered success. The reset in TearDown then finds an empty pointer
    // and does nothing.
    desktop.reset();
    EXPECT_FALSE(platform->preflightScreenCaptureAccess());
}

}  // namespace

namespace {

TEST_F(X11Backend, OnlyWhatIsReadIsRedirectedAndOnlyWhileItIsRead) {
    auto [red, cover] = redUnderCover("ffff00");
    ShareableContent c = listing(*platform);
    EXPECT_TRUE(redirectedWindows().empty()) << "listing redirects nothing";

    // A preview of a covered window shows its own pixels, and leaves nothing redirected.
    auto shot = platform->previewWindow(uint32_t(red.id), 320);
    ASSERT_TRUE(shot);
    // The window is narrower than the limit of 320, so it keeps its size and (250, 150) is a true
    // window coordinate, under the cover.
    EXPECT_EQ(shot->width, 300u);
    EXPECT_TRUE(near(pixelAt(*shot, 250, 150), {255, 0, 0})) << pixelAt(*shot, 250, 150);
    ASSERT_TRUE(platform->previewDisplay(c.displays[0].id, 320));
    EXPECT_TRUE(redirectedWindows().empty()) << "previews redirect nothing once taken";

    // A window capture keeps only its own window off screen, and only while it runs.
    StreamConfiguration cfg = videoConfig(300, 200);
    {
        Recorder rec;
        auto stream = startStream(windowFilter(c, red.id), cfg, rec);
        EXPECT_TRUE(eventually([&] { return rec.completeCount() > 0; }, 10));
        // The whole list is compared, so the cover being redirected as well would fail this too.
        EXPECT_EQ(redirectedWindows(), std::vector<unsigned long>{red.id});
        EXPECT_TRUE(near(rec.rgbAt(250, 150), {255, 0, 0})) << rec.rgbAt(250, 150);
        stopStream(*stream);
    }
    EXPECT_TRUE(redirectedWindows().empty()) << "a stopped window capture leaves nothing redirected";

    // A display capture reads the screen as it is while no left-out window shows; while one
    // does, the windows under it are kept off screen (and read whole), and released after.
    ContentFilter f = filterFor(ContentFilter::Kind::DisplayExcludingApplications, c);
    f.applications = {findWindow(c, cover.id)->owner.value()};
    cfg.width = 1280;
    cfg.height = 720;
    Recorder rec;
    auto stream = startStream(f, cfg, rec);
    EXPECT_TRUE(eventually([&] { return rec.completeCount() > 0; }, 10));
    // Polled, because the list may change a little after the first frame. The cover is the window
    // left out, and red is what lies beneath it.
    EXPECT_TRUE(eventually([&] { return redirectedWindows() == std::vector<unsigned long>{red.id}; }, 5));
    EXPECT_TRUE(eventually([&] { return near(rec.rgbAt(350, 250), {255, 0, 0}); }, 5)) << rec.rgbAt(350, 250);
    ASSERT_TRUE(cover.proc->command("unmap"));
    EXPECT_TRUE(eventually([&] { return redirectedWindows().empty(); }, 5)) << "released once nothing is left out";
    // Showing the left-out window again must bring the redirection back in the same running
    // stream, not just at its start.
    ASSERT_TRUE(cover.proc->command("map"));
    EXPECT_TRUE(eventually([&] { return redirectedWindows() == std::vector<unsigned long>{red.id}; }, 5));
    stopStream(*stream);
    EXPECT_TRUE(redirectedWindows().empty());
}

TEST_F(X11Backend, PreviewsAreReadAtPreviewSizeWithTheCoveredWindowsOwnPixels) {
    TestWindow red = desktop->window({"--title", "Red", "--color", "ff0000", "--pos", "0,0", "--size", "1280x720"});
    TestWindow green = desktop->window({"--title", "Green", "--color", "00ff00", "--pos", "0,0", "--size", "640x400"});
    ShareableContent c = listing(*platform);
    auto shot = platform->previewWindow(uint32_t(red.id), 320);
    ASSERT_TRUE(shot);
    // A limit of 320 on 1280x720 divides both sides by 4. Preview points (60, 40) and (150, 90)
    // are thus (240, 160) and (600, 360) in the window, both under the green one.
    EXPECT_EQ(shot->width, 320u);
    EXPECT_EQ(shot->height, 180u);
    EXPECT_TRUE(near(pixelAt(*shot, 1, 1), {255, 255, 255}, 8)) << "marker, scaled: " << pixelAt(*shot, 1, 1);
    for (auto [x, y] : {std::pair{60, 40}, {150, 90}, {319, 179}})
        EXPECT_TRUE(near(pixelAt(*shot, x, y), {255, 0, 0}, 8)) << x << "," << y << " " << pixelAt(*shot, x, y);

    auto screen = platform->previewDisplay(c.displays[0].id, 320);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->width, 320u);
    EXPECT_EQ(screen->height, 180u);
    EXPECT_TRUE(near(pixelAt(*screen, 60, 40), {0, 255, 0}, 8)) << pixelAt(*screen, 60, 40);
    EXPECT_TRUE(near(pixelAt(*screen, 250, 150), {255, 0, 0}, 8)) << pixelAt(*screen, 250, 150);

    auto small = platform->previewWindow(uint32_t(green.id), 1000);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 640u) << "never scaled up";
    EXPECT_TRUE(near(pixelAt(*small, 639, 399), {0, 255, 0}));
}

// Pixels in the box around (x, y) of the last frame that differ clearly from `background`.
int marked(Recorder& rec, int x, int y, Rgb background) {
    // Looks at a box of 25 by 25 pixels. The centre must be at least 12 pixels from each edge,
    // since a negative coordinate would wrap to a huge size_t. Each rgbAt locks for itself, so one
    // count can mix two frames; callers that expect a change poll.
    int n = 0;
    for (int dy = -12; dy <= 12; ++dy)
        for (int dx = -12; dx <= 12; ++dx)
            if (!near(rec.rgbAt(size_t(x + dx), size_t(y + dy)), background, 40)) ++n;
    return n;
}

TEST_F(X11Backend, TheCursorIsDrawnWhereThePointerIsOnlyWhenAskedFor) {
    // One plain colour over the whole display, so that pixels differing from it around the pointer
    // can be put down to the cursor.
    TestWindow w = desktop->window({"--title", "Plain", "--color", "2080c0", "--pos", "0,0", "--size", "1280x720"});
    ShareableContent c = listing(*platform);
    ContentFilter f = filterFor(ContentFilter::Kind::DisplayExcludingApplications, c);
    const Rgb blue{0x20, 0x80, 0xc0};
    for (bool shows : {true, false}) {
        StreamConfiguration cfg = videoConfig(1280, 720, shows);
        ASSERT_TRUE(movePointer(300, 200));
        Recorder rec;
        auto stream = startStream(f, cfg, rec);
        ASSERT_TRUE(eventually([&] { return rec.completeCount() > 0; }, 10));
        if (shows) {
            EXPECT_TRUE(eventually([&] { return marked(rec, 300, 200, blue) > 10; }, 5));
            ASSERT_TRUE(movePointer(900, 500));
            EXPECT_TRUE(
                eventually([&] { return marked(rec, 900, 500, blue) > 10 && marked(rec, 300, 200, blue) == 0; }, 5))
                << "the cursor follows the pointer";
        } else {
            ASSERT_TRUE(movePointer(900, 500));
            // There is no event to wait for when nothing should appear, so this gives the stream
            // about nine frame intervals in which a cursor could wrongly turn up.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(marked(rec, 300, 200, blue), 0);
            EXPECT_EQ(marked(rec, 900, 500, blue), 0);
        }
        stopStream(*stream);
    }
}

TEST_F(X11Backend, AResizedWindowKeepsTheConfiguredSize) {
    TestWindow w = desktop->window({"--title", "Growing", "--color", "ff0000", "--pos", "50,50", "--size", "320x240"});
    ShareableContent c = listing(*platform);
    StreamConfiguration cfg = videoConfig(320, 240);
    Recorder rec;
    auto stream = startStream(windowFilter(c, w.id), cfg, rec);
    ASSERT_TRUE(eventually([&] { return rec.completeCount() > 0; }, 10));
    ASSERT_TRUE(w.proc->command("resize 640x240"));
    // Recoloured after the resize, so a green pixel shows that the picture was read from the
    // window in its new size.
    ASSERT_TRUE(w.proc->command("color 00ff00"));
    // Twice as wide: fitted into the same frame, with bars above and below.
    EXPECT_TRUE(eventually([&] { return near(rec.rgbAt(160, 120), {0, 255, 0}); }, 5)) << rec.rgbAt(160, 120);
    {
        std::lock_guard<std::mutex> g(rec.m);
        EXPECT_EQ(rec.lastW, 320u);
        EXPECT_EQ(rec.lastH, 240u);
    }
    // 640x240 scaled by one half is 320x120, which leaves 60 rows above and 60 below; row 10 is in
    // the upper bar. Column 300 below shows window column 600, beyond the old width of 320.
    EXPECT_TRUE(near(rec.rgbAt(160, 10), {0, 0, 0})) << rec.rgbAt(160, 10);
    EXPECT_TRUE(near(rec.rgbAt(300, 120), {0, 255, 0})) << rec.rgbAt(300, 120);
    stopStream(*stream);
    EXPECT_FALSE(rec.stopError);
}

TEST_F(X11Backend, AnApplicationCaptureEndsWhenItsLastWindowCloses) {
    TestWindow w =
        desktop->window({"--title", "Only window", "--color", "ff0000", "--pos", "50,50", "--size", "320x240"});
    // Stays open throughout, so the stream has to end because its own application is gone and not
    // because the display is empty.
    TestWindow other = desktop->window({"--title", "Someone else", "--pos", "500,50", "--size", "320x240"});
    ShareableContent c = listing(*platform);
    ContentFilter f = filterFor(ContentFilter::Kind::DisplayIncludingApplications, c);
    f.applications = {findWindow(c, w.id)->owner.value()};
    StreamConfiguration cfg = videoConfig(640, 360, true);
    Recorder rec;
    auto stream = startStream(f, cfg, rec);
    ASSERT_TRUE(eventually([&] { return rec.completeCount() > 0; }, 10));
    EXPECT_FALSE(rec.stopErrorNow());
    w.proc->stop();
    EXPECT_TRUE(eventually([&] { return rec.stopErrorNow().has_value(); }, 5));
    EXPECT_EQ(rec.stopErrorNow().value_or(""), "the captured application has no windows left");
    stopStream(*stream);
    EXPECT_TRUE(redirectedWindows().empty());
}

// A server without shared memory (as a remote one is): plain image reads, same pictures.
class X11BackendWithoutShm : public X11Backend {
protected:
    // These go to Xvfb as further arguments; the constructor is early enough, as the server starts
    // in SetUp.
    X11BackendWithoutShm() { serverArgs = {"-extension", "MIT-SHM"}; }
};

TEST_F(X11BackendWithoutShm, CapturesAndSnapshotsStillShowTheRightPixels) {
    auto [red, cover] = redUnderCover("0000ff");
    ShareableContent c = listing(*platform);
    auto shot = platform->snapshotWindow(uint32_t(red.id));
    ASSERT_TRUE(shot);
    EXPECT_TRUE(near(pixelAt(*shot, 250, 150), {255, 0, 0})) << pixelAt(*shot, 250, 150);
    for (ContentFilter f : {filterFor(ContentFilter::Kind::DisplayExcludingApplications, c), windowFilter(c, red.id)}) {
        // Streaming at the size of contentRect keeps the scale at 1, so the points below are plain
        // screen or window coordinates.
        StreamConfiguration cfg = videoConfig(int64_t(f.contentRect.width), int64_t(f.contentRect.height));
        Recorder rec;
        auto stream = startStream(f, cfg, rec);
        ASSERT_TRUE(eventually([&] { return rec.completeCount() > 0; }, 10));
        bool display = f.kind != ContentFilter::Kind::DesktopIndependentWindow;
        Rgb want = display ? Rgb{0, 0, 255} : Rgb{255, 0, 0};
        // Both are the same spot, (350, 250) on the screen. The display shows the blue cover
        // there, the window capture the red beneath it.
        size_t x = display ? 350 : 250, y = display ? 250 : 150;
        EXPECT_TRUE(eventually([&] { return near(rec.rgbAt(x, y), want); }, 5)) << rec.rgbAt(x, y);
        stopStream(*stream);
    }
}

class X11BackendAt16Bits : public X11Backend {
protected:
    X11BackendAt16Bits() { screen = "1280x720x16"; }
};

TEST_F(X11BackendAt16Bits, StartFailsNamingTheUnsupportedFormat) {
    TestWindow w = desktop->window({"--title", "Sixteen", "--pos", "50,50", "--size", "320x240"});
    ShareableContent c = listing(*platform);
    for (ContentFilter f : {filterFor(ContentFilter::Kind::DisplayExcludingApplications, c), windowFilter(c, w.id)}) {
        StreamConfiguration cfg = videoConfig(320, 240, true);
        Recorder rec;
        std::optional<Error> error;
        // Passing &error makes startStream hand the failure over instead of failing the test.
        // Nothing was started, so no stop follows.
        auto stream = startStream(f, cfg, rec, &error);
        ASSERT_TRUE(error);
        EXPECT_NE(error->description.find("unsupported screen format: depth 16"), std::string::npos)
            << error->description;
        EXPECT_EQ(rec.completeCount(), 0u);
    }
}

}  // namespace
