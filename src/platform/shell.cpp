#include "platform/shell.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace vantorel::platform {

void AnswerChannel::send(Answer answer) && noexcept {
    auto sink = std::exchange(sink_, nullptr);
    if (!sink) return;
    try {
        sink(std::move(answer));
    } catch (...) {
        // The page can no longer be reached; there is nobody left to tell.
    }
}

std::string command_not_found_message(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

namespace {

thread_local Runtime* current_runtime = nullptr;

// Joins every thread but the calling one, which is left to finish by itself.
void join_all(std::vector<std::thread>& threads) {
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
}

// Threads are started when work arrives and no thread is idle, up to a limit; they stay until
// shutdown. The threads share the pool's state, so a thread that ends the pool itself (its work
// dropped the last owner of the runtime) can still finish safely.
class BlockingPool {
public:
    BlockingPool(Runtime& owner, std::size_t max_threads)
        : shared_(std::make_shared<Shared>(owner, std::max<std::size_t>(1, max_threads))) {}

    void post(std::move_only_function<void()> work) {
        auto& s = *shared_;
        std::unique_lock lock(s.mutex);
        if (s.closed) return;
        s.queue.push_back(std::move(work));
        if (s.idle >= s.queue.size()) {
            s.cv.notify_one();
        } else if (s.threads.size() < s.max_threads) {
            s.threads.emplace_back([shared = shared_] { run(*shared); });
        }
    }

    void close() {
        auto& s = *shared_;
        std::deque<std::move_only_function<void()>> dropped;
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(s.mutex);
            s.closed = true;
            dropped.swap(s.queue);
            threads.swap(s.threads);
        }
        s.cv.notify_all();
        join_all(threads);
        dropped.clear();
    }

private:
    struct Shared {
        Shared(Runtime& o, std::size_t m) : owner(o), max_threads(m) {}
        Runtime& owner;
        const std::size_t max_threads;
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::move_only_function<void()>> queue;
        std::vector<std::thread> threads;
        std::size_t idle = 0;
        bool closed = false;
    };

    static void run(Shared& s) {
        current_runtime = &s.owner;
        std::unique_lock lock(s.mutex);
        for (;;) {
            while (s.queue.empty() && !s.closed) {
                ++s.idle;
                s.cv.wait(lock);
                --s.idle;
            }
            if (s.queue.empty()) break;
            auto work = std::move(s.queue.front());
            s.queue.pop_front();
            lock.unlock();
            try {
                work();
            } catch (...) {
                // Work items catch their own failures; anything else must not end the thread.
            }
            work = nullptr;
            lock.lock();
        }
        current_runtime = nullptr;
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace

struct Runtime::Impl {
    Impl(Runtime& owner, std::size_t max_blocking) : blocking(owner, max_blocking) {}

    std::mutex mutex;
    bool closed = false;
    std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::thread> task_threads;
    BlockingPool blocking;
};

Runtime::Runtime(std::size_t task_threads, std::size_t max_blocking_threads)
    : impl_(std::make_unique<Impl>(*this, max_blocking_threads)) {
    if (task_threads == 0) task_threads = std::max(2u, std::thread::hardware_concurrency());
    impl_->guard.emplace(impl_->io->get_executor());
    for (std::size_t i = 0; i < task_threads; ++i) {
        impl_->task_threads.emplace_back([this, io = impl_->io] {
            current_runtime = this;
            for (;;) {
                try {
                    io->run();
                    break;
                } catch (...) {
                    // A task let an exception out; the thread keeps serving the others.
                }
            }
            current_runtime = nullptr;
        });
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::move_only_function<void()> task) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return;
    asio::post(*impl_->io, std::move(task));
}

void Runtime::spawn_blocking(std::move_only_function<void()> work) { impl_->blocking.post(std::move(work)); }

asio::io_context& Runtime::io_context() { return *impl_->io; }

void Runtime::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed) return;
        impl_->closed = true;
        impl_->guard.reset();
        impl_->io->stop();
        threads.swap(impl_->task_threads);
    }
    join_all(threads);
    impl_->blocking.close();
    // Destroys the handlers that never ran, and with them the tasks waiting in them.
    impl_->io.reset();
}

Runtime* Runtime::current() { return current_runtime; }

}  // namespace vantorel::platform

namespace vantorel::platform {

std::string unsupported_operation(std::string_view operation) {
    return "the shell does not offer " + std::string(operation);
}

}  // namespace vantorel::platform
