// The process's one client of LiveKit's FFI engine: initialised once, every callback event
// routed by async id (pending requests) or by room handle (room event watchers), log records
// forwarded to the diagnostics sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ffi.pb.h"

namespace lkpub {

namespace proto = livekit::proto;

class Engine {
public:
    static Engine& get();

    // A synchronous request; nothing when the engine refused it (handle 0). The response
    // handle is released before returning.
    std::optional<proto::FfiResponse> request(const proto::FfiRequest& req);
    // Sends without reading the response (audio submissions, frames).
    bool send(const proto::FfiRequest& req);

    uint64_t new_async_id();
    // Runs `handler` (on the engine's callback thread) when the callback of `id` arrives.
    void expect(uint64_t id, std::function<void(const proto::FfiEvent&)> handler);
    // Sends `req` (whose request_async_id must be `id`) and waits up to `timeout` for the
    // callback event. When the wait times out or the request fails, `late` (if given) receives
    // the event should it still arrive, so that what it carries can be released.
    std::optional<proto::FfiEvent> call(uint64_t id, const proto::FfiRequest& req, std::chrono::milliseconds timeout,
                                        std::function<void(const proto::FfiEvent&)> late = {});

    void on_room(uint64_t room, std::function<void(const proto::RoomEvent&)> handler);
    // After this returns the handler is not running and will not run again.
    void off_room(uint64_t room);

    static void drop(uint64_t handle);

private:
    Engine();
    friend void engine_callback(const uint8_t*, size_t);
    void dispatch(const uint8_t* data, size_t len);
    struct Impl;
    Impl* impl_;
};

// Owns one engine handle; released on destruction.
class Handle {
public:
    Handle() = default;
    explicit Handle(uint64_t id) : id_(id) {}
    Handle(Handle&& o) noexcept : id_(o.id_) { o.id_ = 0; }
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            id_ = o.id_;
            o.id_ = 0;
        }
        return *this;
    }
    ~Handle() { reset(); }
    uint64_t id() const { return id_; }
    void reset() {
        if (id_) Engine::drop(id_);
        id_ = 0;
    }

private:
    uint64_t id_ = 0;
};

// Every owned handle inside `m` (for releasing what events and callbacks hand us).
void collect_handles(const google::protobuf::Message& m, std::vector<uint64_t>& out);

}  // namespace lkpub
