#include "runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "diag.h"

namespace lkpub {

namespace {
thread_local bool is_worker = false;
}

struct Runtime::Impl {
    asio::io_context io{kWorkers};
    // Without this guard run() would return as soon as no task is queued, ending the workers.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
};

Runtime::Runtime() : impl_(new Impl) {
    try {
        for (int i = 0; i < kWorkers; ++i)
            impl_->threads.emplace_back([io = &impl_->io] {
                is_worker = true;
                io->run();
            });
    } catch (...) {
        impl_->io.stop();
        for (auto& t : impl_->threads) t.join();
        throw;
    }
}

Runtime::~Runtime() {
    impl_->guard.reset();
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
}

void Runtime::spawn(std::function<void()> task) { asio::post(impl_->io, std::move(task)); }

bool Runtime::on_worker_thread() { return is_worker; }

void refuse_blocking_on_worker(const char* function) {
    if (!Runtime::on_worker_thread()) return;
    write_stderr(std::string("lk_publisher: ") + function +
                 " blocks and must not be called from a publisher runtime thread\n");
    std::abort();
}

}  // namespace lkpub
