/*
 * Hands work to the GTK thread as jobs wrapped in GLib idle sources. A job moves from Queued to
 * Running to Done, or from Queued to Dropped, under its own mutex. run() blocks until one of the
 * two end states, while post() leaves its job to the loop. end() drops the waited-for jobs that
 * have not started.
 */
#include "platform/gtk/main_thread.hpp"

#include <glib.h>

namespace vantorel::platform::gtk {

struct MainThread::Job {
    enum class State { Queued, Running, Done, Dropped };
    std::move_only_function<void()> work;
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::Queued;
    // Set once the loop has ended: queued work that nobody waits for is then dropped unrun.
    std::shared_ptr<std::atomic<bool>> loop_ended;
};

MainThread::MainThread() : id_(std::this_thread::get_id()) {}

int MainThread::dispatch(void* data) {
    auto job = *static_cast<std::shared_ptr<Job>*>(data);
    {
        std::lock_guard lock(job->mutex);
        // A waited-for job may have been dropped by end() while its source was still pending; its
        // caller may be gone, so the work must not run.
        if (job->state != Job::State::Queued) return G_SOURCE_REMOVE;
        if (job->loop_ended && job->loop_ended->load()) {
            job->state = Job::State::Dropped;
            return G_SOURCE_REMOVE;
        }
        job->state = Job::State::Running;
    }
    try {
        job->work();
    } catch (...) {
        // Work queued here catches its own failures; nothing may unwind into the main loop.
    }
    // Destroys the captures on this thread before Done is set, while a caller in run() still keeps
    // alive whatever they refer to.
    job->work = nullptr;
    {
        std::lock_guard lock(job->mutex);
        job->state = Job::State::Done;
    }
    job->changed.notify_all();
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source goes away, run or not; it frees only the source's reference, so
// a waiter's job survives.
void MainThread::release(void* data) { delete static_cast<std::shared_ptr<Job>*>(data); }

ShellResult<> MainThread::run(std::move_only_function<void()> work) {
    if (is_current()) {
        work();
        return {};
    }
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    {
        std::lock_guard lock(mutex_);
        if (ended_) return std::unexpected(std::string(application_ended));
        // Checked and inserted under one lock, so end() either refuses the job or finds it here;
        // otherwise the wait below could last forever.
        waiting_.insert(job);
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainThread::dispatch, new std::shared_ptr<Job>(job), &MainThread::release);
    bool dropped = false;
    {
        std::unique_lock lock(job->mutex);
        job->changed.wait(lock, [&] { return job->state == Job::State::Done || job->state == Job::State::Dropped; });
        dropped = job->state == Job::State::Dropped;
    }
    {
        std::lock_guard lock(mutex_);
        waiting_.erase(job);
    }
    if (dropped) return std::unexpected(std::string(application_ended));
    return {};
}

void MainThread::post(std::move_only_function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
    }
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    // Posted jobs are not in waiting_, so this shared flag is how dispatch() learns of the end.
    job->loop_ended = loop_ended_;
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainThread::dispatch, new std::shared_ptr<Job>(std::move(job)),
                    &MainThread::release);
}

void MainThread::end() {
    std::set<std::shared_ptr<Job>> waiting;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        loop_ended_->store(true);
        waiting = waiting_;
    }
    for (const auto& job : waiting) {
        {
            std::lock_guard lock(job->mutex);
            // A Running job is left to finish, because its work may use the waiting caller's
            // locals.
            if (job->state == Job::State::Queued) job->state = Job::State::Dropped;
        }
        job->changed.notify_all();
    }
}

bool MainThread::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

}  // namespace vantorel::platform::gtk
