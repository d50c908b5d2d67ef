/*
 * Records the playing streams that an AudioRule lets through and mixes them into one feed; it also
 * plays a rendered tone and looks up the default audio device. Each of these jobs opens its own
 * PulseConn, whose callbacks run on the library's loop thread, while other threads take the loop
 * lock first. For a recording, server events add or remove one monitor stream per playing stream,
 * onRead queues its samples, and the mixer thread sums the queues for the sink. The queues are
 * shared under mixLock_; where both locks are held, the loop lock comes first.
 */
#include "pulse.h"
#include "platform/stage_timing.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace quorvix::linuxdesk {

// Returns 0 when the process is gone or its line cannot be parsed, which ends the walk in isHeard.
// A line "42 (a) b) S 7" gives 7.
int32_t procParent(int32_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses; skip past the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int32_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// Walks from the stream's process up through its parents, so a listed application also covers its
// child processes. With pids {100} and the chain 300, 200, 100, stream 300 is left out under
// AllExcept and heard under the other kind.
bool isHeard(const AudioRule& rule, int32_t streamPid, const ParentOf& parentOf) {
    bool allExcept = rule.kind == AudioRule::Kind::AllExcept;
    if (streamPid <= 0) return allExcept;  // cannot be attributed to any application
    auto listed = [&](int32_t p) { return std::find(rule.pids.begin(), rule.pids.end(), p) != rule.pids.end(); };
    // The helper's own streams follow the own-audio flag alone: its ancestors include the host
    // app, which a display filter leaves out.
    if (streamPid == rule.ownPid) return !rule.excludeOwn && (allExcept || listed(streamPid));
    int32_t p = streamPid;
    // Stops at pid 1 or below, and after 64 steps, so a parent chain that changes during the walk
    // cannot keep it running.
    for (int depth = 0; depth < 64 && p > 1; ++depth) {
        if (listed(p)) return !allExcept;
        p = parentOf(p);
    }
    return allExcept;
}

// Counts samples, not frames. An unprimed queue that reaches the prime, or any queue over the
// bound, is cut to exactly the prime; otherwise nothing is dropped. The bound must not be smaller
// than the prime, or the subtraction could wrap.
size_t backlogToDrop(size_t buffered, bool primed) {
    const size_t prime = kAudioPrimeFrames * kAudioChannels, bound = kAudioBacklogFrames * kAudioChannels;
    if (buffered > bound || (!primed && buffered >= prime)) return buffered - prime;
    return 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// A threaded main loop with a context, connected or failed.
class PulseConn {
public:
    // On failure `error` is set and whatever was created so far stays in the members for the
    // destructor to release.
    bool connect(const char* appName, std::string& error) {
        ml_ = pa_threaded_mainloop_new();
        if (!ml_) {
            error = "cannot create an audio main loop";
            return false;
        }
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, appName);
        ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(ml_), appName, props);
        pa_proplist_free(props);
        if (!ctx_) {
            error = "cannot create an audio context";
            return false;
        }
        // waitFor sleeps until the loop is signalled, so each state change has to wake it to get
        // its condition tested again.
        pa_context_set_state_callback(ctx_, [](pa_context*, void* ml) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0);
        }, ml_);
        // With autospawn off, a missing server is reported as an error instead of being started by
        // this call.
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(ml_) < 0) {
            error = std::string("audio server unavailable: ") + pa_strerror(pa_context_errno(ctx_));
            return false;
        }
        started_ = true;
        Lock l(*this);
        // A failed or terminated context also ends the wait, so a refusal is reported at once
        // rather than after five seconds.
        bool ok = waitFor([&] {
            auto s = pa_context_get_state(ctx_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        }, 5.0);
        if (!ok || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
            error = std::string("audio server unavailable: ") +
                    (ok ? pa_strerror(pa_context_errno(ctx_)) : "no answer");
            return false;
        }
        return true;
    }

    // Stops the loop thread first; after that the context can be released without the lock. The
    // caller must not hold a Lock here, because stopping waits for the thread.
    ~PulseConn() {
        if (ml_ && started_) pa_threaded_mainloop_stop(ml_);
        if (ctx_) {
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (ml_) pa_threaded_mainloop_free(ml_);
    }

    // For threads other than the loop's own: callbacks already run with this lock held and must
    // not take it again.
    struct Lock {
        explicit Lock(PulseConn& c) : c(c) { pa_threaded_mainloop_lock(c.ml_); }
        ~Lock() { pa_threaded_mainloop_unlock(c.ml_); }
        PulseConn& c;
    };

    // With the loop locked: waits until pred() holds or `seconds` pass; false on time-out.
    template <class Pred>
    bool waitFor(Pred pred, double seconds) {
        struct Timer {
            pa_threaded_mainloop* ml;
            bool fired = false;
        } timer{ml_};
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(ml_);
        timeval tv{};
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, pa_usec_t(seconds * 1e6));
        // The library's wait has no time limit of its own, so a timer event on the same loop
        // provides the wake-up.
        pa_time_event* ev = api->time_new(
            api, &tv,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* u) {
                auto* t = static_cast<Timer*>(u);
                t->fired = true;
                pa_threaded_mainloop_signal(t->ml, 0);
            },
            &timer);
        while (!pred() && !timer.fired) pa_threaded_mainloop_wait(ml_);
        // The event points at `timer` on this stack frame and must be gone before the function
        // returns.
        api->time_free(ev);
        // Tested once more, so a result that arrives together with the time-out still counts.
        return pred();
    }

    // With the loop locked: runs an operation to its end (bounded).
    bool finish(pa_operation* op, double seconds = 5.0) {
        // A null operation means the request could not be issued. True says only that the
        // operation ended, not that it succeeded; callers look at what the callback stored.
        if (!op) return false;
        bool ok = waitFor([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, seconds);
        // Cancelling keeps a late answer from calling back with a pointer to the caller's locals.
        if (!ok) pa_operation_cancel(op);
        pa_operation_unref(op);
        return ok;
    }

    void signal() { pa_threaded_mainloop_signal(ml_, 0); }

    pa_threaded_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool started_ = false;
};

