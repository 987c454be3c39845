#include "platform/shell.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <list>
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

// One line on stderr for a failure that left a runtime thread's work.
void log_thread_failure(std::string_view name, std::exception_ptr failure) noexcept {
    std::string cause = "unknown exception";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        cause = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "[runtime] %.*s failed: %s\n", static_cast<int>(name.size()), name.data(), cause.c_str());
    std::fflush(stderr);
}

struct NamedWork {
    std::string name;
    std::move_only_function<void()> work;
};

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

    void post(std::move_only_function<void()> work, std::string name) {
        auto& s = *shared_;
        std::unique_lock lock(s.mutex);
        if (s.closed) return;
        s.queue.push_back(NamedWork{std::move(name), std::move(work)});
        if (s.idle >= s.queue.size()) {
            s.cv.notify_one();
        } else if (s.threads.size() < s.max_threads) {
            s.threads.emplace_back([shared = shared_] { run(*shared); });
        }
    }

    void close() {
        auto& s = *shared_;
        std::deque<NamedWork> dropped;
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
        std::deque<NamedWork> queue;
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
                work.work();
            } catch (...) {
                // Logged, and the thread goes on serving: a failure must not end the pool.
                log_thread_failure(work.name, std::current_exception());
            }
            work.work = nullptr;
            lock.lock();
        }
        current_runtime = nullptr;
    }

    std::shared_ptr<Shared> shared_;
};

// The runtime's own threads. Their bookkeeping is shared with every thread, so a thread left
// running after shutdown never touches a destroyed runtime.
struct OwnedThreads {
    struct Entry {
        std::string name;
        std::thread thread;
        bool done = false;
    };

    std::mutex mutex;
    std::condition_variable ended;
    std::list<Entry> entries;
    std::stop_source stop;
    bool closed = false;
};

void stop_owned_threads(OwnedThreads& owned, std::chrono::milliseconds bound);

}  // namespace

struct Runtime::Impl {
    Impl(Runtime& owner, std::size_t max_blocking) : blocking(owner, max_blocking) {}

    std::mutex mutex;
    bool closed = false;
    std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::thread> task_threads;
    BlockingPool blocking;
    std::shared_ptr<OwnedThreads> owned = std::make_shared<OwnedThreads>();
    std::chrono::milliseconds stop_bound{2000};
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
                    log_thread_failure("task", std::current_exception());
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

void Runtime::spawn_blocking(std::move_only_function<void()> work, std::string name) {
    impl_->blocking.post(std::move(work), std::move(name));
}

bool Runtime::spawn_thread(std::string name, std::move_only_function<void(std::stop_token)> body) {
    const auto owned = impl_->owned;
    std::lock_guard lock(owned->mutex);
    if (owned->closed) return false;
    // Threads that ended by themselves are joined here, so short-lived ones do not pile up.
    std::erase_if(owned->entries, [](OwnedThreads::Entry& e) {
        if (!e.done || !e.thread.joinable() || e.thread.get_id() == std::this_thread::get_id()) return false;
        e.thread.join();
        return true;
    });
    auto entry = owned->entries.insert(owned->entries.end(), OwnedThreads::Entry{std::move(name), {}, false});
    try {
        entry->thread = std::thread([owned, entry, body = std::move(body), token = owned->stop.get_token()]() mutable {
            try {
                body(token);
            } catch (...) {
                log_thread_failure(entry->name, std::current_exception());
            }
            body = nullptr;
            std::lock_guard done_lock(owned->mutex);
            entry->done = true;
            owned->ended.notify_all();
        });
    } catch (const std::system_error&) {
        owned->entries.erase(entry);
        return false;
    }
    return true;
}

void Runtime::request_stop() { impl_->owned->stop.request_stop(); }

void Runtime::stop_threads() { stop_owned_threads(*impl_->owned, impl_->stop_bound); }

std::stop_token Runtime::stop_token() const { return impl_->owned->stop.get_token(); }

void Runtime::set_thread_stop_bound(std::chrono::milliseconds bound) { impl_->stop_bound = bound; }

std::vector<std::string> Runtime::running_threads() const {
    std::vector<std::string> names;
    std::lock_guard lock(impl_->owned->mutex);
    for (const auto& entry : impl_->owned->entries)
        if (!entry.done) names.push_back(entry.name);
    return names;
}

namespace {

// Waits up to `bound` for the owned threads, joins those that ended and leaves the others.
void stop_owned_threads(OwnedThreads& owned, std::chrono::milliseconds bound) {
    owned.stop.request_stop();
    std::unique_lock lock(owned.mutex);
    owned.closed = true;
    const auto self = std::this_thread::get_id();
    const auto all_done = [&] {
        return std::ranges::all_of(owned.entries,
                                   [&](const auto& e) { return e.done || e.thread.get_id() == self; });
    };
    (void)owned.ended.wait_for(lock, bound, all_done);
    // Threads left running stay listed; joined ones leave the list.
    for (auto it = owned.entries.begin(); it != owned.entries.end();) {
        auto& entry = *it;
        if (!entry.thread.joinable()) {
            ++it;
            continue;
        }
        if (entry.done && entry.thread.get_id() != self) {
            entry.thread.join();
            it = owned.entries.erase(it);
            continue;
        } else {
            if (entry.thread.get_id() != self) {
                std::fprintf(stderr, "[runtime] %s did not stop in time; left to end with the program\n",
                             entry.name.c_str());
            }
            entry.thread.detach();
        }
        ++it;
    }
}

}  // namespace

asio::io_context& Runtime::io_context() { return *impl_->io; }

void Runtime::shutdown() {
    std::vector<std::thread> threads;
    impl_->owned->stop.request_stop();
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
    stop_owned_threads(*impl_->owned, impl_->stop_bound);
    // Destroys the handlers that never ran, and with them the tasks waiting in them.
    impl_->io.reset();
}

Runtime* Runtime::current() { return current_runtime; }

bool wait_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    (void)cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace vantorel::platform

namespace vantorel::platform {

std::string unsupported_operation(std::string_view operation) {
    return "the shell does not offer " + std::string(operation);
}

std::string case_insensitive_pattern(std::string_view pattern) {
    std::string folded;
    folded.reserve(pattern.size() * 4);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '[') {
            // A bracket expression is copied whole: "]" right after "[" or "[!" belongs to the set.
            std::size_t end = i + 1;
            if (end < pattern.size() && pattern[end] == '!') ++end;
            if (end < pattern.size() && pattern[end] == ']') ++end;
            while (end < pattern.size() && pattern[end] != ']') ++end;
            if (end < pattern.size()) {
                folded.append(pattern.substr(i, end - i + 1));
                i = end;
                continue;
            }
        }
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            const char lower = static_cast<char>(c | 0x20);
            folded += '[';
            folded += lower;
            folded += static_cast<char>(lower - ('a' - 'A'));
            folded += ']';
        } else {
            folded += c;
        }
    }
    return folded;
}

}  // namespace vantorel::platform
