// The GTK main thread: GTK is only ever touched there. Work from another thread is queued on the
// default main context and, when the caller needs its outcome, waited for; on the main thread
// it runs inline, so a synchronous command body that calls a window operation never waits on
// itself. Once the event loop has ended, queued work is dropped and waiting callers return.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/shell.hpp"

namespace vantorel::platform::gtk {

class MainThread {
public:
    // The calling thread becomes the main thread.
    MainThread();

    bool is_current() const { return std::this_thread::get_id() == id_; }

    // Runs `work` on the main thread and waits for it; inline on the main thread. Fails without
    // running it once the loop has ended.
    ShellResult<> run(std::move_only_function<void()> work);

    // The same for work with a result.
    template <class T>
    ShellResult<T> call(std::move_only_function<ShellResult<T>()> work) {
        if (is_current()) return work();
        std::optional<ShellResult<T>> out;
        auto done = run([&] { out.emplace(work()); });
        if (!done) return std::unexpected(done.error());
        return std::move(*out);
    }

    // Queues `work` for the main thread and returns at once (also on the main thread). Dropped
    // once the loop has ended.
    void post(std::move_only_function<void()> work);

    // The loop has ended: from now on work is refused, and callers still waiting are released.
    void end();
    bool ended() const;

private:
    struct Job;
    static int dispatch(void* data);
    static void release(void* data);

    std::thread::id id_;
    mutable std::mutex mutex_;
    bool ended_ = false;
    std::shared_ptr<std::atomic<bool>> loop_ended_ = std::make_shared<std::atomic<bool>>(false);
    std::set<std::shared_ptr<Job>> waiting_;
};

// The text of an operation refused because the application has ended.
inline constexpr std::string_view application_ended = "the application has ended";

}  // namespace vantorel::platform::gtk
