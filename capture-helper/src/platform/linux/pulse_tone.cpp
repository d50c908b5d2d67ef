/*
 * Plays a caller-rendered mono tone through the audio server. startPulseTone builds a Tone and
 * hands it out once begin has connected and the playback stream is ready. The server's requests
 * for data reach onWrite, which has the render callback fill a buffer and queues the result. stop,
 * which the destructor also runs, detaches the callbacks and releases the stream.
 */
#include "pulse_tone.h"
#include "pulse_conn.h"

#include <pulse/pulseaudio.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvix::linuxdesk {
namespace {

class Tone final : public platform::ToneEngine {
public:
    explicit Tone(platform::ToneRender render) : render_(std::move(render)) {}
    ~Tone() override { stop(); }

    bool begin(std::string& error) {
        if (!conn_.connect("Quorvix tone", error)) return false;
        PulseConn::Lock l(conn_);
        static constexpr pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(platform::kToneSampleRate), 1};
        stream_ = pa_stream_new(conn_.ctx_, "Quorvix tone", &spec, nullptr);
        if (!stream_) {
            error = "cannot create the tone's audio stream";
            return false;
        }
        pa_stream_set_state_callback(
            stream_, [](pa_stream*, void* u) { static_cast<Tone*>(u)->conn_.signal(); }, this);
        pa_stream_set_write_callback(stream_, onWrite, this);
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        // Asks for about 50 ms of queued sound: at 48000 samples a second that is 2400 floats, or
        // 9600 bytes. The fields set to uint32_t(-1) leave the choice to the server.
        attr.tlength = uint32_t(pa_usec_to_bytes(50000, &spec));
        attr.prebuf = attr.minreq = attr.fragsize = uint32_t(-1);
        if (pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
            error = std::string("cannot play the tone: ") + pa_strerror(pa_context_errno(conn_.ctx_));
            return false;
        }
        bool ok = conn_.waitFor(
            [&] {
                // A failed stream also ends the wait, so its error is reported at once rather than
                // after 5 seconds.
                auto st = pa_stream_get_state(stream_);
                return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
            },
            5.0);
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
            PulseConn::Lock l(conn_);
            // The callbacks hold a raw pointer to this Tone, so they are cleared under the lock
            // before the stream goes; a late one could reach a destroyed object.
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
    static void onWrite(pa_stream* s, size_t nbytes, void* u) {
        auto* self = static_cast<Tone*>(u);
        size_t frames = nbytes / sizeof(float);
        if (frames == 0) return;
        // Starts from silence, so samples the render callback leaves untouched play as zeros.
        self->buf_.assign(frames, 0.0f);
        float* buffers[1] = {self->buf_.data()};
        self->render_(buffers, 1, frames);
        // With no free callback given, libpulse copies the data, so buf_ can be reused for the
        // next request.
        pa_stream_write(s, self->buf_.data(), frames * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    }

    platform::ToneRender render_;
    PulseConn conn_;
    pa_stream* stream_ = nullptr;
    std::vector<float> buf_;
    bool stopped_ = false;
};

}  // namespace

platform::ToneStart startPulseTone(platform::ToneRender render) {
    auto t = std::make_unique<Tone>(std::move(render));
    std::string error;
    if (!t->begin(error)) return {nullptr, platform::Error{error}};
    return {std::move(t), std::nullopt};
}

}  // namespace quorvix::linuxdesk
