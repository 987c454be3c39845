/*
 * Follows a call from its delivery to its single answer: name matching, argument decoding,
 * injected window, application handle and state, the thread a body runs on and the order of
 * answers. The test dispatcher's bodies record what they do in a shared Probe, whose gates hold a
 * body until the test releases it. Some tests invoke through a HeadlessShell and wait for the
 * outcome; others pass an Invocation straight to dispatch_command and collect what arrives in an
 * Answers. Tests that use gates must open them before they wait for the answer or shut the shell
 * down.
 */
#include "commands/dispatcher.hpp"

#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/headless/headless_shell.hpp"
#include "support/test_commands.hpp"

namespace dispatch_test {
namespace {

using vantorel::commands::Dispatcher;
using vantorel::platform::Answer;
using vantorel::platform::InvokeBody;
using vantorel::platform::Invocation;
using vantorel::platform::RawBytes;
using vantorel::platform::headless::HeadlessShell;
using nlohmann::json;

// Every answer one invocation received, with the thread it came from.
struct Answers {
    // Guards both vectors, since answers may arrive on task threads while the test thread is
    // counting them.
    std::mutex mutex;
    std::vector<Answer> answers;
    std::vector<std::thread::id> threads;
    // Becomes ready with the first answer only. A promise can be set once, so later answers are
    // visible only through the count.
    std::promise<void> first;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return answers.size();
    }
};

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override { dispatcher_ = make_test_dispatcher(probe_); }
    void TearDown() override {
        // Several tests have already shut their shell down by this point, so shutdown has to
        // accept a second call.
        for (auto& shell : shells_) shell->shutdown();
    }

    std::shared_ptr<HeadlessShell> shell(std::size_t task_threads = 2) {
        auto s = HeadlessShell::create(task_threads);
        s->set_invoke_handler(vantorel::commands::make_invoke_handler(dispatcher_));
        // Keeping every shell here lets TearDown reach those that a test holds only in a local
        // variable.
        shells_.push_back(s);
        return s;
    }

    // An invocation from `webview` whose answers land in `answers`.
    Invocation invocation(const std::shared_ptr<HeadlessShell>& s, std::string command, InvokeBody body,
                          Answers& answers, std::string_view webview = "main") {
        Invocation inv;
        inv.command = std::move(command);
        inv.webview = s->webview(webview);
        inv.body = std::move(body);
        inv.app = s;
        // The callback holds a reference to `answers`, so that object must outlive the last
        // answer. Tests whose Answers are local shut the shell down before leaving their scope,
        // because TearDown would be too late.
        inv.answer = vantorel::platform::AnswerChannel([&answers](Answer a) {
            std::lock_guard lock(answers.mutex);
            answers.answers.push_back(std::move(a));
            answers.threads.push_back(std::this_thread::get_id());
            // The size is tested under the lock, so exactly one answer sets the promise. An
            // unexpected second answer is then recorded and can be counted, where a second
            // set_value would throw.
            if (answers.answers.size() == 1) answers.first.set_value();
        });
        return inv;
    }

    // Calls from the main window and waits for the answer.
    Answer call(const std::string& command, InvokeBody body, std::string_view webview = "main") {
        // The shell is created on first use and then kept, so managed state and emitted events
        // carry over between calls of one test. A test can also assign shell_ beforehand to choose
        // the shell.
        if (!shell_) shell_ = shell();
        const auto outcome = shell_->invoke(webview, command, std::move(body)).wait();
        // Unknown names are not handled, so they have to be tried through the shell directly and
        // not through this helper.
        EXPECT_TRUE(outcome.handled);
        return outcome.answer;
    }

    // Declared first and therefore destroyed last, after the dispatcher that was built with it.
    Probe probe_;
    std::shared_ptr<const Dispatcher> dispatcher_;
    std::shared_ptr<HeadlessShell> shell_;
    std::vector<std::shared_ptr<HeadlessShell>> shells_;
};

