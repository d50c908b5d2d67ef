#include "session.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "diag.h"
#include "e2ee.h"
#include "frame_copy.h"
#include "ice.h"
#include "stats.h"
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
constexpr auto kStatsWait = std::chrono::seconds(10);
// No queue in the engine's audio source (its direct mode): each 10 ms block goes to the encoder
// as it arrives. The engine takes no capture time for audio; a viewer's lip sync reads the time a
// packet was sent as the time its sound was recorded. With a queue, every block also waits for the
// source's own 10 ms clock (10 to 30 ms: the two clocks' phase, and the silence the source pads in
// whenever our block is late, which leaves the next ones queued longer), and the sound is played
// that much after the picture.
constexpr uint32_t kAudioQueueMs = 0;
// The media stream both tracks are published in: a server that syncs streams hands them to a
// viewer as one stream, which it lip-syncs.
constexpr const char *kMediaStream = "screen";
// The engine attaches a frame cryptor to a sender shortly after the publication is confirmed.
constexpr auto kCryptorWait = std::chrono::seconds(5);


// Asks the engine to leave the room and waits for it to confirm, bounded.
void disconnect(uint64_t room) {
    Engine &e = Engine::get();
    proto::FfiRequest req;
    uint64_t id = e.new_async_id();
    req.mutable_disconnect()->set_room_handle(room);
    req.mutable_disconnect()->set_request_async_id(id);
    e.call(id, req, kDisconnectWait);
}

}  // namespace

// Tears a session down in the order of its fields, after closing the room.
void teardown(LkPublisher *p) {
    // Held pictures would go to a source that is about to go away.
    std::shared_ptr<VideoHold> hold;
    {
        std::lock_guard lock(p->hold_mu);
        hold = std::exchange(p->video_hold, nullptr);
    }
    if (hold) hold->stop();
    if (p->own_video) p->own_video->stop();
    // A room already lost has no negotiation to wait for.
    if (p->room.id() && p->connected && p->connected->load() && !(p->liveness && p->liveness->lost()) &&
        p->published_at != Clock::time_point{})
        std::this_thread::sleep_until(p->published_at + kSettleAfterPublish);
    if (p->room.id()) {
        Engine::get().off_room(p->room.id());
        disconnect(p->room.id());
    }
    p->runtime.reset();
    p->room.reset();
    p->video_source.reset();
    p->audio_source.reset();
    p->tracks.clear();
    p->layers.clear();
    p->publications.clear();
    p->local_participant.reset();
    p->connected.reset();
    p->liveness.reset();
    withdraw_secrets(p->secrets);
    std::lock_guard lock(p->key_mu);
    for (auto &forms : p->rotated_keys) withdraw_secrets(std::exchange(forms, {}));
}