// Every recorded stream asks for this one format, so the server does the converting and the mixer
// can add samples index by index.
constexpr pa_sample_spec kCaptureSpec{PA_SAMPLE_FLOAT32LE, kAudioRate, kAudioChannels};

class PulseRecording final : public PulseCapture {
public:
    PulseRecording(AudioRule rule, Sink sink) : rule_(std::move(rule)), sink_(std::move(sink)) {}
    ~PulseRecording() override { stop(); }

    bool begin(std::string& error) {
        if (!conn_.connect("Quorvix capture", error)) return false;
        {
            PulseConn::Lock l(conn_);
            // Subscribing comes before listing, so a stream that starts in between is not missed;
            // one reported twice is turned away in consider.
            pa_context_set_subscribe_callback(conn_.ctx_, onEvent, this);
            if (pa_operation* op = pa_context_subscribe(conn_.ctx_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))
                pa_operation_unref(op);  // the subscription stays; the operation is ours to release
            if (!conn_.finish(pa_context_get_sink_input_info_list(conn_.ctx_, onInfo, this))) {
                error = "audio server did not list its playing streams";
                return false;
            }
        }
        // Started last, so a begin that fails leaves no mixer thread behind.
        mixer_ = std::thread([this] { mixLoop(); });
        return true;
    }

    // Must not be called from the sink, which runs on the mixer thread that is joined here. Once
    // the first call returns, the sink is not called again.
    void stop() override {
        if (stopped_.exchange(true)) return;
        {
            // Taking the lock before notifying means the mixer is either already waiting or will
            // see the flag before it waits.
            std::lock_guard<std::mutex> g(mixLock_);
            mixCv_.notify_all();
        }
        if (mixer_.joinable()) mixer_.join();
        if (conn_.ml_ && conn_.started_) {
            // The mixer has ended and callbacks cannot run while the loop lock is held, so
            // sources_ needs no mixLock_ here.
            PulseConn::Lock l(conn_);
            if (conn_.ctx_) pa_context_set_subscribe_callback(conn_.ctx_, nullptr, nullptr);
            for (auto& [idx, src] : sources_) dropStream(src.stream);
            sources_.clear();
        }
    }

private:
    struct Source {
        pa_stream* stream = nullptr;
        std::deque<float> fifo;  // interleaved stereo
        // True from the moment the queue reaches the prime until it runs empty; only primed queues
        // are mixed.
        bool primed = false;
    };

    // Needs the loop lock or the loop thread. The callbacks are cleared before disconnecting, so
    // none of them reaches the recording afterwards.
    static void dropStream(pa_stream* s) {
        if (!s) return;
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
    }