TEST_F(Dispatch, MatchesTheWholeNameByteForByte) {
    // An empty registry still gives a dispatcher that knows the table's names, so a real command
    // name can be matched without any body.
    auto production = vantorel::commands::Dispatcher::build(vantorel::commands::CommandRegistry());
    ASSERT_TRUE(production.has_value());
    auto s = shell();

    Answers handled_answers;
    EXPECT_TRUE((*production)->dispatch_command(invocation(s, "query_local_resources", json::object(), handled_answers)));
    handled_answers.first.get_future().wait();
    EXPECT_EQ(handled_answers.count(), 1u);

    // The name has 21 characters. The length 22 keeps the null character after it, which a
    // comparison of C strings would overlook.
    const std::vector<std::string> unknown{"query_local_resources ", "Query_local_resources", "query_local_resource",
                                           " query_local_resources", std::string("query_local_resources\0", 22), ""};
    for (const auto& name : unknown) {
        SCOPED_TRACE(name);
        Answers answers;
        EXPECT_FALSE((*production)->dispatch_command(invocation(s, name, json::object(), answers)));
        // From the second name on, the shell is already shut down. Refusing a name does not need
        // its task threads, so the remaining rounds work the same way.
        s->shutdown();  // nothing may be left to answer later
        EXPECT_EQ(answers.count(), 0u);
    }
}

TEST_F(Dispatch, ShellRejectsAnUnknownNameWithNotFound) {
    auto s = shell();
    const auto outcome = s->invoke("main", "Open_x", json{{"url", "a"}}).wait();
    EXPECT_FALSE(outcome.handled);
    // The dispatcher only declines the name; the caller still gets an answer, because the shell
    // supplies this one.
    EXPECT_EQ(outcome.answer, Answer::failure("Command Open_x not found"));
    EXPECT_EQ(probe_.open_x_runs, 0);
}

struct DecodeCase {
    const char* name;
    const char* command;
    InvokeBody body;
    Answer expected;
};

TEST_F(Dispatch, DecodesArgumentsInDeclarationOrder) {
    const auto raw = InvokeBody(RawBytes{{1, 2, 3}});
    // Decoding stops at the first argument that fails, so pair_keys without any key reports only
    // `first`. A record may come as an object, in any key order, or as an array in field order:
    // ["x", 3] gives name x and size 3. The number 3000000000 is a valid integer but exceeds the
    // i32 maximum of 2147483647, so its error speaks of the value and not of the type.
    const std::vector<DecodeCase> cases{
        {"missing required key", "open_x", json::object(),
         Answer::failure("invalid args `url` for command `open_x`: command open_x missing required key url")},
        {"raw bytes for a command with keys", "open_x", raw,
         Answer::failure("invalid args `url` for command `open_x`: command open_x expected a value for key url but "
                         "the IPC call used a bytes payload")},
        {"wrong type", "open_x", json{{"url", 5}},
         Answer::failure("invalid args `url` for command `open_x`: invalid type: integer `5`, expected a string")},
        {"null for a required string", "open_x", json{{"url", nullptr}},
         Answer::failure("invalid args `url` for command `open_x`: invalid type: null, expected a string")},
        {"unknown keys ignored", "open_x", json{{"url", "https://a"}, {"URL", 1}, {"extra", {1, 2}}},
         Answer::success("\"https://a\"")},
        {"a non-object body has no keys", "open_x", json::array({"x"}),
         Answer::failure("invalid args `url` for command `open_x`: command open_x missing required key url")},
        {"optional key missing", "with_context", json{{"url", "u"}}, Answer::success("\"u|none\"")},
        {"optional key null", "with_context", json{{"url", "u"}, {"context", nullptr}}, Answer::success("\"u|none\"")},
        {"record as object", "with_context", json{{"url", "u"}, {"context", {{"size", 2}, {"name", "x"}}}},
         Answer::success("\"u|x:2\"")},
        {"record as array", "with_context", json{{"url", "u"}, {"context", {"x", 3}}}, Answer::success("\"u|x:3\"")},
        {"record as string", "with_context", json{{"url", "u"}, {"context", "x"}},
         Answer::failure("invalid args `context` for command `with_context`: invalid type: string \"x\", expected "
                         "struct Foo")},
        {"record missing a field", "with_context", json{{"url", "u"}, {"context", json::object()}},
         Answer::failure("invalid args `context` for command `with_context`: missing field `name`")},
        {"optional raw bytes", "with_context", raw,
         Answer::failure("invalid args `url` for command `with_context`: command with_context expected a value for "
                         "key url but the IPC call used a bytes payload")},
        {"no-argument command given an object", "no_args", json{{"a", 1}}, Answer::success("\"ran\"")},
        {"no-argument command given raw bytes", "no_args", raw, Answer::success("\"ran\"")},
        {"first key reported when both fail", "pair_keys", json::object(),
         Answer::failure("invalid args `first` for command `pair_keys`: command pair_keys missing required key first")},
        {"first key wrong, second missing", "pair_keys", json{{"first", 1}},
         Answer::failure("invalid args `first` for command `pair_keys`: invalid type: integer `1`, expected a string")},
        {"second key missing", "pair_keys", json{{"first", "a"}},
         Answer::failure("invalid args `second` for command `pair_keys`: command pair_keys missing required key "
                         "second")},
        {"second key out of range", "pair_keys", json{{"first", "a"}, {"second", 3000000000LL}},
         Answer::failure("invalid args `second` for command `pair_keys`: invalid value: integer `3000000000`, "
                         "expected i32")},
        {"both keys fine", "pair_keys", json{{"second", -4}, {"first", "a"}}, Answer::success("\"a-4\"")},
        {"record result in declaration order", "record_result", json{{"name", "n"}},
         Answer::success(R"({"name":"n","size":7})")},
        {"nothing answers null", "nothing", json::object(), Answer::success("null")},
        {"placeholder", "unregistered_sync", json{{"anything", 1}}, Answer::failure("命令 unregistered_sync 尚未实现")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(c.command, c.body), c.expected);
    }
    // Only the cases that decoded ran a body.
    EXPECT_EQ(probe_.open_x_runs, 1);
    EXPECT_EQ(probe_.pair_runs, 1);
}

