/*
 * Receives a screen cast over PipeWire and keeps just its newest picture for a consumer on another
 * thread. `start` connects the stream; from then on PipeWire's loop thread calls back with state
 * changes, the negotiated format and buffers. Each usable buffer is cropped and copied into a
 * single slot as 4-byte pixels in B, G, R, A order, replacing a picture nobody took. The slot, its
 * fresh flag and the failure text are shared under one mutex, while an eventfd and a condition
 * variable announce new pictures.
 */
#include "pipewire.h"

#include "platform/stage_timing.h"

#include <libyuv.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace quorvix::wayland {
namespace {

void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

class PwReceiver final : public FrameReceiver {
public:
    // Stopping the loop first ends its thread, so no callback runs there while the objects go,
    // each before the one it was made from. The null checks let this also clean up after an `open`
    // that failed halfway.
    ~PwReceiver() override {
        if (loop_) pw_thread_loop_stop(loop_);
        if (stream_) pw_stream_destroy(stream_);
        if (core_) pw_core_disconnect(core_);
        if (context_) pw_context_destroy(context_);
        if (loop_) pw_thread_loop_destroy(loop_);
        if (fd_ >= 0 && !fdTaken_) ::close(fd_);
        if (ready_ >= 0) ::close(ready_);
    }

    // Owns `fd` from the first line, also on failure: either the core closes it or the destructor
    // does. What was created before a failure is left to the destructor.
    bool open(int fd, uint32_t node, int maxFps, std::string& error) {
        fd_ = fd;
        ready_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (ready_ < 0) return fail("cannot create an eventfd", error);
        initOnce();
        loop_ = pw_thread_loop_new("quorvix-pipewire", nullptr);
        if (!loop_) return fail("cannot create the PipeWire loop", error);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (!context_) return fail("cannot create the PipeWire context", error);
        if (pw_thread_loop_start(loop_) < 0) return fail("cannot start the PipeWire loop", error);
        // The loop thread is already running, so the core and stream may be touched from here only
        // under its lock.
        pw_thread_loop_lock(loop_);
        fdTaken_ = true;  // from here on the core owns it, also when connecting fails
        core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
        if (!core_) {
            // Unlock before failing: the destructor then stops the loop, which waits for a thread
            // that needs this lock.
            pw_thread_loop_unlock(loop_);
            return fail("cannot connect to the screen cast's PipeWire remote", error);
        }
        stream_ = pw_stream_new(core_, "quorvix-capture",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        // Static because the stream keeps a pointer to the table instead of a copy. Callbacks left
        // null are skipped.
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &PwReceiver::onState;
            e.param_changed = &PwReceiver::onParam;
            e.process = &PwReceiver::onProcess;
            return e;
        }();
        pw_stream_add_listener(stream_, &listener_, &events, this);
        // The format pod is built inside this buffer and `params` points into it, so it must
        // outlive the connect call.
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_rectangle defSize = SPA_RECTANGLE(1920, 1080), minSize = SPA_RECTANGLE(1, 1),
                      maxSize = SPA_RECTANGLE(16384, 16384);
        // With maxFps 60 this offers 0/1 to 60/1, preferring 60/1; the minimum of 0 admits
        // producers with a variable rate.
        spa_fraction defRate = SPA_FRACTION(uint32_t(maxFps), 1), minRate = SPA_FRACTION(0, 1),
                     maxRate = SPA_FRACTION(uint32_t(maxFps), 1);
        const spa_pod* params[1];
        // The first of the five ids is the default, which is why BGRx appears twice. The formats
        // offered all have 4 bytes per pixel, which `keep` relies on in its offsets and sizes.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                   SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)));
        // MAP_BUFFERS makes the pixels readable through `datas[0].data`. Without the RT_PROCESS
        // flag, `onProcess` runs on the loop thread like the other callbacks, so they share the
        // format fields without a lock.
        int r = pw_stream_connect(stream_, PW_DIRECTION_INPUT, node,
                                  pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        pw_thread_loop_unlock(loop_);
        if (r < 0) return fail(std::string("cannot connect to the screen cast stream: ") + spa_strerror(r), error);
        return true;
    }

    bool takeLatest(Picture& into) override {
        std::lock_guard<std::mutex> g(m_);
        if (!fresh_) return false;
        // Swapping hands the caller's old pixel storage to the slot, where `keep` can reuse it for
        // the next picture.
        std::swap(into, latest_);
        fresh_ = false;
        // One read resets the whole counter: after three untaken pictures it goes from 3 to 0. It
        // happens under the lock, so it cannot swallow the signal of a picture kept later.
        uint64_t count;
        [[maybe_unused]] auto r = ::read(ready_, &count, sizeof count);
        return true;
    }

    // Returns a taken picture to the slot unless a newer one has arrived, in which case the older
    // one is not stored. It does not count as received again.
    void putBack(Picture&& picture) override {
        std::lock_guard<std::mutex> g(m_);
        if (fresh_) return;
        latest_ = std::move(picture);
        fresh_ = true;
        signalReady();
    }

    int readyFd() override { return ready_; }

    // Does not take the picture. A failure ends the wait early with false, unless an untaken
    // picture is still there, which gives true.
    bool waitForPicture(std::chrono::milliseconds timeout) override {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, timeout, [&] { return fresh_ || !failure_.empty(); }) && fresh_;
    }