    static void onEvent(pa_context* ctx, pa_subscription_event_type_t t, uint32_t idx, void* u) {
        auto* self = static_cast<PulseRecording*>(u);
        if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
            self->forget(idx);
            return;
        }
        // New and changed streams take the same path, so one that was turned down earlier is
        // judged again when its properties change.
        if (pa_operation* op = pa_context_get_sink_input_info(ctx, idx, onInfo, self)) pa_operation_unref(op);
    }

    static void onInfo(pa_context*, const pa_sink_input_info* info, int eol, void* u) {
        auto* self = static_cast<PulseRecording*>(u);
        // A nonzero eol marks the end of the list or an error, and the signal wakes finish. After
        // stop has begun, no further streams are added.
        if (eol || !info || self->stopped_) {
            self->conn_.signal();
            return;
        }
        self->consider(*info);
    }

    void forget(uint32_t idx) {
        std::lock_guard<std::mutex> g(mixLock_);
        auto it = sources_.find(idx);
        // Removal events also arrive for streams the rule turned away, which have no entry.
        if (it == sources_.end()) return;
        dropStream(it->second.stream);
        sources_.erase(it);
    }

    // On the main loop thread.
    void consider(const pa_sink_input_info& info) {
        {
            // The lock is released before isHeard reads /proc, so the mixer is not held up. No
            // entry can appear meanwhile, as only this thread adds them.
            std::lock_guard<std::mutex> g(mixLock_);
            if (sources_.count(info.index)) return;
        }
        int32_t pid = 0;
        // Without the property the pid stays 0, which isHeard treats as belonging to no
        // application.
        if (const char* s = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID)) pid = std::atoi(s);
        if (!isHeard(rule_, pid, procParent)) return;
        pa_stream* s = pa_stream_new(conn_.ctx_, "Quorvix capture", &kCaptureSpec, nullptr);
        if (!s) return;
        // Narrows the recording to this one playing stream instead of everything its sink plays;
        // it has to be set before connecting.
        pa_stream_set_monitor_stream(s, info.index);
        pa_stream_set_read_callback(s, onRead, this);
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        // Asks for fragments of 10 ms (10000 microseconds); the fields set to -1 are left to the
        // server's defaults.
        attr.fragsize = uint32_t(pa_usec_to_bytes(10000, &kCaptureSpec));
        attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
        if (pa_stream_connect_record(s, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
            pa_stream_unref(s);
            return;
        }
        // onRead cannot run before this callback returns to the loop, so the entry exists by the
        // time the first samples are looked up.
        std::lock_guard<std::mutex> g(mixLock_);
        sources_[info.index].stream = s;
    }

    static void onRead(pa_stream* s, size_t, void* u) {
        auto* self = static_cast<PulseRecording*>(u);
        const void* data = nullptr;
        size_t n = 0;
        // Empties everything readable in one call. A null `data` with a nonzero size is a gap in
        // the recording; a size of zero means nothing is left.
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &n) == 0 && n > 0) {
            {
                std::lock_guard<std::mutex> g(self->mixLock_);
                for (auto& [idx, src] : self->sources_) {
                    if (src.stream != s) continue;
                    size_t count = n / sizeof(float);
                    timing::record("audio.fragment", double(count / kAudioChannels) * 1000.0 / kAudioRate);
                    if (data) {
                        const float* f = static_cast<const float*>(data);
                        src.fifo.insert(src.fifo.end(), f, f + count);
                    } else {
                        src.fifo.insert(src.fifo.end(), count, 0.0f);  // a hole: silence
                    }
                    break;
                }
            }
            // Each peeked fragment, gaps included, must be dropped, or the next peek would return
            // it again.
            pa_stream_drop(s);
        }
    }

    // Mixes the recorded streams on a steady 10 ms clock, so silence still arrives as buffers and
    // every stream is heard at the same latency (the prime; see backlogToDrop).
    void mixLoop() {
        const size_t chunk = kAudioChunkFrames * kAudioChannels;
        const size_t prime = kAudioPrimeFrames * kAudioChannels;
        std::vector<float> out(chunk);
        double age = 0;
        auto next = Clock::now();
        const auto period = std::chrono::microseconds(1000000 * kAudioChunkFrames / kAudioRate);
        for (;;) {
            // Counted from the previous deadline, not from now, so the time spent mixing does not
            // add up to drift.
            next += period;
            {
                std::unique_lock<std::mutex> g(mixLock_);
                // True only when stopping; reaching the deadline gives false and a chunk is mixed.
                if (mixCv_.wait_until(g, next, [&] { return stopped_.load(); })) return;
                std::fill(out.begin(), out.end(), 0.0f);
                age = 0;
                for (auto& [idx, src] : sources_) {
                    timing::record("audio.fifo_at_mix", double(src.fifo.size() / kAudioChannels) * 1000.0 / kAudioRate);
                    // Removes the oldest samples, so what remains is the newest sound. Trimming an
                    // unprimed queue is part of starting it and is not counted as lost backlog.
                    if (size_t drop = backlogToDrop(src.fifo.size(), src.primed)) {
                        if (src.primed) timing::count("audio.backlog_dropped");
                        src.fifo.erase(src.fifo.begin(), src.fifo.begin() + std::ptrdiff_t(drop));
                    }
                    if (src.fifo.size() >= prime) src.primed = true;
                    if (src.primed)
                        age = std::max(age, double(src.fifo.size() / kAudioChannels) / kAudioRate);
                    if (!src.primed) continue;
                    // A queue shorter than a chunk gives what it has and the rest of the chunk
                    // stays silent for it. It is then empty and must fill up to the prime before
                    // it is heard again.
                    size_t take = std::min(chunk, src.fifo.size());
                    for (size_t i = 0; i < take; ++i) out[i] += src.fifo[i];
                    src.fifo.erase(src.fifo.begin(), src.fifo.begin() + std::ptrdiff_t(take));
                    if (src.fifo.empty()) src.primed = false;
                }
            }
            // Sums can leave the range: 0.7 and 0.6 add up to 1.3 and are cut to 1.0.
            for (float& v : out) v = std::clamp(v, -1.0f, 1.0f);
            // Called without mixLock_, so a slow sink does not block the read callbacks. `age` is
            // in seconds: the longest primed queue before this chunk was taken, or 0 if there was
            // none.
            sink_(out.data(), kAudioChunkFrames, age);
            // Up to five periods of delay are caught up by mixing faster; after a 200 ms stall the
            // clock restarts instead of sending some twenty chunks at once.
            if (Clock::now() - next > period * 5) next = Clock::now();  // no burst after a stall
        }
    }

    AudioRule rule_;
    Sink sink_;
    PulseConn conn_;
    std::mutex mixLock_;
    std::condition_variable mixCv_;
    // Keyed by the server's stream index. While the mixer runs, entries are changed on the loop
    // thread under mixLock_.
    std::map<uint32_t, Source> sources_;
    std::thread mixer_;
    // Atomic because the loop callbacks read it without taking mixLock_.
    std::atomic<bool> stopped_{false};
};