TEST_F(Dispatch, FailedDecodingLeavesTheBodyUnrun) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "dispatch-no-write";
    std::filesystem::remove_all(dir);
    // The folder must exist, or the missing file below could be due to a failed write and not to a
    // body that did not run.
    std::filesystem::create_directories(dir);
    probe_.open_x_file = dir / "written.txt";

    EXPECT_FALSE(call("open_x", json{{"url", false}}).ok);
    // Bytes of length zero still count as a bytes payload, not as an empty object.
    EXPECT_FALSE(call("open_x", RawBytes{}).ok);
    EXPECT_EQ(probe_.open_x_runs, 0);
    EXPECT_FALSE(std::filesystem::exists(probe_.open_x_file));

    // The same body with a valid argument does write the file, which gives the earlier check for
    // its absence its meaning.
    EXPECT_EQ(call("open_x", json{{"url", "x"}}), Answer::success("\"x\""));
    EXPECT_TRUE(std::filesystem::exists(probe_.open_x_file));
    std::filesystem::remove_all(dir);
}

TEST_F(Dispatch, SynchronousBodiesRunOnTheDeliveringThread) {
    EXPECT_EQ(call("open_x", json{{"url", "a"}}), Answer::success("\"a\""));
    // The probe holds the thread that ran the body. It equals the test's own, so the body ran
    // inside invoke and not on one of the shell's task threads.
    EXPECT_EQ(probe_.sync_thread, std::this_thread::get_id());
}

TEST_F(Dispatch, CallingWindowMustBeAWindow) {
    // The echoed text joins the window label with + or - for the flag, so one answer checks both
    // the injected window and the decoded key.
    EXPECT_EQ(call("window_echo", json{{"enabled", true}}, "main"), Answer::success("\"main+\""));
    EXPECT_EQ(call("window_echo", json{{"enabled", false}}, "desktop-icon"), Answer::success("\"desktop-icon-\""));
    EXPECT_EQ(call("window_echo", json{{"enabled", true}}, "embedded-panel"),
              Answer::failure("current webview is not a WebviewWindow"));
    // Injected arguments take their place in declaration order: the key before the window fails first.
    EXPECT_EQ(call("window_echo", json::object(), "embedded-panel"),
              Answer::failure("invalid args `enabled` for command `window_echo`: command window_echo missing required "
                              "key enabled"));
}

TEST_F(Dispatch, InjectsApplicationHandleAndManagedState) {
    auto s = shell();
    // Makes call() use this shell, whose states and events are inspected below.
    shell_ = s;
    // State that is not managed yet becomes a failed answer at the time of the call. Adding it
    // afterwards is enough for the next call to succeed.
    EXPECT_EQ(call("bump", json::object()), Answer::failure("state not managed for command `bump`"));
    ASSERT_TRUE(s->states().manage(std::make_shared<Counter>()));
    EXPECT_EQ(call("bump", json::object()), Answer::success("1"));
    // The count goes on to 2, so both calls saw the same Counter and not a fresh one each.
    EXPECT_EQ(call("bump", json::object()), Answer::success("2"));

    EXPECT_EQ(call("emit_progress", json{{"done", 3}}), Answer::success("3"));
    const std::vector<vantorel::platform::headless::EmittedEvent> expected{{"test-progress", R"({"name":"step","size":3})"}};
    EXPECT_EQ(s->events(), expected);
}

