#include "video_hold.h"

#include <utility>

namespace lkpub {

VideoHold::VideoHold(std::chrono::microseconds delay, Send send)
    : delay_(delay), send_(std::move(send)), worker_([this] { run(); }) {}

VideoHold::~VideoHold() { stop(); }

bool VideoHold::push(const uint8_t* y, uint32_t y_stride, const uint8_t* uv, uint32_t uv_stride, uint32_t width,
                     uint32_t height, int64_t timestamp_us) {
    const auto due = Clock::now() + delay_;
    std::vector<uint8_t> pixels;
    {
        std::lock_guard lock(mu_);
        if (stopped_ || held_.size() >= kMaxHeld) return false;
        if (!spare_.empty()) {
            pixels = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    // Copied outside the lock, so the sender never waits for it.
    Nv12View view = copy_nv12(y, y_stride, uv, uv_stride, width, height, pixels);
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    held_.push_back(Held{std::move(pixels), view, width, height, timestamp_us + delay_.count(), due});
    cv_.notify_one();
    return true;
}

void VideoHold::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return stopped_ || !held_.empty(); });
        if (stopped_) return;
        const auto due = held_.front().due;
        if (cv_.wait_until(lock, due, [&] { return stopped_; })) return;
        if (Clock::now() < due) continue;
        Held h = std::move(held_.front());
        held_.pop_front();
        // Sent outside the lock, so pushes never wait for the engine; stop() joins this thread,
        // so it returns only once a send in progress has ended.
        lock.unlock();
        send_(h.view, h.width, h.height, h.timestamp_us);
        lock.lock();
        spare_.push_back(std::move(h.pixels));
    }
}

void VideoHold::stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        held_.clear();
        cv_.notify_all();
    }
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

}  // namespace lkpub
