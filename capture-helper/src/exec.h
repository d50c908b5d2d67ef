// The helper's concurrency toolkit: serial executors with timers, run-N-and-wait, a one-shot
// guard. Everything that owns mutable state runs on one serial executor; other threads post.
#ifndef QUORVIX_CAPTURE_EXEC_H
#define QUORVIX_CAPTURE_EXEC_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quorvix {

using Clock = std::chrono::steady_clock;

struct ExecutorState;

// A repeating or one-shot timer on a serial executor. Cancelling is final; a cancelled timer's
// handler never starts again (a run already in progress finishes), and it is released at once,
// not when the timer would have come due: what it holds (a source and its threads) goes now.
class Timer {
public:
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

private:
    friend class SerialExecutor;
    std::atomic<bool> cancelled_{false};
    std::weak_ptr<ExecutorState> owner_;
};

// One worker thread running posted tasks and due timers strictly one at a time, in order.
class SerialExecutor : public platform::SerialQueue {
public:
    explicit SerialExecutor(std::string label);
    ~SerialExecutor() override;  // discards pending work; joins unless called on its own thread
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void post(std::function<void()> task) override;
    // First run after `delay`, then every `interval` (zero: once).
    std::shared_ptr<Timer> schedule(Clock::duration delay, Clock::duration interval, std::function<void()> handler);
    bool isCurrent() const;
    // Waits until everything posted before this call has run (not on the executor itself).
    void sync();
    const std::string& label() const;

private:
    std::shared_ptr<ExecutorState> impl_;
};

struct PoolState;

// Runs jobs on at most `maxThreads` threads of its own, started when a job comes and none is
// free, ended when no job waits. Jobs beyond that wait in order for a thread to come free: a
// burst of work that blocks (connects to a server that never answers) holds a bounded number of
// threads however long it is.
class BoundedPool {
public:
    explicit BoundedPool(size_t maxThreads);
    BoundedPool(const BoundedPool&) = delete;
    BoundedPool& operator=(const BoundedPool&) = delete;

    // Throws std::system_error when no thread of the pool runs and none could be started (the
    // job would never run); with one running, the job waits for it instead.
    void run(std::function<void()> job);

private:
    std::shared_ptr<PoolState> impl_;
};

// Runs every task on its own thread and returns when all have finished.
void runParallel(std::vector<std::function<void()>> tasks);

// Passes on the first of several possible deliveries; later ones are dropped. The delivery
// runs under the guard's lock.
template <typename T>
class OnceGuard {
public:
    explicit OnceGuard(std::function<void(T)> completion) : completion_(std::move(completion)) {}
    bool deliver(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_) return false;
        done_ = true;
        auto completion = std::move(completion_);
        completion(std::move(value));
        return true;
    }

private:
    std::mutex mutex_;
    bool done_ = false;
    std::function<void(T)> completion_;
};

// The process-wide queue for short background work (time-outs and the like).
SerialExecutor& globalQueue();

// Rule for the whole helper: an object that owns a thread is never destroyed on that thread.
// A completion that runs on such a thread hands what it holds (possibly the last references to
// that object) to this, which drops them on the global queue instead.
template <typename... Held>
void releaseElsewhere(Held&&... held) {
    globalQueue().post([... held = std::forward<Held>(held)] {});
}

// Seconds since an arbitrary fixed point (monotonic), like the system's uptime.
double uptimeSeconds();

}  // namespace quorvix

#endif