class Tone final : public platform::ToneEngine {
public:
    explicit Tone(platform::ToneRender render) : render_(std::move(render)) {}
    ~Tone() override { stop(); }

    bool begin(std::string& error) {
        if (!conn_.connect("Quorvix tone", error)) return false;
        // Held to the end of begin; waitFor gives it up while sleeping, which lets the loop thread
        // deliver the state changes.
        PulseConn::Lock l(conn_);
        static constexpr pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(platform::kToneSampleRate), 1};
        stream_ = pa_stream_new(conn_.ctx_, "Quorvix tone", &spec, nullptr);
        if (!stream_) {
            error = "cannot create the tone's audio stream";
            return false;
        }
        pa_stream_set_state_callback(stream_, [](pa_stream*, void* u) { static_cast<Tone*>(u)->conn_.signal(); }, this);
        pa_stream_set_write_callback(stream_, onWrite, this);
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        // Aims for 50 ms of queued tone, which bounds how long a change in the rendered sound
        // takes to be heard.
        attr.tlength = uint32_t(pa_usec_to_bytes(50000, &spec));
        attr.prebuf = attr.minreq = attr.fragsize = uint32_t(-1);
        if (pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
            error = std::string("cannot play the tone: ") + pa_strerror(pa_context_errno(conn_.ctx_));
            return false;
        }
        bool ok = conn_.waitFor([&] {
            auto st = pa_stream_get_state(stream_);
            return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        }, 5.0);
        if (!ok || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            error = std::string("cannot play the tone: ") +
                    (ok ? pa_strerror(pa_context_errno(conn_.ctx_)) : "no answer from the audio server");
            return false;
        }
        return true;
    }

    void stop() override {
        if (stopped_) return;
        stopped_ = true;
        if (stream_ && conn_.started_) {
            // With the lock held no write callback is running, and clearing it here means render_
            // is not called once stop returns.
            PulseConn::Lock l(conn_);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        } else if (stream_) {
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
    }

private:
    // Runs on the loop thread whenever the server wants more data, and renders exactly the number
    // of whole samples requested.
    static void onWrite(pa_stream* s, size_t nbytes, void* u) {
        auto* self = static_cast<Tone*>(u);
        size_t frames = nbytes / sizeof(float);
        if (frames == 0) return;
        // Zeroed first, so samples the renderer leaves untouched play as silence.
        self->buf_.assign(frames, 0.0f);
        float* buffers[1] = {self->buf_.data()};
        self->render_(buffers, 1, frames);
        // Without a free callback the library copies the data, so buf_ can be reused for the next
        // request.
        pa_stream_write(s, self->buf_.data(), frames * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    }

    platform::ToneRender render_;
    PulseConn conn_;
    pa_stream* stream_ = nullptr;
    std::vector<float> buf_;
    bool stopped_ = false;
};

}  // namespace

