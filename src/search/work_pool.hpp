// The visual search's worker threads: one per processor the process may run on, started the first
// time work is handed to them and joined at exit. The duplicate check decodes and hashes files on
// them and the neighbour scan splits large categories over them; several callers may share them
// at once (their tasks queue in order).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vantorel::search {

// The processors the process may run on (its affinity mask), at least 1.
std::size_t processor_count();

class WorkPool {
public:
    // The process's pool, `processor_count()` threads.
    static WorkPool& shared();

    explicit WorkPool(std::size_t threads);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    std::size_t size() const { return threads_.size(); }
    // Queues a task; tasks must not throw (the wrappers below catch for their callers) and must
    // not wait for other tasks of the pool.
    void post(std::function<void()> task);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Runs body(i) for every i below n, on the pool's threads and the calling thread together, and
// returns when all have run. The first exception a body throws is thrown here once all are done.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

// Jobs that run on the pool while the calling thread goes on, whose results the caller takes in
// the order the jobs were submitted. At most `window` jobs are queued or running at a time:
// `submit` waits while that many are unfinished, which bounds what the jobs hold in memory.
// Finished results wait until they are taken. Destroying the set waits for every job still
// running and drops the results not taken. Not for use by the pool's own threads.
template <typename Result>
class OrderedJobs {
public:
    explicit OrderedJobs(std::size_t window, WorkPool& pool = WorkPool::shared())
        : pool_(pool), window_(window == 0 ? 1 : window) {}
    ~OrderedJobs() { wait_all(); }
    OrderedJobs(const OrderedJobs&) = delete;
    OrderedJobs& operator=(const OrderedJobs&) = delete;

    void submit(std::function<Result()> job) {
        std::size_t slot = 0;
        {
            std::unique_lock lock(mutex_);
            done_.wait(lock, [&] { return unfinished_ < window_; });
            ++unfinished_;
            slot = slots_.size();
            slots_.emplace_back();
        }
        pool_.post([this, slot, job = std::move(job)] {
            std::optional<Result> result;
            std::exception_ptr failure;
            try {
                result.emplace(job());
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard lock(mutex_);
            slots_[slot].result = std::move(result);
            slots_[slot].failure = failure;
            slots_[slot].finished = true;
            --unfinished_;
            done_.notify_all();
        });
    }

    // Jobs submitted and not taken yet.
    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return slots_.size() - taken_;
    }

    // Whether the oldest job not taken has finished.
    bool next_ready() {
        std::lock_guard lock(mutex_);
        return taken_ < slots_.size() && slots_[taken_].finished;
    }

    // The result of the oldest job not taken, waiting for it; rethrows what the job threw. Only
    // while `pending()` is not 0.
    Result take() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return slots_[taken_].finished; });
        Slot slot = std::move(slots_[taken_]);
        ++taken_;
        if (slot.failure) std::rethrow_exception(slot.failure);
        return std::move(*slot.result);
    }

    // Waits until no job is queued or running.
    void wait_all() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return unfinished_ == 0; });
    }

private:
    struct Slot {
        std::optional<Result> result;
        std::exception_ptr failure;
        bool finished = false;
    };

    WorkPool& pool_;
    const std::size_t window_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::deque<Slot> slots_;
    std::size_t taken_ = 0;
    std::size_t unfinished_ = 0;
};

}  // namespace vantorel::search
