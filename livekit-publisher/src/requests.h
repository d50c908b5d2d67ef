// One builder for each engine request the library makes: the fields each request carries are
// set in one place, and callers read as the conversation they hold with the engine. The hot
// paths (frames and audio blocks) fill a request the caller reuses, so a push allocates nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi.pb.h"
#include "ice.h"
#include "options.h"

namespace lkpub {

namespace proto = livekit::proto;

// Joining a room: the room options we publish under, the frame encryption of an encrypted
// session, and the caller's ICE servers (none: the server's own).
proto::FfiRequest connect_request(std::string_view url, std::string_view token,
                                  const std::optional<std::string_view>& shared_key,
                                  const std::vector<IceServer>& servers, uint64_t async_id);
// Leaving it; async id 0 asks for no confirmation.
proto::FfiRequest disconnect_request(uint64_t room, uint64_t async_id = 0);
// Lets the engine deliver the room's events once our watcher is in place.
proto::FfiRequest ready_for_room_event_request(uint64_t room);

// A video source announced at width x height: one that takes our access units when we code
// ourselves (`encoded`), else raw frames.
proto::FfiRequest new_video_source_request(bool encoded, uint32_t width, uint32_t height, bool screencast);
// Raw PCM with none of the engine's voice processing.
proto::FfiRequest new_audio_source_request(uint32_t rate, uint32_t channels, uint32_t queue_ms);
proto::FfiRequest create_video_track_request(std::string_view name, uint64_t source);
proto::FfiRequest create_audio_track_request(std::string_view name, uint64_t source);

// How the video track is published (codec, caps, simulcast, degradation, encoder) and the audio
// track (no discontinuous transmission); both in `stream`.
proto::TrackPublishOptions video_publish_options(const VideoOptions& vo, std::string_view stream);
proto::TrackPublishOptions audio_publish_options(std::string_view stream);
proto::FfiRequest publish_track_request(uint64_t participant, uint64_t track, const proto::TrackPublishOptions& options,
                                        uint64_t async_id);

proto::FfiRequest get_stats_request(uint64_t track, uint64_t async_id);

proto::FfiRequest frame_cryptors_request(uint64_t room);
proto::FfiRequest set_shared_key_request(uint64_t room, std::string_view key, uint32_t key_index);
proto::FfiRequest cryptor_set_key_index_request(uint64_t room, std::string_view identity, std::string_view track_sid,
                                                uint32_t key_index);

proto::FfiRequest take_encoded_video_source_feedback_request(uint64_t source);

// The hot paths' requests, filled in place.
void fill_capture_video_frame(proto::FfiRequest& req, uint64_t source, const uint8_t* y, uint32_t y_stride,
                              size_t y_size, const uint8_t* uv, uint32_t uv_stride, size_t uv_size, uint32_t width,
                              uint32_t height, int64_t timestamp_us);
void fill_capture_encoded_video_frame(proto::FfiRequest& req, uint64_t source, const uint8_t* data, size_t len,
                                      bool key, uint32_t width, uint32_t height, int64_t timestamp_us);
// One block of `frames` samples per channel at `rate` Hz, `channels` channels; async id 0: no
// answer wanted.
void fill_capture_audio_frame(proto::FfiRequest& req, uint64_t source, const int16_t* block, uint32_t channels,
                              uint32_t rate, uint32_t frames, uint64_t async_id);

}  // namespace lkpub