TEST_F(Dispatch, AsynchronousCommandsReturnBeforeTheBodyStarts) {
    // One task thread, held busy: the task can only start after the test lets it go.
    auto s = shell(1);
    std::latch hold(1);
    // Counts down once the blocking task is running. Without waiting for it, the calls below could
    // be dispatched while the only task thread was still free.
    std::latch holding(1);
    s->runtime().spawn([&] {
        holding.count_down();
        hold.wait();
    });
    holding.wait();

    Answers started;
    EXPECT_TRUE(dispatcher_->dispatch_command(invocation(s, "async_gate", json{{"url", "a"}}, started)));
    Answers bad;
    // Dispatch returns true even though the argument is wrong: for an asynchronous command, true
    // means that the name was found, and the decoding error arrives later from the task.
    EXPECT_TRUE(dispatcher_->dispatch_command(invocation(s, "async_x", json{{"url", 5}}, bad)));
    Answers placeholder;
    EXPECT_TRUE(dispatcher_->dispatch_command(invocation(s, "unregistered_async", RawBytes{}, placeholder)));
    // These checks do not depend on timing, because the only task thread is still held.
    EXPECT_FALSE(probe_.async_started);
    EXPECT_EQ(bad.count(), 0u);
    EXPECT_EQ(placeholder.count(), 0u);

    hold.count_down();
    // Both answers arrive while gate a is still closed. The waiting async_gate body therefore does
    // not occupy the single task thread, or this wait would never end.
    bad.first.get_future().wait();
    placeholder.first.get_future().wait();
    probe_.gate("a")->count_down();
    started.first.get_future().wait();

    EXPECT_TRUE(probe_.async_started);
    EXPECT_EQ(bad.answers.at(0),
              Answer::failure("invalid args `url` for command `async_x`: invalid type: integer `5`, expected a string"));
    EXPECT_NE(bad.threads.at(0), std::this_thread::get_id());
    EXPECT_EQ(placeholder.answers.at(0), Answer::failure("命令 unregistered_async 尚未实现"));
    EXPECT_NE(placeholder.threads.at(0), std::this_thread::get_id());
    EXPECT_EQ(started.answers.at(0), Answer::success("\"a\""));
    s->shutdown();
}

TEST_F(Dispatch, TasksFinishingInReverseOrderAnswerTheirOwnCallers) {
    // A single task thread: waiting for blocking work must not hold it.
    for (const std::string command : {"async_gate", "coroutine_gate"}) {
        SCOPED_TRACE(command);
        auto s = shell(1);
        Answers first;
        Answers second;
        ASSERT_TRUE(dispatcher_->dispatch_command(invocation(s, command, json{{"url", command + "1"}}, first)));
        ASSERT_TRUE(dispatcher_->dispatch_command(invocation(s, command, json{{"url", command + "2"}}, second)));

        // The second call is released first, so the answers come in the reverse of the order of
        // dispatch.
        probe_.gate(command + "2")->count_down();
        second.first.get_future().wait();
        EXPECT_EQ(second.answers.at(0), Answer::success("\"" + command + "2\""));
        EXPECT_NE(second.threads.at(0), std::this_thread::get_id());
        // The first gate is still closed, so this count is certain and not a matter of timing.
        EXPECT_EQ(first.count(), 0u);

        probe_.gate(command + "1")->count_down();
        first.first.get_future().wait();
        EXPECT_EQ(first.answers.at(0), Answer::success("\"" + command + "1\""));
        // Has to happen inside the loop, as `first` and `second` end with each round.
        s->shutdown();
    }
}