    bool failed(std::string& why) override {
        std::lock_guard<std::mutex> g(m_);
        why = failure_;
        return !failure_.empty();
    }

    uint64_t framesReceived() override {
        std::lock_guard<std::mutex> g(m_);
        return received_;
    }

private:
    void signalReady() {
        uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(ready_, &one, sizeof one);
    }

    bool fail(const std::string& what, std::string& error) {
        error = what;
        return false;
    }

    static void onState(void* data, pw_stream_state, pw_stream_state state, const char* err) {
        auto* self = static_cast<PwReceiver*>(data);
        // A stream starts out unconnected, so that state means an ending only once it has been
        // paused or streaming.
        if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && self->connected_)) {
            std::lock_guard<std::mutex> g(self->m_);
            self->failure_ = state == PW_STREAM_STATE_ERROR && err ? std::string("the screen cast failed: ") + err
                                                                   : "the desktop ended the screen cast";
            self->cv_.notify_all();
        }
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) self->connected_ = true;
    }

    static void onParam(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<PwReceiver*>(data);
        // A null param means the format was cleared; the previous format and size then stay in
        // place.
        if (!param || id != SPA_PARAM_Format) return;
        uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
            mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        self->format_ = info.format;
        self->width_ = int(info.size.width);
        self->height_ = int(info.size.height);
        // Ask for the crop region: GNOME sends a window in a monitor-sized picture and says
        // where it is only there.
        uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[2];
        // The header carries the corrupted flag that `keep` checks.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
        pw_stream_update_params(self->stream_, params, 2);
    }

    // On the PipeWire thread: keep the newest buffer's pixels, hand every buffer straight back.
    static void onProcess(void* data) {
        auto* self = static_cast<PwReceiver*>(data);
        pw_buffer* newest = nullptr;
        // Drains the queue so that a slow consumer gets the latest picture: with A, B and C
        // waiting, A and B go straight back and C is copied.
        while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) {
            if (newest) {
                pw_stream_queue_buffer(self->stream_, newest);
                timing::count("pipewire.buffer_skipped");
            }
            newest = b;
        }
        if (!newest) return;
        // The copy must finish before the buffer is queued again, as the producer may then
        // overwrite it.
        self->keep(newest->buffer);
        pw_stream_queue_buffer(self->stream_, newest);
    }

    void keep(spa_buffer* buf) {
        // The size is 0 until `onParam` has seen a format.
        if (buf->n_datas < 1 || width_ <= 0 || height_ <= 0) return;
        auto* header =
            static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
        if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) return;
        const spa_data& d = buf->datas[0];
        if (!d.data || !d.chunk || d.chunk->size == 0) return;  // no new picture in this buffer
        int srcStride = d.chunk->stride > 0 ? d.chunk->stride : width_ * 4;
        // The last row needs its pixels but not its padding. For 1920x1080 with stride 7680 and
        // offset 0 that is 7680 * 1079 + 7680 = 8294400 bytes. The sum is 64-bit so that large
        // values cannot wrap past the check.
        if (uint64_t(d.chunk->offset) + uint64_t(srcStride) * uint64_t(height_ - 1) + uint64_t(width_) * 4 > d.maxsize)
            return;
        const uint8_t* src = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
        // Only the part the producer marks as the picture (a window within GNOME's monitor-sized
        // window stream); the whole buffer where it marks nothing or something impossible.
        int x = 0, y = 0, w = width_, h = height_;
        auto* crop =
            static_cast<spa_meta_region*>(spa_buffer_find_meta_data(buf, SPA_META_VideoCrop, sizeof(spa_meta_region)));
        if (crop && spa_meta_region_is_valid(crop) && crop->region.position.x >= 0 && crop->region.position.y >= 0 &&
            int64_t(crop->region.position.x) + crop->region.size.width <= width_ &&
            int64_t(crop->region.position.y) + crop->region.size.height <= height_) {
            x = crop->region.position.x;
            y = crop->region.position.y;
            w = int(crop->region.size.width);
            h = int(crop->region.size.height);
        }
        // For a crop at (100, 50) and stride 7680 this skips 50 * 7680 + 100 * 4 = 384400 bytes.
        src += size_t(y) * size_t(srcStride) + size_t(x) * 4;
        // Read before locking, so the "pipewire.copy" time includes any wait for the mutex. It is
        // 0 when timing is off.
        const double arrived = timing::stageTimingOn() ? timing::nowSeconds() : 0;
        // Held through the copy, so a taker never sees a half-written picture but may wait for
        // one.
        std::lock_guard<std::mutex> g(m_);
        if (fresh_) timing::count("pipewire.picture_replaced_untaken");
        latest_.width = w;
        latest_.height = h;
        latest_.stride = w * 4;
        // Rows are packed without the source's padding; the size is set each time because the crop
        // can change between buffers.
        latest_.data.resize(size_t(latest_.stride) * size_t(h));
        // libyuv names formats by little-endian word, so its ABGR is R, G, B, A in memory and its
        // ARGB is B, G, R, A. The BGR formats are already in that order and need just a row copy,
        // whose width is in bytes.
        if (format_ == SPA_VIDEO_FORMAT_RGBx || format_ == SPA_VIDEO_FORMAT_RGBA)
            libyuv::ABGRToARGB(src, srcStride, latest_.data.data(), latest_.stride, w, h);
        else libyuv::CopyPlane(src, srcStride, latest_.data.data(), latest_.stride, w * 4, h);
        latest_.arrivedAt = arrived;
        fresh_ = true;
        ++received_;
        timing::count("pipewire.picture");
        if (timing::stageTimingOn()) timing::record("pipewire.copy", timing::msSince(arrived));
        signalReady();
        cv_.notify_all();
    }

    int fd_ = -1;
    bool fdTaken_ = false;
    int ready_ = -1;  // eventfd: counts pictures kept since the last take
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    // PipeWire thread only.
    uint32_t format_ = SPA_VIDEO_FORMAT_UNKNOWN;
    int width_ = 0, height_ = 0;
    bool connected_ = false;
    // Shared with the taker, under m_.
    std::mutex m_;
    std::condition_variable cv_;
    Picture latest_;
    // True while `latest_` holds an untaken picture; changed together with the eventfd under the
    // lock, so that the two agree.
    bool fresh_ = false;
    uint64_t received_ = 0;
    // Empty while the stream has not failed; once set it is not cleared.
    std::string failure_;
};

}  // namespace

std::unique_ptr<FrameReceiver> FrameReceiver::start(int fd, uint32_t node, int maxFps, std::string& error) {
    auto r = std::make_unique<PwReceiver>();
    // A rate of 0 or less becomes 1, since a negative one would turn into a huge unsigned
    // fraction. On failure the receiver is destroyed here and `fd` goes with it, so the caller
    // must not close it.
    if (!r->open(fd, node, std::max(1, maxFps), error)) return nullptr;
    return r;
}

}  // namespace quorvix::wayland
