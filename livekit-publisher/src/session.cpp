// Starting, re-keying and ending a session. A start is a short conversation with the engine,
// one phase per function: join the room, watch it, publish the video, publish the audio.
#include "session.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "diag.h"
#include "e2ee.h"
#include "ice.h"
#include "requests.h"
#include "text.h"

namespace lkpub {

using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kConnectWait = std::chrono::seconds(60);  // above the engine's own retries
constexpr auto kPublishWait = std::chrono::seconds(30);
constexpr auto kDisconnectWait = std::chrono::seconds(10);
// After a publication the engine negotiates with the server for a few round trips. A leave asked
// for while its offer goes out can be lost: the engine closes the signal connection without the
// server ever reading the leave, and the server keeps the participant (and its last picture) for
// the 15-20 s it waits for a reconnect. So a stop this soon after a publication waits out the rest.
constexpr auto kSettleAfterPublish = std::chrono::seconds(1);
// No queue in the engine's audio source (its direct mode): each 10 ms block goes to the encoder
// as it arrives. The engine takes no capture time for audio; a viewer's lip sync reads the time a
// packet was sent as the time its sound was recorded. With a queue, every block also waits for the
// source's own 10 ms clock (10 to 30 ms: the two clocks' phase, and the silence the source pads in
// whenever our block is late, which leaves the next ones queued longer), and the sound is played
// that much after the picture.
constexpr uint32_t kAudioQueueMs = 0;
// The media stream both tracks are published in: a server that syncs streams hands them to a
// viewer as one stream, which it lip-syncs.
constexpr const char* kMediaStream = "screen";
// The engine attaches a frame cryptor to a sender shortly after the publication is confirmed.
constexpr auto kCryptorWait = std::chrono::seconds(5);

// Asks the engine to leave the room and waits for it to confirm, bounded.
void disconnect(uint64_t room) {
    Engine& e = Engine::get();
    uint64_t id = e.new_async_id();
    e.call(id, disconnect_request(room, id), kDisconnectWait);
}

}  // namespace

Session::Session(std::vector<std::string> start_secrets)
    : runtime(std::make_unique<Runtime>()),
      connected(std::make_shared<std::atomic<bool>>(false)),
      secrets(std::move(start_secrets)) {
    register_secrets(secrets);
}

// Tears a session down in the order of its fields, after closing the room.
void Session::teardown() {
    // Held pictures would go to a source that is about to go away.
    std::shared_ptr<VideoHold> hold;
    {
        std::lock_guard lock(hold_mu);
        hold = std::exchange(video_hold, nullptr);
    }
    if (hold) hold->stop();
    if (own_video) own_video->stop();
    // A room already lost has no negotiation to wait for.
    if (room.id() && connected && connected->load() && !(liveness && liveness->lost()) &&
        published_at != Clock::time_point{})
        std::this_thread::sleep_until(published_at + kSettleAfterPublish);
    if (room.id()) {
        Engine::get().off_room(room.id());
        disconnect(room.id());
    }
    runtime.reset();
    room.reset();
    video_source.reset();
    audio_source.reset();
    tracks.clear();
    layers.clear();
    publications.clear();
    local_participant.reset();
    connected.reset();
    liveness.reset();
    withdraw_secrets(secrets);
    std::lock_guard lock(key_mu);
    for (auto& forms : rotated_keys) withdraw_secrets(std::exchange(forms, {}));
}

static std::string callback_error(const std::string& engine_text) { return redact(engine_text); }

Handle Session::publish(uint64_t track, const proto::TrackPublishOptions& opts) {
    Engine& e = Engine::get();
    uint64_t id = e.new_async_id();
    auto ev = e.call(id, publish_track_request(local_participant.id(), track, opts, id), kPublishWait,
                     [](const proto::FfiEvent& late) {
                         if (late.publish_track().has_publication())
                             Engine::drop(late.publish_track().publication().handle().id());
                     });
    if (!ev) throw StartError{"track publication failed: no answer from the room client"};
    const auto& cb = ev->publish_track();
    if (cb.has_error()) throw StartError{callback_error(cb.error())};
    track_sids.push_back(cb.publication().info().sid());
    published_at = Clock::now();
    return Handle(cb.publication().handle().id());
}

