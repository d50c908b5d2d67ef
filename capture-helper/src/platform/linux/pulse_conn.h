// A connection to the audio server (PulseAudio, or PipeWire's Pulse server): a threaded main
// loop with a context, connected or failed. Shared by the recording, the tone and the device query.
#ifndef QUORVIX_LINUX_PULSE_CONN_H
#define QUORVIX_LINUX_PULSE_CONN_H

#include <pulse/pulseaudio.h>

#include <string>

namespace quorvix::linuxdesk {

// A threaded main loop with a context, connected or failed.
class PulseConn {
public:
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
        pa_context_set_state_callback(
            ctx_, [](pa_context*, void* ml) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0); },
            ml_);
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(ml_) < 0) {
            error = std::string("audio server unavailable: ") + pa_strerror(pa_context_errno(ctx_));
            return false;
        }
        started_ = true;
        Lock l(*this);
        bool ok = waitFor(
            [&] {
                auto s = pa_context_get_state(ctx_);
                return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
            },
            5.0);
        if (!ok || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
            error =
                std::string("audio server unavailable: ") + (ok ? pa_strerror(pa_context_errno(ctx_)) : "no answer");
            return false;
        }
        return true;
    }

    ~PulseConn() {
        if (ml_ && started_) pa_threaded_mainloop_stop(ml_);
        if (ctx_) {
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (ml_) pa_threaded_mainloop_free(ml_);
    }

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
        pa_time_event* ev = api->time_new(
            api, &tv,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* u) {
                auto* t = static_cast<Timer*>(u);
                t->fired = true;
                pa_threaded_mainloop_signal(t->ml, 0);
            },
            &timer);
        while (!pred() && !timer.fired) pa_threaded_mainloop_wait(ml_);
        api->time_free(ev);
        return pred();
    }

    // With the loop locked: runs an operation to its end (bounded).
    bool finish(pa_operation* op, double seconds = 5.0) {
        if (!op) return false;
        bool ok = waitFor([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, seconds);
        if (!ok) pa_operation_cancel(op);
        pa_operation_unref(op);
        return ok;
    }

    void signal() { pa_threaded_mainloop_signal(ml_, 0); }

    pa_threaded_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool started_ = false;
};

}  // namespace quorvix::linuxdesk

#endif