TEST_F(Dispatch, EveryInvocationIsAnsweredExactlyOnceEvenWhenABodyThrows) {
    auto s = shell(2);
    struct Case {
        const char* command;
        Answer expected;
    };
    // An exception becomes a failure made of a label and the exception's text. The label is mostly
    // the command name, but pool_throw shows that pool work can carry a label of its own.
    const std::vector<Case> cases{
        {"throw_sync", Answer::failure("throw_sync线程异常：磁盘已满")},
        {"throw_async", Answer::failure("throw_async线程异常：网络中断")},
        {"throw_after_await", Answer::failure("throw_after_await线程异常：解析失败")},
        {"pool_throw", Answer::failure("导出日志线程异常：权限不足")},
        {"pool_empty", Answer::success("[]")},
        {"open_x", Answer::success("\"u\"")},
        {"async_x", Answer::success("\"u\"")},
        {"unregistered_sync", Answer::failure("命令 unregistered_sync 尚未实现")},
        {"sync_pool_throw", Answer::failure("sync_pool_throw线程异常：数据库损坏")},
        {"unregistered_async", Answer::failure("命令 unregistered_async 尚未实现")},
    };
    // Answers holds a mutex and cannot be moved, and the callbacks refer to it by address.
    // Separate allocations keep each one in place while the vector grows.
    std::vector<std::unique_ptr<Answers>> answers;
    for (const auto& c : cases) {
        answers.push_back(std::make_unique<Answers>());
        ASSERT_TRUE(dispatcher_->dispatch_command(invocation(s, c.command, json{{"url", "u"}}, *answers.back())));
    }
    // Waiting for the first answers proves at least one each. The shutdown that follows lets any
    // extra answer arrive, so the count of 1 then proves there is no second.
    for (auto& a : answers) a->first.get_future().wait();
    s->shutdown();  // whatever could still answer has run by now
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].command);
        ASSERT_EQ(answers[i]->count(), 1u);
        EXPECT_EQ(answers[i]->answers[0], cases[i].expected);
    }
}

TEST_F(Dispatch, APoolSynchronousBodyLeavesTheDeliveringThreadFreeForOtherCalls) {
    // The test thread plays the window's main thread: a blocked body must not hold it.
    auto s = shell(1);
    // invoke returns while the body is still waiting at its gate, so the call is handled but has
    // no answer yet.
    const auto blocked = s->invoke("main", "sync_gate", json{{"url", "slow"}});
    EXPECT_TRUE(blocked.handled());
    EXPECT_FALSE(blocked.answer().has_value());

    // Another web view's call, a window event and a shortcut are all handled meanwhile.
    EXPECT_EQ(s->invoke("desktop-icon", "open_x", json{{"url", "quick"}}).wait().answer, Answer::success("\"quick\""));
    // The quick command still ran inline on this thread, in the middle of the blocked call.
    EXPECT_EQ(probe_.sync_thread, std::this_thread::get_id());
    vantorel::platform::WindowEvent moved;
    moved.kind = vantorel::platform::WindowEvent::Kind::Moved;
    moved.position = {5, 6};
    s->inject_window_event("main", moved);
    EXPECT_FALSE(blocked.answer().has_value());

    probe_.gate("slow")->count_down();
    EXPECT_EQ(blocked.wait().answer, Answer::success("\"slow\""));
    s->shutdown();
}

TEST_F(Dispatch, OneCallersSynchronousCallsAnswerInCallOrderAroundAPoolCall) {
    auto s = shell(1);
    Answers order;  // every answer to the main window, in arrival order
    Answers other;
    // The answer order of one caller is kept by holding its later calls back, not by sorting
    // finished answers: the count of open_x runs below shows that the second call has not started.
    ASSERT_TRUE(dispatcher_->dispatch_command(invocation(s, "sync_gate", json{{"url", "first"}}, order)));
    // An inline command of the same caller waits for the pool call before it, and runs after it.
    ASSERT_TRUE(dispatcher_->dispatch_command(invocation(s, "open_x", json{{"url", "second"}}, order)));
    ASSERT_TRUE(dispatcher_->dispatch_command(invocation(s, "sync_gate", json{{"url", "third"}}, order)));
    ASSERT_TRUE(
        dispatcher_->dispatch_command(invocation(s, "open_x", json{{"url", "elsewhere"}}, other, "desktop-icon")));
    // No wait is needed, because the inline command of a caller with nothing pending answers
    // before dispatch_command returns.
    EXPECT_EQ(other.count(), 1u) << "another caller is not held up";
    EXPECT_EQ(order.count(), 0u);
    // The single run is the one from desktop-icon.
    EXPECT_EQ(probe_.open_x_runs, 1);

    probe_.gate("third")->count_down();  // released early: it still answers last
    probe_.gate("first")->count_down();
    while (order.count() < 3) std::this_thread::yield();
    // The vector can be read without the lock here, since all three expected answers have been
    // counted.
    EXPECT_EQ(order.answers, (std::vector<Answer>{Answer::success("\"first\""), Answer::success("\"second\""),
                                                  Answer::success("\"third\"")}));

    s->shutdown();
}

}  // namespace
}  // namespace dispatch_test