static std::vector<proto::FrameCryptor> frame_cryptors(uint64_t room) {
    auto res = Engine::get().request(frame_cryptors_request(room));
    if (!res || !res->has_e2ee() || !res->e2ee().has_manager_get_frame_cryptors()) return {};
    const auto& list = res->e2ee().manager_get_frame_cryptors().frame_cryptors();
    return {list.begin(), list.end()};
}

// Refuses to go on with a track the engine would send in the clear.
void Session::require_encrypting() {
    auto deadline = Clock::now() + kCryptorWait;
    while (!all_encrypting(frame_cryptors(room.id()), identity, track_sids)) {
        if (Clock::now() >= deadline) throw StartError{"end-to-end encryption could not be turned on for the tracks"};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The ICE servers of the request, their credentials redacted from now on.
std::vector<IceServer> Session::ice_servers(const char* ice_text) {
    auto ice = parse_ice_servers(ice_text);
    if (auto* err = std::get_if<std::string>(&ice)) throw StartError{*err};
    auto servers = std::get<std::vector<IceServer>>(std::move(ice));
    std::vector<std::string> ice_secrets;
    for (const auto& srv : servers) {
        ice_secrets.push_back(srv.username);
        ice_secrets.push_back(srv.credential);
    }
    register_secrets(ice_secrets);
    secrets.insert(secrets.end(), ice_secrets.begin(), ice_secrets.end());
    return servers;
}

// Joins the room; keeps the room and our participant, releases the remote participants.
void Session::join(const SessionRequest& r, const std::vector<IceServer>& servers) {
    Engine& e = Engine::get();
    uint64_t id = e.new_async_id();
    if (r.shared_key) encrypted = true;
    auto ev = e.call(id, connect_request(r.url, r.token, r.shared_key, servers, id), kConnectWait,
                     [](const proto::FfiEvent& late) {
                         // A connection that completes after we gave up is closed and released.
                         if (!late.connect().has_result()) return;
                         std::vector<uint64_t> owned;
                         collect_handles(late.connect().result(), owned);
                         uint64_t room = late.connect().result().room().handle().id();
                         Engine::get().request(disconnect_request(room));
                         for (uint64_t h : owned)
                             if (h != room) Engine::drop(h);
                         // The room handle itself is released when the engine confirms; we no longer wait.
                         Engine::drop(room);
                     });
    if (!ev) throw StartError{"connection failed: no answer from the room client"};
    const auto& cb = ev->connect();
    if (cb.has_error()) throw StartError{callback_error(cb.error())};
    const auto& result = cb.result();
    room = Handle(result.room().handle().id());
    local_participant = Handle(result.local_participant().handle().id());
    identity = result.local_participant().info().identity();
    for (const auto& p : result.participants()) {  // remote participants: not ours to keep
        std::vector<uint64_t> owned;
        collect_handles(p, owned);
        for (uint64_t h : owned) Engine::drop(h);
    }
}

// Connected: starts the watcher, then lets the engine deliver room events. The signalling
// address is resolved now, while the network works, for the probes of an outage.
void Session::watch(std::string_view url) {
    {
        std::vector<Endpoint> endpoints;
        if (auto target = signal_target(url)) endpoints = resolve(*target);
        liveness = std::make_shared<Liveness>(std::move(endpoints));
    }
    connected->store(true);
    auto flag = connected;
    auto live = liveness;
    Runtime* rt = runtime.get();
    auto failed = encryption_failed;
    const bool watch_e2ee = encrypted;
    std::string own = identity;
    const bool trace = switches.trace;
    Engine& e = Engine::get();
    e.on_room(room.id(), [flag, live, rt, failed, watch_e2ee, own, trace](const proto::RoomEvent& re) {
        if (re.has_disconnected() || re.has_eos()) {
            live->disconnected();
            rt->spawn([flag] { flag->store(false); });
        } else if (re.has_reconnecting()) {
            live->reconnecting();
        } else if (re.has_reconnected()) {
            live->reconnected();
        } else if (re.has_e2ee_state_changed() && watch_e2ee) {
            const auto& st = re.e2ee_state_changed();
            if (trace)
                write_stderr("Z445 e2ee participant=" + st.participant_identity() +
                             " state=" + proto::EncryptionState_Name(st.state()) + "\n");
            if (own_encryption_failure(re, own)) failed->store(true);
        }
    });
    e.request(ready_for_room_event_request(room.id()));
}

// Video source and track: a source that takes our access units when we code ourselves.
void Session::publish_video(const Capped& c, const VideoOptions& vo, const SessionRequest& r, bool screencast) {
    Engine& e = Engine::get();
    auto vsr = e.request(new_video_source_request(vo.own_encoder, c.width, c.height, screencast));
    if (!vsr || !vsr->has_new_video_source()) throw StartError{"video source could not be created"};
    video_source = Handle(vsr->new_video_source().source().handle().id());

    auto vtr = e.request(create_video_track_request("screen_share", video_source.id()));
    if (!vtr || !vtr->has_create_video_track()) throw StartError{"video track could not be created"};
    tracks.push_back({Handle(vtr->create_video_track().track().handle().id()), true});

    publications.push_back(publish(tracks[0].handle.id(), video_publish_options(vo, kMediaStream)));
    layers = sent_layers(vo, r.width, r.height);
    if (vo.own_encoder) start_own_video(vo);
}

void Session::publish_audio() {
    Engine& e = Engine::get();
    auto asr = e.request(new_audio_source_request(kAudioRate, kAudioChannels, kAudioQueueMs));
    if (!asr || !asr->has_new_audio_source()) throw StartError{"audio source could not be created"};
    audio_source = Handle(asr->new_audio_source().source().handle().id());

    auto atr = e.request(create_audio_track_request("screen_share_audio", audio_source.id()));
    if (!atr || !atr->has_create_audio_track()) throw StartError{"audio track could not be created"};
    tracks.push_back({Handle(atr->create_audio_track().track().handle().id()), false});

    publications.push_back(publish(tracks[1].handle.id(), audio_publish_options(kMediaStream)));
}

void Session::start(const SessionRequest& r, const EnvSettings& env) {
    switches = env;
    const Capped c = cap_request(r.width, r.height, r.fps, r.max_bitrate_kbps);
    const auto servers = ice_servers(r.ice_text);
    // Refused before the engine sees anything: it would abort the process or send nothing.
    if (auto err = size_error(r.width, r.height)) throw StartError{*err};
    join(r, servers);
    watch(r.url);
    publish_video(c, publish_options(c.width, c.height, c.fps, c.bitrate_kbps, r.layers, env), r, env.screencast);
    if (r.with_audio) publish_audio();
    if (encrypted) require_encrypting();
}

bool Session::set_shared_key(std::string_view key, uint32_t key_index) {
    static_assert(std::tuple_size_v<decltype(rotated_keys)> == size_t(kKeyRingSize));
    if (key_index >= rotated_keys.size()) return false;
    try {
        std::lock_guard lock(key_mu);
        // Redacted from before the engine sees it; the key it replaces at this index once the
        // engine has taken it (until then that one is still in use).
        auto secrets = key_secrets(key);
        register_secrets(secrets);
        Engine& e = Engine::get();
        auto res = e.request(set_shared_key_request(room.id(), key, key_index));
        if (!res || !res->has_e2ee() || !res->e2ee().has_set_shared_key()) {
            withdraw_secrets(secrets);
            return false;
        }
        withdraw_secrets(std::exchange(rotated_keys[key_index], std::move(secrets)));
        // Our senders switch to the new index; receivers holding it decrypt both old and new frames.
        for (const auto& sid : track_sids) {
            auto r = e.request(cryptor_set_key_index_request(room.id(), identity, sid, key_index));
            if (!r || !r->has_e2ee() || !r->e2ee().has_cryptor_set_key_index()) return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace lkpub
