#include "engine.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "diag.h"

extern "C" {
// From liblivekit_ffi.so; the shipped header lacks these two.
void livekit_ffi_initialize(void (*cb)(const uint8_t*, size_t), bool capture_logs, const char* sdk,
                            const char* sdk_version);
uint64_t livekit_ffi_request(const uint8_t* data, size_t len, const uint8_t** res_ptr, size_t* res_len);
bool livekit_ffi_drop_handle(uint64_t handle);
}

namespace lkpub {

struct Engine::Impl {
    std::mutex pending_mu;
    std::map<uint64_t, std::function<void(const proto::FfiEvent&)>> pending;
    std::shared_mutex rooms_mu;
    std::map<uint64_t, std::function<void(const proto::RoomEvent&)>> rooms;
    // Our ids live far above the engine's own counter, so callbacks of requests we send
    // without an id (audio submissions) can never be mistaken for ours.
    std::atomic<uint64_t> next_id{uint64_t(1) << 48};
};

void engine_callback(const uint8_t* data, size_t len) { Engine::get().dispatch(data, len); }

Engine& Engine::get() {
    static Engine* engine = new Engine();  // lives to process end, like the engine itself
    return *engine;
}

Engine::Engine() : impl_(new Impl) {
    // Logs are always captured, never printed by the engine itself: that keeps tokens and ICE
    // credentials in its debug output away from stderr, and lets a sink installed by any later
    // session receive records.
    livekit_ffi_initialize(&engine_callback, true, "cpp", "quorvix-1");
}

void Engine::dispatch(const uint8_t* data, size_t len) {
    // Fast path for log batches (field 18, length-delimited: tag bytes 0x92 0x01) while no sink
    // is installed: no parsing at all.
    if (len >= 2 && data[0] == 0x92 && data[1] == 0x01 && !degradation_log_installed()) return;
    proto::FfiEvent ev;
    if (!ev.ParseFromArray(data, int(len))) return;
    switch (ev.message_case()) {
        case proto::FfiEvent::kLogs:
            for (const auto& r : ev.logs().records()) forward_log_record(LogLevel(r.level()), r.target(), r.message());
            return;
        case proto::FfiEvent::kRoomEvent: {
            const auto& re = ev.room_event();
            // Handles carried by events we do not keep are released at once.
            std::vector<uint64_t> owned;
            collect_handles(re, owned);
            if (re.has_local_track_republished()) owned.push_back(re.local_track_republished().publication_handle());
            for (uint64_t h : owned) drop(h);
            std::shared_lock lock(impl_->rooms_mu);
            auto it = impl_->rooms.find(re.room_handle());
            if (it != impl_->rooms.end()) it->second(re);
            return;
        }
        default: break;
    }
    // A callback: find its async id (field 1 of every callback message).
    const google::protobuf::Reflection* r = ev.GetReflection();
    const google::protobuf::FieldDescriptor* f = r->GetOneofFieldDescriptor(ev, ev.GetDescriptor()->oneof_decl(0));
    if (!f || f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) return;
    const google::protobuf::Message& cb = r->GetMessage(ev, f);
    const google::protobuf::FieldDescriptor* idf = cb.GetDescriptor()->FindFieldByName("async_id");
    if (!idf || idf->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_UINT64) return;
    uint64_t id = cb.GetReflection()->GetUInt64(cb, idf);
    std::function<void(const proto::FfiEvent&)> handler;
    {
        std::lock_guard lock(impl_->pending_mu);
        auto it = impl_->pending.find(id);
        if (it == impl_->pending.end()) return;
        handler = std::move(it->second);
        impl_->pending.erase(it);
    }
    handler(ev);
}

bool Engine::send(const proto::FfiRequest& req) {
    thread_local std::string buf;
    req.SerializeToString(&buf);
    const uint8_t* res = nullptr;
    size_t res_len = 0;
    uint64_t h = livekit_ffi_request(reinterpret_cast<const uint8_t*>(buf.data()), buf.size(), &res, &res_len);
    if (h) livekit_ffi_drop_handle(h);
    return h != 0;
}

std::optional<proto::FfiResponse> Engine::request(const proto::FfiRequest& req) {
    std::string buf;
    req.SerializeToString(&buf);
    const uint8_t* res = nullptr;
    size_t res_len = 0;
    uint64_t h = livekit_ffi_request(reinterpret_cast<const uint8_t*>(buf.data()), buf.size(), &res, &res_len);
    if (!h) return std::nullopt;
    proto::FfiResponse out;
    bool ok = out.ParseFromArray(res, int(res_len));
    livekit_ffi_drop_handle(h);
    if (!ok) return std::nullopt;
    return out;
}

uint64_t Engine::new_async_id() { return impl_->next_id.fetch_add(1); }

void Engine::expect(uint64_t id, std::function<void(const proto::FfiEvent&)> handler) {
    std::lock_guard lock(impl_->pending_mu);
    impl_->pending[id] = std::move(handler);
}

std::optional<proto::FfiEvent> Engine::call(uint64_t id, const proto::FfiRequest& req,
                                            std::chrono::milliseconds timeout,
                                            std::function<void(const proto::FfiEvent&)> late) {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<proto::FfiEvent> ev;
        bool abandoned = false;
        std::function<void(const proto::FfiEvent&)> late;
    };
    auto st = std::make_shared<State>();
    st->late = std::move(late);
    {
        std::lock_guard lock(impl_->pending_mu);
        impl_->pending[id] = [st](const proto::FfiEvent& ev) {
            std::unique_lock lock(st->mu);
            if (st->abandoned) {
                lock.unlock();
                if (st->late) st->late(ev);
                return;
            }
            st->ev = ev;
            st->cv.notify_all();
        };
    }
    auto give_up = [&] {
        std::lock_guard lock(st->mu);
        if (st->ev) return false;  // it arrived after all
        st->abandoned = true;
        return true;
    };
    if (!request(req)) {
        std::lock_guard lock(impl_->pending_mu);
        impl_->pending.erase(id);
        return std::nullopt;
    }
    std::unique_lock lock(st->mu);
    if (st->cv.wait_for(lock, timeout, [&] { return st->ev.has_value(); })) return std::move(st->ev);
    lock.unlock();
    if (!give_up()) return std::move(st->ev);
    // The entry stays registered so that a late callback is still released by `late`.
    return std::nullopt;
}

void Engine::on_room(uint64_t room, std::function<void(const proto::RoomEvent&)> handler) {
    std::unique_lock lock(impl_->rooms_mu);
    impl_->rooms[room] = std::move(handler);
}

void Engine::off_room(uint64_t room) {
    std::unique_lock lock(impl_->rooms_mu);
    impl_->rooms.erase(room);
}

void Engine::drop(uint64_t handle) {
    if (handle) livekit_ffi_drop_handle(handle);
}

void collect_handles(const google::protobuf::Message& m, std::vector<uint64_t>& out) {
    if (m.GetDescriptor() == proto::FfiOwnedHandle::descriptor()) {
        out.push_back(static_cast<const proto::FfiOwnedHandle&>(m).id());
        return;
    }
    const google::protobuf::Reflection* r = m.GetReflection();
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    r->ListFields(m, &fields);
    for (const auto* f : fields) {
        if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
        if (f->is_repeated()) {
            for (int i = 0; i < r->FieldSize(m, f); ++i) collect_handles(r->GetRepeatedMessage(m, f, i), out);
        } else {
            collect_handles(r->GetMessage(m, f), out);
        }
    }
}

}  // namespace lkpub
