#include "exec.h"

#include "platform/clock.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <system_error>
#include <thread>

namespace quorvix {

struct ExecutorState {
    struct TimerEntry {
        std::shared_ptr<Timer> timer;
        Clock::duration interval;
        std::function<void()> handler;
    };

    std::string label;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    std::multimap<Clock::time_point, TimerEntry> timers;
    bool stopping = false;
    std::thread::id workerId;

    void loop() {
        std::unique_lock<std::mutex> lock(mutex);
        bool lastWasTimer = false;
        while (!stopping) {
            auto now = Clock::now();
            // Alternate between a due timer and a waiting task so neither starves the other.
            const bool timerDue = !timers.empty() && timers.begin()->first <= now;
            if (timerDue && (tasks.empty() || !lastWasTimer)) {
                lastWasTimer = true;
                auto node = timers.extract(timers.begin());
                auto deadline = node.key();
                TimerEntry entry = std::move(node.mapped());
                if (entry.timer->cancelled()) {
                    // Its handler's captures may hold anything: release them off the lock.
                    lock.unlock();
                    entry.handler = nullptr;
                    lock.lock();
                    continue;
                }
                lock.unlock();
                entry.handler();
                if (entry.interval == Clock::duration::zero() || entry.timer->cancelled()) {
                    entry.handler = nullptr;  // its captures are released off the lock too
                    lock.lock();
                    continue;
                }
                lock.lock();
                if (!entry.timer->cancelled()) {
                    auto next = deadline + entry.interval;
                    // Behind by more than a period: coalesce the missed runs into one.
                    if (next + entry.interval < Clock::now()) next = Clock::now();
                    timers.emplace(next, std::move(entry));
                } else {
                    lock.unlock();
                    entry.handler = nullptr;
                    lock.lock();
                }
                continue;
            }
            if (!tasks.empty()) {
                lastWasTimer = false;
                auto task = std::move(tasks.front());
                tasks.pop_front();
                lock.unlock();
                task();
                task = nullptr;  // release captures off the lock
                lock.lock();
                continue;
            }
            if (timers.empty()) {
                cv.wait(lock);
            } else {
                // A copy: a cancel may erase that timer (and its key) while this waits.
                const auto until = timers.begin()->first;
                cv.wait_until(lock, until);
            }
        }
        // Drop what is left outside the lock: destructors may post elsewhere.
        auto leftTasks = std::move(tasks);
        auto leftTimers = std::move(timers);
        lock.unlock();
    }
};

void Timer::cancel() {
    cancelled_.store(true);
    auto owner = owner_.lock();
    if (!owner) return;
    // Taken out under the lock, destroyed outside it: a handler's captures may cancel timers
    // of their own on the way out.
    std::vector<std::function<void()>> released;
    {
        std::lock_guard<std::mutex> lock(owner->mutex);
        for (auto it = owner->timers.begin(); it != owner->timers.end();) {
            if (it->second.timer.get() == this) {
                released.push_back(std::move(it->second.handler));
                it = owner->timers.erase(it);
            } else {
                ++it;
            }
        }
        if (!released.empty()) owner->cv.notify_all();
    }
}

SerialExecutor::SerialExecutor(std::string label) : impl_(std::make_shared<ExecutorState>()) {
    impl_->label = std::move(label);
    auto impl = impl_;
    std::thread worker([impl] { impl->loop(); });
    impl_->workerId = worker.get_id();
    worker.detach();
}

SerialExecutor::~SerialExecutor() {
    // The worker holds its own reference to the state and ends on its own; nothing it runs
    // after this point can reach this object.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
    impl_->cv.notify_all();
}

void SerialExecutor::post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->tasks.push_back(std::move(task));
    impl_->cv.notify_all();
}

std::shared_ptr<Timer> SerialExecutor::schedule(Clock::duration delay, Clock::duration interval,
                                                std::function<void()> handler) {
    auto timer = std::make_shared<Timer>();
    timer->owner_ = impl_;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->timers.emplace(Clock::now() + delay, ExecutorState::TimerEntry{timer, interval, std::move(handler)});
    impl_->cv.notify_all();
    return timer;
}

bool SerialExecutor::isCurrent() const { return std::this_thread::get_id() == impl_->workerId; }

void SerialExecutor::sync() {
    if (isCurrent()) return;
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto flag = std::make_shared<bool>(false);
    post([done, flag] {
        std::lock_guard<std::mutex> lock(done->first);
        *flag = true;
        done->second.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->first);
    {
        std::lock_guard<std::mutex> check(impl_->mutex);
        if (impl_->stopping) return;
    }
    done->second.wait(lock, [&] { return *flag; });
}

const std::string& SerialExecutor::label() const { return impl_->label; }

struct PoolState {
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    size_t threads = 0;  // running, busy or about to take the next job
    size_t maxThreads = 1;

    // One pool thread: runs jobs until none waits.
    static void work(std::shared_ptr<PoolState> self, std::shared_ptr<std::function<void()>> first) {
        std::function<void()> job = std::move(*first);
        first.reset();
        for (;;) {
            job();
            job = nullptr;  // its captures go before the next job starts
            std::lock_guard<std::mutex> lock(self->mutex);
            if (self->jobs.empty()) {
                --self->threads;
                return;
            }
            job = std::move(self->jobs.front());
            self->jobs.pop_front();
        }
    }
};

BoundedPool::BoundedPool(size_t maxThreads) : impl_(std::make_shared<PoolState>()) {
    impl_->maxThreads = maxThreads ? maxThreads : 1;
}

void BoundedPool::run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    if (impl_->threads >= impl_->maxThreads) {
        impl_->jobs.push_back(std::move(job));
        return;
    }
    ++impl_->threads;
    lock.unlock();
    // Held apart from the thread: a thread that fails to start must not take the job with it.
    auto held = std::make_shared<std::function<void()>>(std::move(job));
    try {
        std::thread(PoolState::work, impl_, held).detach();
    } catch (const std::system_error&) {
        lock.lock();
        --impl_->threads;
        if (impl_->threads == 0) throw;
        // A thread of the pool takes it when its job is done.
        impl_->jobs.push_back(std::move(*held));
    }
}

void runParallel(std::vector<std::function<void()>> tasks) {
    std::vector<std::thread> threads;
    threads.reserve(tasks.size());
    for (auto& task : tasks) threads.emplace_back(std::move(task));
    for (auto& thread : threads) thread.join();
}

SerialExecutor& globalQueue() {
    static auto* queue = new SerialExecutor("quorvix.capture.global");
    return *queue;
}

double uptimeSeconds() { return monotonicSeconds(); }

}  // namespace quorvix
