/*
 * Exercises the shell without a display and the parts it is built on: the one-shot answer channel,
 * the store of shared states and the runtime's task and blocking threads. A call goes from invoke
 * to the installed handler, which either returns false to release it or keeps the channel and
 * answers at once or later from a task. Waiting on the call gives an outcome that says whether an
 * answer, an exit or a restart came first. Handlers and jobs capture locals by reference, so work
 * that uses them must finish before the test returns.
 */
#include "platform/headless/headless_shell.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace headless_shell_test {
namespace {

using namespace vantorel::platform;
using headless::CallOutcome;
using headless::EmittedEvent;
using headless::HeadlessShell;

TEST(AnswerChannel, DeliversOneAnswerAtMost) {
    std::vector<Answer> got;
    AnswerChannel channel([&](Answer a) { got.push_back(std::move(a)); });
    AnswerChannel moved = std::move(channel);
    EXPECT_TRUE(channel.empty());
    std::move(channel).send(Answer::success("1"));  // the moved-from channel reaches nobody
    std::move(moved).send(Answer::success("2"));
    // The send before this one used the channel up, so "3" is dropped and only "2" arrives.
    std::move(moved).send(Answer::success("3"));
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(got, std::vector<Answer>{Answer::success("2")});

    AnswerChannel throwing([](Answer) { throw std::runtime_error("page gone"); });
    // The receiver's exception stays inside send, so code that answers a call need not handle a
    // page that has gone.
    EXPECT_NO_THROW(std::move(throwing).send(Answer::failure("x")));
}

TEST(ManagedStates, OneStatePerTypeAndTheFirstStays) {
    ManagedStates states;
    EXPECT_EQ(states.get<int>(), nullptr);
    EXPECT_TRUE(states.manage(std::make_shared<int>(1)));
    // A second state of the same type is refused and the first is left untouched, which is why the
    // value read below is still 1.
    EXPECT_FALSE(states.manage(std::make_shared<int>(2)));
    EXPECT_TRUE(states.manage(std::make_shared<long>(3)));
    EXPECT_EQ(*states.get<int>(), 1);
    EXPECT_EQ(*states.get<long>(), 3);
}

class Shell : public ::testing::Test {
protected:
    // Runs after each test of the fixture, also after one that has shut the shell down itself, so
    // shutdown has to allow a second call.
    void TearDown() override { shell_->shutdown(); }
    std::shared_ptr<HeadlessShell> shell_ = HeadlessShell::create(2);
};

TEST_F(Shell, HasTheThreeWindows) {
    for (const auto label : {"main", "desktop-icon", "drag-hint"}) {
        const auto window = shell_->get_window(label);
        ASSERT_NE(window, nullptr) << label;
        EXPECT_EQ(window->label(), label);
        EXPECT_EQ(shell_->webview(label).window, window);
    }
    // Labels are matched with their case.
    EXPECT_EQ(shell_->get_window("Main"), nullptr);
    // An unknown label still gives a webview that carries the label, but its window is null.
    const auto panel = shell_->webview("panel");
    EXPECT_EQ(panel.label, "panel");
    EXPECT_EQ(panel.window, nullptr);
}

TEST_F(Shell, RejectsACallTheHandlerReleases) {
    // No handler is installed yet, which gives the same rejection as a handler that returns false.
    CallOutcome outcome = shell_->invoke("main", "anything", nlohmann::json::object()).wait();
    EXPECT_FALSE(outcome.handled);
    EXPECT_EQ(outcome.answer, Answer::failure("Command anything not found"));

    std::string seen_webview;
    shell_->set_invoke_handler([&](Invocation inv) {
        seen_webview = inv.webview.label;
        return false;
    });
    outcome = shell_->invoke("desktop-icon", "x y", RawBytes{}).wait();
    EXPECT_FALSE(outcome.handled);
    EXPECT_EQ(outcome.answer, Answer::failure("Command x y not found"));
    EXPECT_EQ(seen_webview, "desktop-icon");
}

TEST_F(Shell, HandsTheHandlerTheWholeCall) {
    std::thread::id handler_thread;
    shell_->set_invoke_handler([&](Invocation inv) {
        handler_thread = std::this_thread::get_id();
        EXPECT_EQ(inv.command, "cmd");
        EXPECT_EQ(inv.webview.window, shell_->get_window("drag-hint"));
        EXPECT_EQ(inv.app, shell_);
        EXPECT_EQ(std::get<nlohmann::json>(inv.body), (nlohmann::json{{"a", 1}}));
        std::move(inv.answer).send(Answer::success("[1]"));
        return true;
    });
    const auto outcome = shell_->invoke("drag-hint", "cmd", nlohmann::json{{"a", 1}}).wait();
    // The handler runs on the thread that calls invoke, so it can write plain locals without a
    // lock.
    EXPECT_EQ(handler_thread, std::this_thread::get_id());
    EXPECT_TRUE(outcome.handled);
    EXPECT_EQ(outcome.kind, CallOutcome::Kind::Answered);
    EXPECT_EQ(outcome.answer, Answer::success("[1]"));
}

TEST_F(Shell, RecordsEventsExitsAndRestarts) {
    std::vector<EmittedEvent> heard;
    shell_->set_event_listener([&](const EmittedEvent& e) {
        heard.push_back(e);
        // Thrown after the event is stored, so two entries in heard show that a failing listener
        // is still called for the next event.
        throw std::runtime_error("listener failed");  // never reaches the emitter
    });
    shell_->emit("a", "1");
    shell_->emit("b", R"({"x":true})");
    const std::vector<EmittedEvent> expected{{"a", "1"}, {"b", R"({"x":true})"}};
    EXPECT_EQ(shell_->events(), expected);
    EXPECT_EQ(heard, expected);

    EXPECT_EQ(shell_->exit_code(), std::nullopt);
    shell_->restart();
    shell_->exit(4);
    shell_->exit(5);
    EXPECT_EQ(shell_->restart_count(), 1u);
    // The first exit code stays: 4 is kept and the later 5 is ignored.
    EXPECT_EQ(shell_->exit_code(), 4);
}

TEST_F(Shell, AnEndBeforeTheAnswerWinsAndAnAnswerBeforeTheEndIsKept) {
    // Answered later from a task, after the application asked to exit.
    std::latch exited(1);
    shell_->set_invoke_handler([&](Invocation inv) {
        inv.app->exit(7);
        // The channel is moved into the task, which needs a mutable lambda because sending
        // consumes it.
        inv.app->runtime().spawn([&exited, answer = std::move(inv.answer)]() mutable {
            exited.wait();
            std::move(answer).send(Answer::success("late"));
        });
        return true;
    });
    const auto call = shell_->invoke("main", "quit", nlohmann::json::object());
    // Returns although the task still holds the answer, because the exit has already settled the
    // call.
    const auto outcome = call.wait();
    // Must come before shutdown, which joins running work: a task still waiting on the latch would
    // block it for good. The latch is a local, so the task also has to be finished before the test
    // ends.
    exited.count_down();
    shell_->shutdown();
    EXPECT_EQ(outcome.kind, CallOutcome::Kind::Exited);
    EXPECT_EQ(outcome.exit_code, 7);

    auto restarting = HeadlessShell::create(1);
    restarting->set_invoke_handler([](Invocation inv) {
        std::move(inv.answer).send(Answer::success("true"));
        inv.app->restart();
        return true;
    });
    const auto answered = restarting->invoke("main", "restart", nlohmann::json::object()).wait();
    EXPECT_EQ(answered.kind, CallOutcome::Kind::Answered);
    EXPECT_EQ(answered.answer, Answer::success("true"));

    restarting->set_invoke_handler([](Invocation inv) {
        // The reverse order of the handler above: the restart comes first, so the answer sent
        // after it no longer counts.
        inv.app->restart();
        std::move(inv.answer).send(Answer::success("true"));
        return true;
    });
    const auto restarted = restarting->invoke("main", "restart", nlohmann::json::object()).wait();
    EXPECT_EQ(restarted.kind, CallOutcome::Kind::Restarted);
    restarting->shutdown();
}

TEST(RuntimeTest, TaskThreadsWaitForWorkUntilShutdown) {
    Runtime runtime(2);
    // The test's own thread belongs to no runtime; inside a task or a blocking job, current()
    // gives the runtime that runs it.
    EXPECT_EQ(Runtime::current(), nullptr);
    // Nothing was queued at start: the task threads must still be there for later work.
    std::promise<Runtime*> on_task;
    runtime.spawn([&] { on_task.set_value(Runtime::current()); });
    EXPECT_EQ(on_task.get_future().get(), &runtime);

    std::promise<Runtime*> on_blocking;
    runtime.spawn_blocking([&] { on_blocking.set_value(Runtime::current()); });
    EXPECT_EQ(on_blocking.get_future().get(), &runtime);
    runtime.shutdown();
}

TEST(RuntimeTest, BlockingPoolGrowsWithTheWork) {
    // Every job waits until all of them run at once: a fixed small pool would never get there.
    // The bound only ends a failing run; on failure the jobs are let go so shutdown can join them.
    constexpr int jobs = 24;
    Runtime runtime(1);
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int finished = 0;
    bool give_up = false;
    for (int i = 0; i < jobs; ++i) {
        runtime.spawn_blocking([&] {
            std::unique_lock lock(mutex);
            ++running;
            changed.notify_all();
            // running never goes down, so once it reaches 24 each waiter passes, however late it
            // wakes. A pool stuck at 4 threads would leave running at 4 until give_up is set.
            changed.wait(lock, [&] { return running == jobs || give_up; });
            ++finished;
            changed.notify_all();
        });
    }
    {
        std::unique_lock lock(mutex);
        // finished can reach 24 only after all jobs have been counted in running, so waiting for
        // it covers both.
        const bool all_ran = changed.wait_for(lock, std::chrono::minutes(1), [&] { return finished == jobs; });
        EXPECT_TRUE(all_ran) << running << " of " << jobs << " jobs ran at once";
        // Set under the mutex the jobs wait with, so none can miss it; the block then releases the
        // mutex before shutdown joins them.
        give_up = true;
        changed.notify_all();
    }
    runtime.shutdown();
}

TEST(RuntimeTest, ShutdownJoinsRunningWorkAndDropsTheRest) {
    Runtime runtime(1);
    std::latch started(1);
    std::latch release(1);
    std::atomic<bool> finished{false};
    runtime.spawn_blocking([&] {
        started.count_down();
        release.wait();
        finished = true;
    });
    // Makes sure the job is already running, since shutdown drops work that has not begun.
    started.wait();
    // The release comes from another thread because shutdown blocks this one until the job ends.
    std::thread releaser([&] { release.count_down(); });
    runtime.shutdown();
    EXPECT_TRUE(finished);  // joined, not abandoned
    releaser.join();

    auto token = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    // Queued after the shutdown, so neither job may run. Each lambda holds a copy of token, and a
    // use count back at 1 shows that both were destroyed.
    runtime.spawn([&ran, token] { ran = true; });
    runtime.spawn_blocking([&ran, token] { ran = true; });
    runtime.shutdown();
    EXPECT_FALSE(ran);
    EXPECT_EQ(token.use_count(), 1);  // dropped, not kept
}

}  // namespace
}  // namespace headless_shell_test