namespace {

std::string callback_error(const std::string &engine_text) { return redact(engine_text); }

Handle publish(LkPublisher &s, uint64_t track, const proto::TrackPublishOptions &opts) {
    Engine &e = Engine::get();
    proto::FfiRequest req;
    uint64_t id = e.new_async_id();
    auto *pr = req.mutable_publish_track();
    pr->set_local_participant_handle(s.local_participant.id());
    pr->set_track_handle(track);
    *pr->mutable_options() = opts;
    pr->set_request_async_id(id);
    auto ev = e.call(id, req, kPublishWait, [](const proto::FfiEvent &late) {
        if (late.publish_track().has_publication()) Engine::drop(late.publish_track().publication().handle().id());
    });
    if (!ev) throw StartError{"track publication failed: no answer from the room client"};
    const auto &cb = ev->publish_track();
    if (cb.has_error()) throw StartError{callback_error(cb.error())};
    s.track_sids.push_back(cb.publication().info().sid());
    s.published_at = Clock::now();
    return Handle(cb.publication().handle().id());
}

proto::DegradationPreference to_engine(Degradation d) {
    switch (d) {
        case Degradation::MaintainFramerate: return proto::DEGRADATION_PREFERENCE_MAINTAIN_FRAMERATE;
        case Degradation::Balanced: return proto::DEGRADATION_PREFERENCE_BALANCED;
        default: return proto::DEGRADATION_PREFERENCE_MAINTAIN_RESOLUTION;
    }
}

std::vector<proto::FrameCryptor> frame_cryptors(uint64_t room) {
    proto::FfiRequest req;
    req.mutable_e2ee()->set_room_handle(room);
    req.mutable_e2ee()->mutable_manager_get_frame_cryptors();
    auto res = Engine::get().request(req);
    if (!res || !res->has_e2ee() || !res->e2ee().has_manager_get_frame_cryptors()) return {};
    const auto &list = res->e2ee().manager_get_frame_cryptors().frame_cryptors();
    return {list.begin(), list.end()};
}

// Refuses to go on with a track the engine would send in the clear.
void require_encrypting(LkPublisher &s) {
    auto deadline = Clock::now() + kCryptorWait;
    while (!all_encrypting(frame_cryptors(s.room.id()), s.identity, s.track_sids)) {
        if (Clock::now() >= deadline) throw StartError{"end-to-end encryption could not be turned on for the tracks"};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::optional<proto::GetStatsCallback> track_stats(uint64_t track) {
    Engine &e = Engine::get();
    proto::FfiRequest req;
    uint64_t id = e.new_async_id();
    req.mutable_get_stats()->set_track_handle(track);
    req.mutable_get_stats()->set_request_async_id(id);
    auto ev = e.call(id, req, kStatsWait);
    if (!ev || !ev->has_get_stats() || ev->get_stats().has_error()) return std::nullopt;
    return ev->get_stats();
}

// Our encoder feeding the engine's pre-encoded source, capped by what the session publishes with.
void start_own_video(LkPublisher &s, const VideoOptions &vo) {
    const uint64_t source = s.video_source.id();
    RateTarget cap{uint32_t(std::min<uint64_t>(vo.max_bitrate_bps, UINT32_MAX)), vo.max_framerate > 0 ? vo.max_framerate : 30};
    auto send = [source](const AccessUnit &au, uint32_t w, uint32_t h, int64_t ts) {
        thread_local proto::FfiRequest req;
        auto *c = req.mutable_capture_encoded_video_frame();
        c->set_source_handle(source);
        c->mutable_buffer()->set_data_ptr(reinterpret_cast<uintptr_t>(au.data.data()));
        c->mutable_buffer()->set_data_len(au.data.size());
        c->set_codec(proto::H264);
        c->set_frame_type(au.key ? proto::ENCODED_FRAME_KEY : proto::ENCODED_FRAME_DELTA);
        c->set_width(w);
        c->set_height(h);
        c->set_timestamp_us(ts);
        Engine::get().send(req);
    };
    auto poll = [source]() {
        EncodedVideo::Feedback f;
        proto::FfiRequest req;
        req.mutable_take_encoded_video_source_feedback()->set_source_handle(source);
        auto res = Engine::get().request(req);
        if (!res || !res->has_take_encoded_video_source_feedback()) return f;
        const auto &fb = res->take_encoded_video_source_feedback();
        f.key_requested = fb.keyframe_requested();
        if (fb.has_rate_control())
            f.rate = RateTarget{uint32_t(std::min<uint64_t>(fb.rate_control().target_bitrate_bps(), UINT32_MAX)),
                                fb.rate_control().framerate_fps()};
        return f;
    };
    s.own_video = std::make_unique<EncodedVideo>(cap, [](const EncoderConfig &c) { return make_encoder(c); },
                                                 send, poll);
}

}  // namespace

void start_session(LkPublisher &s, const SessionRequest &r, const EnvSettings &env) {
    const auto [url, token, ice_text, shared_key, width, height, fps, max_bitrate_kbps, with_audio, layers] = r;
    const Capped c = cap_request(width, height, fps, max_bitrate_kbps);

    auto ice = parse_ice_servers(ice_text);
    if (auto *err = std::get_if<std::string>(&ice)) throw StartError{*err};
    const auto &servers = std::get<std::vector<IceServer>>(ice);
    std::vector<std::string> ice_secrets;
    for (const auto &srv : servers) {
        ice_secrets.push_back(srv.username);
        ice_secrets.push_back(srv.credential);
    }
    register_secrets(ice_secrets);
    s.secrets.insert(s.secrets.end(), ice_secrets.begin(), ice_secrets.end());
    // Refused before the engine sees anything: it would abort the process or send nothing.
    if (auto err = size_error(width, height)) throw StartError{*err};
    Engine &e = Engine::get();

    // Connect.
    proto::FfiRequest req;
    uint64_t id = e.new_async_id();
    auto *cr = req.mutable_connect();
    cr->set_url(std::string(url));
    cr->set_token(std::string(token));
    cr->set_request_async_id(id);
    auto *ro = cr->mutable_options();
    ro->set_auto_subscribe(false);
    ro->set_dynacast(true);
    ro->set_adaptive_stream(false);
    if (shared_key) {
        *ro->mutable_encryption() = e2ee_options(*shared_key);
        s.encrypted = true;
    }
    if (!servers.empty()) {
        for (const auto &srv : servers) {
            auto *is = ro->mutable_rtc_config()->add_ice_servers();
            for (const auto &u : srv.urls) is->add_urls(u);
            is->set_username(srv.username);
            is->set_password(srv.credential);
        }
    }
    auto ev = e.call(id, req, kConnectWait, [](const proto::FfiEvent &late) {
        // A connection that completes after we gave up is closed and released.
        if (!late.connect().has_result()) return;
        std::vector<uint64_t> owned;
        collect_handles(late.connect().result(), owned);
        uint64_t room = late.connect().result().room().handle().id();
        proto::FfiRequest d;
        d.mutable_disconnect()->set_room_handle(room);
        Engine::get().request(d);
        for (uint64_t h : owned)
            if (h != room) Engine::drop(h);
        // The room handle itself is released when the engine confirms; we no longer wait.
        Engine::drop(room);
    });
    req.Clear();
    if (!ev) throw StartError{"connection failed: no answer from the room client"};
    const auto &cb = ev->connect();
    if (cb.has_error()) throw StartError{callback_error(cb.error())};
    const auto &result = cb.result();
    s.room = Handle(result.room().handle().id());
    s.local_participant = Handle(result.local_participant().handle().id());
    s.identity = result.local_participant().info().identity();
    for (const auto &p : result.participants()) {  // remote participants: not ours to keep
        std::vector<uint64_t> owned;
        collect_handles(p, owned);
        for (uint64_t h : owned) Engine::drop(h);
    }

    // Connected: start the watcher, then let the engine deliver room events. The signalling
    // address is resolved now, while the network works, for the probes of an outage.
    {
        std::vector<Endpoint> endpoints;
        if (auto target = signal_target(url)) endpoints = resolve(*target);
        s.liveness = std::make_shared<Liveness>(std::move(endpoints));
    }
    s.connected->store(true);
    {
        auto flag = s.connected;
        auto live = s.liveness;
        Runtime *rt = s.runtime.get();
        auto failed = s.encryption_failed;
        const bool encrypted = s.encrypted;
        std::string identity = s.identity;
        e.on_room(s.room.id(), [flag, live, rt, failed, encrypted, identity](const proto::RoomEvent &re) {
            if (re.has_disconnected() || re.has_eos()) {
                live->disconnected();
                rt->spawn([flag] { flag->store(false); });
            } else if (re.has_reconnecting()) {
                live->reconnecting();
            } else if (re.has_reconnected()) {
                live->reconnected();
            } else if (re.has_e2ee_state_changed() && encrypted) {
                const auto &st = re.e2ee_state_changed();
                if (trace_enabled())
                    write_stderr("Z445 e2ee participant=" + st.participant_identity() + " state=" +
                                 proto::EncryptionState_Name(st.state()) + "\n");
                if (own_encryption_failure(re, identity)) failed->store(true);
            }
        });
    }
    {
        proto::FfiRequest ready;
        ready.mutable_ready_for_room_event()->set_room_handle(s.room.id());
        e.request(ready);
    }

    // Video source and track: a source that takes our access units when we code ourselves.
    const VideoOptions vo = publish_options(c.width, c.height, c.fps, c.bitrate_kbps, layers, env);
    proto::FfiRequest vs;
    vs.mutable_new_video_source()->set_type(vo.own_encoder ? proto::VIDEO_SOURCE_ENCODED : proto::VIDEO_SOURCE_NATIVE);
    vs.mutable_new_video_source()->mutable_resolution()->set_width(c.width);
    vs.mutable_new_video_source()->mutable_resolution()->set_height(c.height);
    vs.mutable_new_video_source()->set_is_screencast(env.screencast);
    auto vsr = e.request(vs);
    if (!vsr || !vsr->has_new_video_source()) throw StartError{"video source could not be created"};
    s.video_source = Handle(vsr->new_video_source().source().handle().id());

    proto::FfiRequest vt;
    vt.mutable_create_video_track()->set_name("screen_share");
    vt.mutable_create_video_track()->set_source_handle(s.video_source.id());
    auto vtr = e.request(vt);
    if (!vtr || !vtr->has_create_video_track()) throw StartError{"video track could not be created"};
    s.tracks.push_back({Handle(vtr->create_video_track().track().handle().id()), true});

    // Publish the video.
    proto::TrackPublishOptions po;
    po.mutable_video_encoding()->set_max_bitrate(vo.max_bitrate_bps);
    po.mutable_video_encoding()->set_max_framerate(vo.max_framerate);
    po.set_video_codec(proto::H264);
    po.set_simulcast(vo.simulcast);
    po.set_source(proto::SOURCE_SCREENSHARE);
    po.set_stream(kMediaStream);
    po.set_degradation_preference(to_engine(vo.degradation));
    if (vo.own_encoder) po.set_video_encoder(proto::ENCODER_BACKEND_PRE_ENCODED);
    s.publications.push_back(publish(s, s.tracks[0].handle.id(), po));
    s.layers = sent_layers(vo, width, height);
    if (vo.own_encoder) start_own_video(s, vo);

    if (!with_audio) {
        if (s.encrypted) require_encrypting(s);
        return;
    }
    proto::FfiRequest as;
    auto *na = as.mutable_new_audio_source();
    na->set_type(proto::AUDIO_SOURCE_NATIVE);
    na->mutable_options()->set_echo_cancellation(false);
    na->mutable_options()->set_noise_suppression(false);
    na->mutable_options()->set_auto_gain_control(false);
    na->set_sample_rate(kAudioRate);
    na->set_num_channels(kAudioChannels);
    na->set_queue_size_ms(kAudioQueueMs);
    auto asr = e.request(as);
    if (!asr || !asr->has_new_audio_source()) throw StartError{"audio source could not be created"};
    s.audio_source = Handle(asr->new_audio_source().source().handle().id());

    proto::FfiRequest at;
    at.mutable_create_audio_track()->set_name("screen_share_audio");
    at.mutable_create_audio_track()->set_source_handle(s.audio_source.id());
    auto atr = e.request(at);
    if (!atr || !atr->has_create_audio_track()) throw StartError{"audio track could not be created"};
    s.tracks.push_back({Handle(atr->create_audio_track().track().handle().id()), false});

    proto::TrackPublishOptions pa;
    pa.set_dtx(false);
    pa.set_source(proto::SOURCE_SCREENSHARE_AUDIO);
    pa.set_stream(kMediaStream);
    s.publications.push_back(publish(s, s.tracks[1].handle.id(), pa));
    if (s.encrypted) require_encrypting(s);
}

static_assert(std::tuple_size_v<decltype(LkPublisher::rotated_keys)> == size_t(kKeyRingSize));

bool set_shared_key(LkPublisher &p, std::string_view key, uint32_t key_index) {
    if (key_index >= p.rotated_keys.size()) return false;
    try {
        std::lock_guard lock(p.key_mu);
        // Redacted from before the engine sees it; the key it replaces at this index once the
        // engine has taken it (until then that one is still in use).
        auto secrets = key_secrets(key);
        register_secrets(secrets);
        Engine &e = Engine::get();
        proto::FfiRequest req;
        auto *set = req.mutable_e2ee()->mutable_set_shared_key();
        req.mutable_e2ee()->set_room_handle(p.room.id());
        set->set_shared_key(std::string(key));
        set->set_key_index(int32_t(key_index));
        auto res = e.request(req);
        if (!res || !res->has_e2ee() || !res->e2ee().has_set_shared_key()) {
            withdraw_secrets(secrets);
            return false;
        }
        withdraw_secrets(std::exchange(p.rotated_keys[key_index], std::move(secrets)));
        // Our senders switch to the new index; receivers holding it decrypt both old and new frames.
        for (const auto &sid : p.track_sids) {
            proto::FfiRequest ix;
            ix.mutable_e2ee()->set_room_handle(p.room.id());
            auto *c = ix.mutable_e2ee()->mutable_cryptor_set_key_index();
            c->set_participant_identity(p.identity);
            c->set_track_sid(sid);
            c->set_key_index(int32_t(key_index));
            auto r = e.request(ix);
            if (!r || !r->has_e2ee() || !r->e2ee().has_cryptor_set_key_index()) return false;
        }
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

namespace {

// Hands one picture to the engine, which copies both planes into its own frame buffer.
void send_nv12(LkPublisher &p, const Nv12View &view, uint32_t width, uint32_t height, int64_t timestamp_us) {
    if (p.own_video) {
        p.own_video->push({view.y.data, view.y.stride, view.uv.data, view.uv.stride, width, height}, timestamp_us);
        return;
    }
    const bool timing = t597_push_enabled();
    thread_local proto::FfiRequest req;
    auto t0 = timing ? Clock::now() : Clock::time_point();
    auto *cap = req.mutable_capture_video_frame();
    cap->set_source_handle(p.video_source.id());
    cap->set_timestamp_us(timestamp_us);
    cap->set_rotation(proto::VIDEO_ROTATION_0);
    auto *b = cap->mutable_buffer();
    b->set_type(proto::NV12);
    b->set_width(width);
    b->set_height(height);
    if (b->components_size() != 2) {
        b->clear_components();
        b->add_components();
        b->add_components();
    }
    b->set_data_ptr(reinterpret_cast<uintptr_t>(view.y.data));
    auto *cy = b->mutable_components(0);
    cy->set_data_ptr(reinterpret_cast<uintptr_t>(view.y.data));
    cy->set_stride(view.y.stride);
    cy->set_size(view.y.size);
    auto *cuv = b->mutable_components(1);
    cuv->set_data_ptr(reinterpret_cast<uintptr_t>(view.uv.data));
    cuv->set_stride(view.uv.stride);
    cuv->set_size(view.uv.size);
    Engine::get().send(req);
    if (timing) t597_push_record("capture_frame", Clock::now() - t0);
}

}  // namespace

void push_nv12(LkPublisher &p, const uint8_t *y, uint32_t y_stride, const uint8_t *uv, uint32_t uv_stride,
               uint32_t width, uint32_t height, int64_t timestamp_us) {
    const bool timing = t597_push_enabled();
    thread_local std::vector<uint8_t> staging;
    const bool direct = ordinary_strides(width, y_stride, uv_stride);
    std::shared_ptr<VideoHold> hold;
    {
        std::lock_guard lock(p.hold_mu);
        hold = p.video_hold;
    }
    // A tight copy (ours or the hold's) whose planes the engine's 32-bit fields cannot describe.
    if ((!direct || hold) && uint64_t(width + 1) * height * 2 > UINT32_MAX) return;
    if (hold) {
        hold->push(y, y_stride, uv, uv_stride, width, height, timestamp_us);
        return;
    }
    if (p.own_video) {
        // Our encoder reads the caller's planes as they are and keeps its own copy.
        auto t0 = timing ? Clock::now() : Clock::time_point();
        p.own_video->push({y, y_stride, uv, uv_stride, width, height}, timestamp_us);
        if (timing) t597_push_record("own_encode", Clock::now() - t0);
        return;
    }
    auto t0 = timing ? Clock::now() : Clock::time_point();
    if (!direct) staging.reserve(size_t(width + 1) * height * 2);
    auto t1 = timing ? Clock::now() : Clock::time_point();
    if (timing) t597_push_record("publisher_alloc", t1 - t0);
    std::optional<Nv12View> view;
    if (direct) view = direct_view(y, y_stride, uv, uv_stride, height);
    else view = copy_nv12(y, y_stride, uv, uv_stride, width, height, staging);
    if (timing) t597_push_record("publisher_copy", Clock::now() - t1);
    if (view) send_nv12(p, *view, width, height, timestamp_us);
}

void set_video_delay(LkPublisher &p, std::chrono::microseconds delay) {
    std::shared_ptr<VideoHold> next;
    if (delay.count() > 0)
        next = std::make_shared<VideoHold>(delay, [&p](const Nv12View &v, uint32_t w, uint32_t h, int64_t ts) {
            send_nv12(p, v, w, h, ts);
        });
    std::shared_ptr<VideoHold> old;
    {
        std::lock_guard lock(p.hold_mu);
        old = std::exchange(p.video_hold, std::move(next));
    }
    if (old) old->stop();
}

void push_audio(LkPublisher &p, const int16_t *pcm, uint32_t samples_per_channel) {
    const uint64_t source = p.audio_source.id();
    // Sent from the caller's thread, in order (tasks on the runtime's two workers could swap two
    // blocks). The engine copies the samples before returning and submits them on its own
    // runtime; its answer (taken or dropped) is not needed.
    const bool timing = t597_push_enabled();
    auto submit = [source, timing](const int16_t *block) {
        thread_local proto::FfiRequest req;
        auto *c = req.mutable_capture_audio_frame();
        c->set_source_handle(source);
        if (timing) {
            // How long the engine's source takes to accept a block (a full queue holds it back).
            uint64_t id = Engine::get().new_async_id();
            c->set_request_async_id(id);
            auto sent = Clock::now();
            Engine::get().expect(id, [sent](const proto::FfiEvent &) {
                t597_push_record("audio_accept", Clock::now() - sent);
            });
        } else {
            c->clear_request_async_id();
        }
        auto *b = c->mutable_buffer();
        b->set_data_ptr(reinterpret_cast<uintptr_t>(block));
        b->set_num_channels(kAudioChannels);
        b->set_sample_rate(kAudioRate);
        b->set_samples_per_channel(kAudioBlockFrames);
        Engine::get().send(req);
    };
    const size_t block = size_t(kAudioBlockFrames) * kAudioChannels;
    const size_t total = size_t(samples_per_channel) * kAudioChannels;
    std::lock_guard lock(p.audio_mu);
    auto &rest = p.audio_rest;
    size_t at = 0;
    while (at < total) {
        if (rest.empty() && total - at >= block) {
            submit(pcm + at);
            at += block;
            continue;
        }
        size_t take = std::min(block - rest.size(), total - at);
        rest.insert(rest.end(), pcm + at, pcm + at + take);
        at += take;
        if (rest.size() == block) {
            submit(rest.data());
            rest.clear();
        }
    }
}

uint64_t bytes_sent(LkPublisher &p) {
    uint64_t sum = 0;
    try {
        for (const auto &t : p.tracks)
            if (auto st = track_stats(t.handle.id())) sum += sum_bytes_sent(st->stats());
    } catch (const std::exception &) {
        return sum;
    }
    return sum;
}

size_t video_layers(LkPublisher &p, LkVideoLayerStats *out, size_t capacity) {
    try {
        auto st = track_stats(p.tracks[0].handle.id());
        if (!st) return 0;
        std::optional<EncoderFigures> own;
        if (p.own_video) {
            auto st_own = p.own_video->stats();
            own = EncoderFigures{p.own_video->encoder_name(), st_own.frames, st_own.key_frames, st_own.qp_sum,
                                 st_own.encode_seconds};
        }
        return fill_layers(
            st->stats(), out, capacity,
            [](std::string_view line) {
                if (trace_enabled()) write_stderr(line);
            },
            own ? &*own : nullptr);
    } catch (const std::exception &) {
        return 0;
    }
}

}  // namespace lkpub
