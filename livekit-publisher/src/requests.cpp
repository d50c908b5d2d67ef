#include "requests.h"

#include <string>

#include "e2ee.h"

namespace lkpub {

namespace {

proto::DegradationPreference to_engine(Degradation d) {
    switch (d) {
        case Degradation::MaintainFramerate: return proto::DEGRADATION_PREFERENCE_MAINTAIN_FRAMERATE;
        case Degradation::Balanced: return proto::DEGRADATION_PREFERENCE_BALANCED;
        default: return proto::DEGRADATION_PREFERENCE_MAINTAIN_RESOLUTION;
    }
}

}  // namespace

proto::FfiRequest connect_request(std::string_view url, std::string_view token,
                                  const std::optional<std::string_view>& shared_key,
                                  const std::vector<IceServer>& servers, uint64_t async_id) {
    proto::FfiRequest req;
    auto* cr = req.mutable_connect();
    cr->set_url(std::string(url));
    cr->set_token(std::string(token));
    cr->set_request_async_id(async_id);
    auto* ro = cr->mutable_options();
    ro->set_auto_subscribe(false);
    ro->set_dynacast(true);
    ro->set_adaptive_stream(false);
    if (shared_key) *ro->mutable_encryption() = e2ee_options(*shared_key);
    for (const auto& srv : servers) {
        auto* is = ro->mutable_rtc_config()->add_ice_servers();
        for (const auto& u : srv.urls) is->add_urls(u);
        is->set_username(srv.username);
        is->set_password(srv.credential);
    }
    return req;
}

proto::FfiRequest disconnect_request(uint64_t room, uint64_t async_id) {
    proto::FfiRequest req;
    req.mutable_disconnect()->set_room_handle(room);
    if (async_id) req.mutable_disconnect()->set_request_async_id(async_id);
    return req;
}

proto::FfiRequest ready_for_room_event_request(uint64_t room) {
    proto::FfiRequest req;
    req.mutable_ready_for_room_event()->set_room_handle(room);
    return req;
}

proto::FfiRequest new_video_source_request(bool encoded, uint32_t width, uint32_t height, bool screencast) {
    proto::FfiRequest req;
    auto* vs = req.mutable_new_video_source();
    vs->set_type(encoded ? proto::VIDEO_SOURCE_ENCODED : proto::VIDEO_SOURCE_NATIVE);
    vs->mutable_resolution()->set_width(width);
    vs->mutable_resolution()->set_height(height);
    vs->set_is_screencast(screencast);
    return req;
}

proto::FfiRequest new_audio_source_request(uint32_t rate, uint32_t channels, uint32_t queue_ms) {
    proto::FfiRequest req;
    auto* na = req.mutable_new_audio_source();
    na->set_type(proto::AUDIO_SOURCE_NATIVE);
    na->mutable_options()->set_echo_cancellation(false);
    na->mutable_options()->set_noise_suppression(false);
    na->mutable_options()->set_auto_gain_control(false);
    na->set_sample_rate(rate);
    na->set_num_channels(channels);
    na->set_queue_size_ms(queue_ms);
    return req;
}

proto::FfiRequest create_video_track_request(std::string_view name, uint64_t source) {
    proto::FfiRequest req;
    req.mutable_create_video_track()->set_name(std::string(name));
    req.mutable_create_video_track()->set_source_handle(source);
    return req;
}

proto::FfiRequest create_audio_track_request(std::string_view name, uint64_t source) {
    proto::FfiRequest req;
    req.mutable_create_audio_track()->set_name(std::string(name));
    req.mutable_create_audio_track()->set_source_handle(source);
    return req;
}

proto::TrackPublishOptions video_publish_options(const VideoOptions& vo, std::string_view stream) {
    proto::TrackPublishOptions po;
    po.mutable_video_encoding()->set_max_bitrate(vo.max_bitrate_bps);
    po.mutable_video_encoding()->set_max_framerate(vo.max_framerate);
    po.set_video_codec(proto::H264);
    po.set_simulcast(vo.simulcast);
    po.set_source(proto::SOURCE_SCREENSHARE);
    po.set_stream(std::string(stream));
    po.set_degradation_preference(to_engine(vo.degradation));
    if (vo.own_encoder) po.set_video_encoder(proto::ENCODER_BACKEND_PRE_ENCODED);
    return po;
}

proto::TrackPublishOptions audio_publish_options(std::string_view stream) {
    proto::TrackPublishOptions pa;
    pa.set_dtx(false);
    pa.set_source(proto::SOURCE_SCREENSHARE_AUDIO);
    pa.set_stream(std::string(stream));
    return pa;
}

proto::FfiRequest publish_track_request(uint64_t participant, uint64_t track, const proto::TrackPublishOptions& options,
                                        uint64_t async_id) {
    proto::FfiRequest req;
    auto* pr = req.mutable_publish_track();
    pr->set_local_participant_handle(participant);
    pr->set_track_handle(track);
    *pr->mutable_options() = options;
    pr->set_request_async_id(async_id);
    return req;
}

proto::FfiRequest get_stats_request(uint64_t track, uint64_t async_id) {
    proto::FfiRequest req;
    req.mutable_get_stats()->set_track_handle(track);
    req.mutable_get_stats()->set_request_async_id(async_id);
    return req;
}

proto::FfiRequest frame_cryptors_request(uint64_t room) {
    proto::FfiRequest req;
    req.mutable_e2ee()->set_room_handle(room);
    req.mutable_e2ee()->mutable_manager_get_frame_cryptors();
    return req;
}

proto::FfiRequest set_shared_key_request(uint64_t room, std::string_view key, uint32_t key_index) {
    proto::FfiRequest req;
    auto* set = req.mutable_e2ee()->mutable_set_shared_key();
    req.mutable_e2ee()->set_room_handle(room);
    set->set_shared_key(std::string(key));
    set->set_key_index(int32_t(key_index));
    return req;
}

proto::FfiRequest cryptor_set_key_index_request(uint64_t room, std::string_view identity, std::string_view track_sid,
                                                uint32_t key_index) {
    proto::FfiRequest req;
    req.mutable_e2ee()->set_room_handle(room);
    auto* c = req.mutable_e2ee()->mutable_cryptor_set_key_index();
    c->set_participant_identity(std::string(identity));
    c->set_track_sid(std::string(track_sid));
    c->set_key_index(int32_t(key_index));
    return req;
}

proto::FfiRequest take_encoded_video_source_feedback_request(uint64_t source) {
    proto::FfiRequest req;
    req.mutable_take_encoded_video_source_feedback()->set_source_handle(source);
    return req;
}

void fill_capture_video_frame(proto::FfiRequest& req, uint64_t source, const uint8_t* y, uint32_t y_stride,
                              size_t y_size, const uint8_t* uv, uint32_t uv_stride, size_t uv_size, uint32_t width,
                              uint32_t height, int64_t timestamp_us) {
    auto* cap = req.mutable_capture_video_frame();
    cap->set_source_handle(source);
    cap->set_timestamp_us(timestamp_us);
    cap->set_rotation(proto::VIDEO_ROTATION_0);
    auto* b = cap->mutable_buffer();
    b->set_type(proto::NV12);
    b->set_width(width);
    b->set_height(height);
    if (b->components_size() != 2) {
        b->clear_components();
        b->add_components();
        b->add_components();
    }
    b->set_data_ptr(reinterpret_cast<uintptr_t>(y));
    auto* cy = b->mutable_components(0);
    cy->set_data_ptr(reinterpret_cast<uintptr_t>(y));
    cy->set_stride(y_stride);
    cy->set_size(y_size);
    auto* cuv = b->mutable_components(1);
    cuv->set_data_ptr(reinterpret_cast<uintptr_t>(uv));
    cuv->set_stride(uv_stride);
    cuv->set_size(uv_size);
}

void fill_capture_encoded_video_frame(proto::FfiRequest& req, uint64_t source, const uint8_t* data, size_t len,
                                      bool key, uint32_t width, uint32_t height, int64_t timestamp_us) {
    auto* c = req.mutable_capture_encoded_video_frame();
    c->set_source_handle(source);
    c->mutable_buffer()->set_data_ptr(reinterpret_cast<uintptr_t>(data));
    c->mutable_buffer()->set_data_len(len);
    c->set_codec(proto::H264);
    c->set_frame_type(key ? proto::ENCODED_FRAME_KEY : proto::ENCODED_FRAME_DELTA);
    c->set_width(width);
    c->set_height(height);
    c->set_timestamp_us(timestamp_us);
}

void fill_capture_audio_frame(proto::FfiRequest& req, uint64_t source, const int16_t* block, uint32_t channels,
                              uint32_t rate, uint32_t frames, uint64_t async_id) {
    auto* c = req.mutable_capture_audio_frame();
    c->set_source_handle(source);
    if (async_id) c->set_request_async_id(async_id);
    else c->clear_request_async_id();
    auto* b = c->mutable_buffer();
    b->set_data_ptr(reinterpret_cast<uintptr_t>(block));
    b->set_num_channels(channels);
    b->set_sample_rate(rate);
    b->set_samples_per_channel(frames);
}

}  // namespace lkpub
