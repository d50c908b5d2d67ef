// A session's own task runtime: two worker threads for our background work (room event
// watcher, audio submissions). Shutting it down cancels every task still queued.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace lkpub {

class Runtime {
public:
    static constexpr int kWorkers = 2;
    Runtime();   // throws std::system_error when a thread cannot be created
    ~Runtime();  // shutdown: queued tasks are discarded, running ones finish, threads joined
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void spawn(std::function<void()> task);  // detached
    static bool on_worker_thread();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Ends the process when a blocking entry point is called from a runtime worker thread, which
// would wait on work that only that thread can run.
void refuse_blocking_on_worker(const char* function);

}  // namespace lkpub
