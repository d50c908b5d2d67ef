/*
 * Finds the audio server's default device for one direction in two steps, over a connection that
 * lasts for this call. The first query fetches the names of the default sink and source, and the
 * second fetches the details of the one `kind` selects. Each reply lands in a struct on this
 * function's stack, reached through the callback's void pointer, so the structs must outlive the
 * callbacks.
 */
#include "pulse_devices.h"
#include "pulse_conn.h"

#include <pulse/pulseaudio.h>

#include <string>

namespace quorvix::linuxdesk {

std::optional<platform::AudioDevice> pulseDefaultDevice(platform::DefaultDeviceKind kind) {
    PulseConn conn;
    std::string error;
    if (!conn.connect("Quorvix devices", error)) return std::nullopt;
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
    conn.finish(pa_context_get_server_info(
        conn.ctx_,
        [](pa_context*, const pa_server_info* i, void* u) {
            auto* n = static_cast<Names*>(u);
            if (i) {
                // The server may report no default as a null pointer, which a std::string cannot
                // be assigned from.
                n->sink = i->default_sink_name ? i->default_sink_name : "";
                n->source = i->default_source_name ? i->default_source_name : "";
            }
            n->conn->signal();
        },
        &names));
    const std::string& name = output ? names.sink : names.source;
    if (name.empty()) return std::nullopt;
    // A sink is one output stream, a source one input stream (their channels travel together).
    if (output) {
        conn.finish(pa_context_get_sink_info_by_name(
            conn.ctx_, name.c_str(),
            [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                auto* q = static_cast<Query*>(u);
                // libpulse calls back with the entry, then again with eol set and no info; that
                // second call must leave the device alone. For a name that is gone, the entry does
                // not come and the result stays nullopt.
                if (!eol && i)
                    q->device =
                        platform::AudioDevice{i->description ? i->description : "", i->name ? i->name : "", 1, 0};
                q->conn->signal();
            },
            &q));
    } else {
        conn.finish(pa_context_get_source_info_by_name(
            conn.ctx_, name.c_str(),
            [](pa_context*, const pa_source_info* i, int eol, void* u) {
                auto* q = static_cast<Query*>(u);
                if (!eol && i)
                    q->device =
                        platform::AudioDevice{i->description ? i->description : "", i->name ? i->name : "", 0, 1};
                q->conn->signal();
            },
            &q));
    }
    return q.device;
}

}  // namespace quorvix::linuxdesk
