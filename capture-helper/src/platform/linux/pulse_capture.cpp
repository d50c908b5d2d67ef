/*
 * Records each playing stream the rule admits through its own monitor stream and mixes them into
 * one steady run of stereo chunks. Two threads share the work: the audio server's main loop finds
 * streams and appends their samples to a queue per stream, while the mixer thread takes up to one
 * chunk from each queue every 10 ms and hands the sum to the sink. mixLock_ guards the queues
 * between them. The mixer does not take the main loop's lock, so stop() can join it first and then
 * lock the loop to drop the streams.
 */
#include "pulse_capture.h"
#include "pulse_conn.h"
#include "platform/stage_timing.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvix::linuxdesk {

size_t backlogToDrop(size_t buffered, bool primed) {
    const size_t prime = kAudioPrimeFrames * kAudioChannels, bound = kAudioBacklogFrames * kAudioChannels;
    // In samples the prime is 1920 and the bound 4800. A primed stream holding 5000 loses 3080,
    // one holding 4800 loses nothing, and an unprimed one is cut to 1920 as soon as it has more.
    // Whole frames in mean whole frames dropped, so left and right stay aligned.
    if (buffered > bound || (!primed && buffered >= prime)) return buffered - prime;
    return 0;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr pa_sample_spec kCaptureSpec{PA_SAMPLE_FLOAT32LE, kAudioRate, kAudioChannels};

class PulseRecording final : public PulseCapture {
public:
    PulseRecording(AudioRule rule, Sink sink) : rule_(std::move(rule)), sink_(std::move(sink)) {}
    ~PulseRecording() override { stop(); }

    bool begin(std::string& error) {
        if (!conn_.connect("Quorvix capture", error)) return false;
        {
            PulseConn::Lock l(conn_);
            // Subscribing before listing leaves no gap in which a new stream could go unnoticed;
            // consider() skips one that is reported twice.
            pa_context_set_subscribe_callback(conn_.ctx_, onEvent, this);
            if (pa_operation* op = pa_context_subscribe(conn_.ctx_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))
                pa_operation_unref(op);  // the subscription stays; the operation is ours to release
            if (!conn_.finish(pa_context_get_sink_input_info_list(conn_.ctx_, onInfo, this))) {
                error = "audio server did not list its playing streams";
                return false;
            }
        }
        mixer_ = std::thread([this] { mixLoop(); });
        return true;
    }

    void stop() override {
        if (stopped_.exchange(true)) return;
        {
            // Held so that the notification cannot fall between the mixer's check of stopped_ and
            // its wait, where it would be lost.
            std::lock_guard<std::mutex> g(mixLock_);
            mixCv_.notify_all();
        }
        if (mixer_.joinable()) mixer_.join();
        if (conn_.ml_ && conn_.started_) {
            // With the mixer joined and the loop locked, neither a mix nor a callback can touch
            // sources_, so mixLock_ is not needed here.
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
        bool primed = false;
    };

    static void dropStream(pa_stream* s) {
        if (!s) return;
        // Callbacks go first, so none reaches the recording while the stream shuts down. Callers
        // hold the loop's lock or run on its thread.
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
        // New and changed streams take the same path, so a change can admit a stream turned down
        // earlier. Releasing the operation does not cancel the query.
        if (pa_operation* op = pa_context_get_sink_input_info(ctx, idx, onInfo, self)) pa_operation_unref(op);
    }

    static void onInfo(pa_context*, const pa_sink_input_info* info, int eol, void* u) {
        auto* self = static_cast<PulseRecording*>(u);
        // The end of the list wakes begin(), which waits in finish(); once stopped, no further
        // stream is opened.
        if (eol || !info || self->stopped_) {
            self->conn_.signal();
            return;
        }
        self->consider(*info);
    }

    void forget(uint32_t idx) {
        std::lock_guard<std::mutex> g(mixLock_);
        auto it = sources_.find(idx);
        if (it == sources_.end()) return;
        dropStream(it->second.stream);
        sources_.erase(it);
    }

    // On the main loop thread.
    void consider(const pa_sink_input_info& info) {
        {
            std::lock_guard<std::mutex> g(mixLock_);
            if (sources_.count(info.index)) return;
        }
        int32_t pid = 0;
        if (const char* s = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID)) pid = std::atoi(s);
        if (!isHeard(rule_, pid, procParent)) return;
        pa_stream* s = pa_stream_new(conn_.ctx_, "Quorvix capture", &kCaptureSpec, nullptr);
        if (!s) return;
        // Limits the recording to this one playing stream instead of everything its sink plays; it
        // must be set before connecting.
        pa_stream_set_monitor_stream(s, info.index);
        pa_stream_set_read_callback(s, onRead, this);
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        attr.fragsize = uint32_t(pa_usec_to_bytes(10000, &kCaptureSpec));
        attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
        if (pa_stream_connect_record(s, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
            pa_stream_unref(s);
            return;
        }
        std::lock_guard<std::mutex> g(mixLock_);
        // Registering after the connect loses no data: onRead runs on this same thread, so it
        // cannot start before this method returns.
        sources_[info.index].stream = s;
    }

    static void onRead(pa_stream* s, size_t, void* u) {
        auto* self = static_cast<PulseRecording*>(u);
        const void* data = nullptr;
        size_t n = 0;
        // A peek without bytes ends the loop with nothing to drop. Any other fragment is valid
        // only until its drop, so it is copied first.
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
            next += period;
            {
                std::unique_lock<std::mutex> g(mixLock_);
                if (mixCv_.wait_until(g, next, [&] { return stopped_.load(); })) return;
                std::fill(out.begin(), out.end(), 0.0f);
                age = 0;
                for (auto& [idx, src] : sources_) {
                    timing::record("audio.fifo_at_mix", double(src.fifo.size() / kAudioChannels) * 1000.0 / kAudioRate);
                    if (size_t drop = backlogToDrop(src.fifo.size(), src.primed)) {
                        if (src.primed) timing::count("audio.backlog_dropped");
                        src.fifo.erase(src.fifo.begin(), src.fifo.begin() + std::ptrdiff_t(drop));
                    }
                    if (src.fifo.size() >= prime) src.primed = true;
                    // Taken before the chunk leaves the queue, so it is the age of the chunk's
                    // first frame: 960 buffered frames give 0.02 s. The longest queue decides.
                    if (src.primed) age = std::max(age, double(src.fifo.size() / kAudioChannels) / kAudioRate);
                    if (!src.primed) continue;
                    // A short queue adds what it has and the rest of its chunk stays silent.
                    size_t take = std::min(chunk, src.fifo.size());
                    for (size_t i = 0; i < take; ++i) out[i] += src.fifo[i];
                    src.fifo.erase(src.fifo.begin(), src.fifo.begin() + std::ptrdiff_t(take));
                    // A stream that ran dry is held back until a full prime has gathered again,
                    // which keeps late fragments from being played in scraps.
                    if (src.fifo.empty()) src.primed = false;
                }
            }
            // Streams are summed at full level, so 0.7 and 0.6 make 1.3, which is cut to 1.
            for (float& v : out) v = std::clamp(v, -1.0f, 1.0f);
            // Called without mixLock_, so a slow sink does not hold up onRead.
            sink_(out.data(), kAudioChunkFrames, age);
            // A lag of up to 50 ms is made up by ticks that follow without waiting; beyond that
            // the schedule restarts from now.
            if (Clock::now() - next > period * 5) next = Clock::now();  // no burst after a stall
        }
    }

    AudioRule rule_;
    Sink sink_;
    PulseConn conn_;
    std::mutex mixLock_;
    std::condition_variable mixCv_;
    std::map<uint32_t, Source> sources_;
    std::thread mixer_;
    std::atomic<bool> stopped_{false};
};

}  // namespace

std::unique_ptr<PulseCapture> PulseCapture::start(AudioRule rule, Sink sink, std::string& error) {
    auto c = std::make_unique<PulseRecording>(std::move(rule), std::move(sink));
    // On failure, destroying the object drops the streams already opened and closes the
    // connection.
    if (!c->begin(error)) return nullptr;
    return c;
}

}  // namespace quorvix::linuxdesk
