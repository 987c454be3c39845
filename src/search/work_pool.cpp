#include "search/work_pool.hpp"

#include <sched.h>

#include <atomic>
#include <memory>

namespace vantorel::search {

std::size_t processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : hardware;
}

WorkPool& WorkPool::shared() {
    static WorkPool pool(processor_count());
    return pool;
}

WorkPool::WorkPool(std::size_t threads) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void WorkPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            // Queued work is finished before the threads end.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

namespace {

// What the threads of one parallel_for share. Helpers that start after every index was taken
// only look at `next`, so the state outlives the call when the pool was busy elsewhere.
struct ForState {
    std::size_t n = 0;
    const std::function<void(std::size_t)>* body = nullptr;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;
    std::exception_ptr failure;

    void work() {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= n) return;
            std::exception_ptr thrown;
            try {
                (*body)(i);
            } catch (...) {
                thrown = std::current_exception();
            }
            std::lock_guard lock(mutex);
            if (thrown && !failure) failure = thrown;
            if (++done == n) finished.notify_all();
        }
    }
};

}  // namespace

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
    if (n == 0) return;
    if (n == 1) {
        body(0);
        return;
    }
    auto state = std::make_shared<ForState>();
    state->n = n;
    state->body = &body;
    auto& pool = WorkPool::shared();
    // The calling thread is one of the workers.
    const std::size_t helpers = std::min(pool.size() > 1 ? pool.size() - 1 : 1, n - 1);
    for (std::size_t h = 0; h < helpers; ++h) pool.post([state] { state->work(); });
    state->work();
    std::unique_lock lock(state->mutex);
    state->finished.wait(lock, [&] { return state->done == n; });
    if (state->failure) std::rethrow_exception(state->failure);
}

}  // namespace vantorel::search