std::unique_ptr<PulseCapture> PulseCapture::start(AudioRule rule, Sink sink, std::string& error) {
    auto c = std::make_unique<PulseRecording>(std::move(rule), std::move(sink));
    // Destroying the half-started recording undoes whatever begin had set up.
    if (!c->begin(error)) return nullptr;
    return c;
}

// Returns either a running engine or an error, never both; the tone stops when the engine is
// destroyed.
platform::ToneStart startPulseTone(platform::ToneRender render) {
    auto t = std::make_unique<Tone>(std::move(render));
    std::string error;
    if (!t->begin(error)) return {nullptr, platform::Error{error}};
    return {std::move(t), std::nullopt};
}

// Asks in two steps, first for the default's name and then for that device's details. Gives
// nullopt when the server cannot be reached, names no default or does not describe it in time.
std::optional<platform::AudioDevice> pulseDefaultDevice(platform::DefaultDeviceKind kind) {
    PulseConn conn;
    std::string error;
    if (!conn.connect("Quorvix devices", error)) return std::nullopt;
    // Declared after `conn`, so it is released before the connection's destructor stops the loop.
    PulseConn::Lock l(conn);
    struct Query {
        PulseConn* conn;
        std::optional<platform::AudioDevice> device;
    } q{&conn, std::nullopt};
    bool output = kind == platform::DefaultDeviceKind::Output;
    struct Names {
        PulseConn* conn;
        std::string sink, source;
    } names{&conn, {}, {}};
    conn.finish(pa_context_get_server_info(conn.ctx_, [](pa_context*, const pa_server_info* i, void* u) {
        auto* n = static_cast<Names*>(u);
        if (i) {
            // The server's strings are valid only during the callback, so they are copied; a null
            // name becomes empty and counts as no default.
            n->sink = i->default_sink_name ? i->default_sink_name : "";
            n->source = i->default_source_name ? i->default_source_name : "";
        }
        n->conn->signal();
    }, &names));
    const std::string& name = output ? names.sink : names.source;
    if (name.empty()) return std::nullopt;
    // A sink is one output stream, a source one input stream (their channels travel together).
    if (output) {
        conn.finish(pa_context_get_sink_info_by_name(conn.ctx_, name.c_str(),
            [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                auto* q = static_cast<Query*>(u);
                // The callback comes again with eol set after the entry, and that call must leave
                // the stored device alone.
                if (!eol && i) q->device = platform::AudioDevice{i->description ? i->description : "", i->name ? i->name : "", 1, 0};
                q->conn->signal();
            }, &q));
    } else {
        conn.finish(pa_context_get_source_info_by_name(conn.ctx_, name.c_str(),
            [](pa_context*, const pa_source_info* i, int eol, void* u) {
                auto* q = static_cast<Query*>(u);
                if (!eol && i) q->device = platform::AudioDevice{i->description ? i->description : "", i->name ? i->name : "", 0, 1};
                q->conn->signal();
            }, &q));
    }
    return q.device;
}

// Translates what the picture shows into whose sound belongs with it; isHeard then applies the
// rule to each playing stream.
AudioRule audioRuleFor(const platform::ContentFilter& f, bool excludeOwn) {
    AudioRule rule;
    rule.ownPid = int32_t(getpid());
    rule.excludeOwn = excludeOwn;
    switch (f.kind) {
        case platform::ContentFilter::Kind::DisplayExcludingApplications:
            rule.kind = AudioRule::Kind::AllExcept;
            for (const auto& a : f.applications) rule.pids.push_back(a.pid);
            break;
        case platform::ContentFilter::Kind::DesktopIndependentWindow:
            rule.kind = AudioRule::Kind::Only;
            // A window without a known owner leaves the list empty, and under Only an empty list
            // lets no stream through.
            if (f.window.owner) rule.pids.push_back(f.window.owner->pid);
            break;
        case platform::ContentFilter::Kind::DisplayIncludingApplications:
            rule.kind = AudioRule::Kind::Only;
            for (const auto& a : f.applications) rule.pids.push_back(a.pid);
            break;
    }
    return rule;
}

}  // namespace quorvix::linuxdesk
