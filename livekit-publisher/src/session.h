// A publishing session: its state, and the engine conversation that starts, feeds, re-keys and
// ends it (session.cpp; the media paths in push.cpp, the figures in queries.cpp). The C
// functions (publisher.cpp) check their arguments and call these.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoded_video.h"
#include "engine.h"
#include "frame_copy.h"
#include "ice.h"
#include "liveness.h"
#include "lk_publisher.h"
#include "options.h"
#include "runtime.h"
#include "video_hold.h"

namespace lkpub {

inline constexpr uint32_t kAudioRate = 48000, kAudioChannels = 2, kAudioBlockFrames = kAudioRate / 100;

struct Track {
    Handle handle;
    bool video;
};

// A start that fails: the message (redacted by the caller) goes to the caller's error buffer.
struct StartError {
    std::string message;
};

// What a caller asks of a session: the room, the ICE servers (JSON text or null), the key of an
// encrypted session, the video's size, rate and bit-rate cap, and whether audio goes too.
struct SessionRequest {
    std::string_view url;
    std::string_view token;
    const char* ice_text = nullptr;
    std::optional<std::string_view> shared_key;
    uint32_t width = 0, height = 0, fps = 0, max_bitrate_kbps = 0;
    bool with_audio = false;
    LayerRequest layers = LayerRequest::BySize;
};

// One publishing session: the engine objects it holds, and the conversation that starts, feeds,
// re-keys and ends it (session.cpp; the media paths in push.cpp, the figures in queries.cpp).
// What may overlap is the C header's threading contract: everything but teardown, which the
// caller runs last.
class Session {
public:
    // Makes the session's runtime (throws std::system_error) and redacts `secrets` from now on.
    explicit Session(std::vector<std::string> secrets);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Connects, watches the room and publishes the tracks; throws StartError. On a throw the
    // session holds what was made so far: the caller tears it down.
    void start(const SessionRequest& r, const EnvSettings& env);
    // Leaves the room (bounded) and releases everything the session holds.
    void teardown();
    // Sets an encrypted session's key at an index and moves our senders to it.
    bool set_shared_key(std::string_view key, uint32_t key_index);

    void push_nv12(const uint8_t* y, uint32_t y_stride, const uint8_t* uv, uint32_t uv_stride, uint32_t width,
                   uint32_t height, int64_t timestamp_us);
    void push_audio(const int16_t* pcm, uint32_t samples_per_channel);
    // Holds every picture pushed from now on for `delay` before it goes to the engine (0: none).
    void set_video_delay(std::chrono::microseconds delay);

    // Bytes sent on all tracks; layer statistics of the video track.
    uint64_t bytes_sent() const;
    size_t video_layers(LkVideoLayerStats* out, size_t capacity) const;
    // The layers the session sends (fixed at start).
    size_t video_config(LkVideoLayerConfig* out, size_t capacity) const;

    // In the room and not lost to an outage.
    bool is_connected() const;
    bool is_encrypted() const { return encrypted; }
    bool encodes_video() const { return own_video != nullptr; }
    bool encryption_has_failed() const { return encryption_failed->load(std::memory_order_acquire); }
    bool has_room() const { return room.id() != 0; }
    bool has_audio() const { return audio_source.id() != 0; }
    bool has_video_track() const { return !tracks.empty() && tracks[0].video; }
    bool has_tracks() const { return !tracks.empty(); }

private:
    // The phases of a start.
    std::vector<IceServer> ice_servers(const char* ice_text);
    void join(const SessionRequest& r, const std::vector<IceServer>& servers);
    void watch(std::string_view url);
    void publish_video(const Capped& c, const VideoOptions& vo, const SessionRequest& r, bool screencast);
    void publish_audio();
    Handle publish(uint64_t track, const proto::TrackPublishOptions& opts);
    void require_encrypting();
    // Our own encoder for a one-layer share, feeding the session's pre-encoded video source.
    void start_own_video(const VideoOptions& vo);
    // Hands one picture to the engine (or our encoder).
    void send_nv12(const Nv12View& view, uint32_t width, uint32_t height, int64_t timestamp_us);

    std::unique_ptr<Runtime> runtime;
    Handle room;
    Handle video_source;
    Handle audio_source;
    std::vector<Track> tracks;
    std::vector<LkVideoLayerConfig> layers;
    // Audio pushed in pieces other than 10 ms waits here for the rest of its block.
    std::mutex audio_mu;
    std::vector<int16_t> audio_rest;
    std::shared_ptr<std::atomic<bool>> connected;
    // Whether a reconnecting room counts as lost (liveness.h); set once connected.
    std::shared_ptr<Liveness> liveness;
    // Engine objects kept alive with the room.
    Handle local_participant;
    std::vector<Handle> publications;
    std::vector<std::string> secrets;
    // Frame encryption: on for the session's life or not at all.
    bool encrypted = false;
    std::string identity;                                  // ours, as the engine names our cryptors
    std::vector<std::string> track_sids;                   // of our publications
    std::chrono::steady_clock::time_point published_at{};  // of the last one
    std::shared_ptr<std::atomic<bool>> encryption_failed = std::make_shared<std::atomic<bool>>(false);
    std::mutex key_mu;  // one key change at a time
    // The forms of the key each rotation put at an index (under key_mu): a key replaced at its
    // index is withdrawn from redaction, so a share rotated for hours keeps at most one key per
    // index (and the first one, among `secrets`), not every key it ever had.
    std::array<std::vector<std::string>, 16> rotated_keys;
    // Pictures held back to meet the sound (video_hold.h); none unless asked for.
    std::mutex hold_mu;
    std::shared_ptr<VideoHold> video_hold;
    // Our own encoder, for one-layer shares (encoded_video.h); none when the engine codes.
    std::unique_ptr<EncodedVideo> own_video;
    // The environment's switches, as the start was given them.
    EnvSettings switches;
};

}  // namespace lkpub

// The C header's opaque handle is the session itself.
struct LkPublisher final : lkpub::Session {
    using lkpub::Session::Session;
};
