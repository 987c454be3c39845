/*
 * Routes a call from a web view to the registered command of its name. An asynchronous command
 * becomes a coroutine on the runtime. A synchronous one runs on the thread that dispatches it,
 * unless it is marked for the pool or its web view still has pool calls waiting or running; then
 * it joins that web view's queue. One blocking task drains a queue, so its calls keep their order.
 * What a body throws is turned into a failure answer. The table check at the end works on text
 * alone and runs no command.
 */
#include "commands/dispatcher.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "base/blocking.hpp"

namespace vantorel::commands {

namespace {

using platform::Answer;
using Entry = Dispatcher::Entry;

// The context holds pointers into the invocation, so the invocation must stay alive and unmoved
// until the body has finished.
CallContext context_of(const platform::Invocation& invocation) {
    return CallContext{invocation.command, &invocation.body, &invocation.webview, &invocation.app};
}

// A failure that left a body answers like a failed thread of that name.
Answer escaped_failure(std::string_view command, std::exception_ptr failure) {
    return Answer::failure(base::thread_failure_message(command, base::exception_cause(std::move(failure))));
}

// Returns the answer instead of sending it, so the inline path and the pool path share one
// treatment of missing bodies and exceptions.
Answer run_sync(const Entry& entry, const platform::Invocation& invocation) {
    try {
        if (!entry.sync) return Answer::failure(placeholder_message(entry.signature.name));
        return entry.sync(context_of(invocation));
    } catch (...) {
        return escaped_failure(entry.signature.name, std::current_exception());
    }
}

}  // namespace

// Shared by the dispatcher and the draining tasks, which hold their own reference and so can
// finish after the dispatcher is gone. The mutex guards the map and the queues in it.
struct Dispatcher::PoolQueues {
    struct Call {
        std::shared_ptr<const Entry> entry;
        platform::Invocation invocation;
    };
    // A web view has a queue while it has calls waiting or running on the pool.
    struct Queue {
        std::deque<Call> calls;
    };

    std::mutex mutex;
    // Keyed by web view label. The presence of a key means that a draining task exists or is about
    // to be started, even when its list of calls is empty.
    std::map<std::string, Queue, std::less<>> by_caller;
};

namespace {

using PoolQueues = Dispatcher::PoolQueues;

// Runs the caller's queued calls in order on a blocking thread, until the queue is empty.
void drain_pool_queue(const std::shared_ptr<PoolQueues>& queues, const std::string& caller) {
    for (;;) {
        std::optional<PoolQueues::Call> call;
        {
            std::lock_guard lock(queues->mutex);
            const auto it = queues->by_caller.find(caller);
            if (it == queues->by_caller.end()) return;
            // An empty queue is removed under the same lock that dispatching takes. A new call
            // therefore either lands in the queue before this check and is run here, or finds no
            // queue and starts a new one.
            if (it->second.calls.empty()) {
                queues->by_caller.erase(it);
                return;
            }
            call.emplace(std::move(it->second.calls.front()));
            it->second.calls.pop_front();
        }
        // Runs without the lock, so other calls can be queued meanwhile. The queue stays in the
        // map during the run, which makes later synchronous calls of this web view wait their
        // turn.
        auto answer = run_sync(*call->entry, call->invocation);
        std::move(call->invocation.answer).send(std::move(answer));
    }
}

// The task of an asynchronous command: it owns the invocation, decodes, runs and answers.
asio::awaitable<void> run_task(std::shared_ptr<const Entry> entry, platform::Invocation invocation) {
    Answer answer;
    try {
        // The context points into the invocation parameter, which lives in the coroutine frame and
        // so outlasts each suspension of the body.
        if (!entry->async) answer = Answer::failure(placeholder_message(entry->signature.name));
        else answer = co_await entry->async(context_of(invocation));
    } catch (...) {
        answer = escaped_failure(entry->signature.name, std::current_exception());
    }
    std::move(invocation.answer).send(std::move(answer));
}

// Tabs become spaces to keep a quoted table line readable inside a message.
std::string shown(std::string_view line) {
    std::string out(line);
    for (auto& c : out) {
        if (c == '\t') c = ' ';
    }
    return "`" + out + "`";
}

// Both views point into the copy given to check_table_copy, so a CopyLine must not outlive that
// text.
struct CopyLine {
    std::size_t number = 0;
    std::string_view text;
    std::string_view name;
};

// Keeps empty fields: two tabs in a row give an empty one between them, and an empty line gives a
// single empty field.
std::vector<std::string_view> tab_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    while (true) {
        const auto tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}

// Name, kind, a known owner, the calling window or "-", and the keys or "-".
bool is_well_formed(std::string_view line) {
    // The keys are only required to be non-empty here; a wrong key shows up later, when the whole
    // line is compared with the registered one.
    const auto fields = tab_fields(line);
    return fields.size() == 5 && !fields[0].empty() && (fields[1] == "sync" || fields[1] == "async") &&
           subsystem_named(fields[2]).has_value() && (fields[3] == "window" || fields[3] == "-") &&
           !fields[4].empty();
}

}  // namespace

std::expected<std::shared_ptr<const Dispatcher>, std::string> Dispatcher::build(CommandRegistry registry) {
    if (!registry.errors().empty()) return std::unexpected(fmt::format("{}", fmt::join(registry.errors(), "\n")));
    // The constructor is private, so std::make_shared cannot reach it.
    std::shared_ptr<Dispatcher> dispatcher(new Dispatcher());
    for (auto& entry : std::move(registry).take_entries()) {
        auto shared = std::make_shared<const Entry>(std::move(entry));
        // The map and the ordered list share one entry. The map serves lookup by name, the list
        // keeps the table order.
        dispatcher->by_name_.emplace(shared->signature.name, shared);
        dispatcher->entries_.push_back(std::move(shared));
    }
    return dispatcher;
}

Dispatcher::Dispatcher() : pool_queues_(std::make_shared<PoolQueues>()) {}

bool Dispatcher::dispatch_command(platform::Invocation invocation) const {
    // The whole name, byte for byte.
    const auto it = by_name_.find(std::string_view(invocation.command));
    if (it == by_name_.end()) return false;
    const auto& entry = it->second;

    if (entry->signature.kind == CommandKind::Sync) {
        // The lock covers both the search for a queue and the insertion into it, so the draining
        // task cannot remove the queue in between.
        std::unique_lock lock(pool_queues_->mutex);
        const auto queued = pool_queues_->by_caller.find(invocation.webview.label);
        if (queued == pool_queues_->by_caller.end() && !entry->on_pool) {
            // Released before the body runs, since the body may take long and other web views need
            // the same mutex.
            lock.unlock();
            auto answer = run_sync(*entry, invocation);
            std::move(invocation.answer).send(std::move(answer));
            return true;
        }
        // Behind the caller's earlier pool calls, or the first of a new queue that a blocking
        // thread works off.
        auto& runtime = invocation.app->runtime();
        // Copied before the invocation is moved into the queue, because the label is needed
        // afterwards for the task.
        std::string caller = invocation.webview.label;
        if (queued != pool_queues_->by_caller.end()) {
            // No new task is started here: the one already draining this queue will reach the
            // call, and a second one could run two calls of the web view at once.
            queued->second.calls.push_back({entry, std::move(invocation)});
            return true;
        }
        // The call is queued before the task is started, so the task finds work and calls arriving
        // in the meantime line up behind it.
        pool_queues_->by_caller[caller].calls.push_back({entry, std::move(invocation)});
        lock.unlock();
        runtime.spawn_blocking([queues = pool_queues_, caller] { drain_pool_queue(queues, caller); },
                               "synchronous calls of " + caller);
        return true;
    }

    // The arguments are decoded inside the task, after this function has returned.
    auto& runtime = invocation.app->runtime();
    // The lambda holds its own reference to the entry and owns the invocation, as both locals are
    // gone by the time it may run.
    runtime.spawn([&runtime, entry, invocation = std::move(invocation)]() mutable {
        asio::co_spawn(runtime.io_context(), run_task(entry, std::move(invocation)), asio::detached);
    });
    return true;
}

const Dispatcher::Entry* Dispatcher::find(std::string_view name) const {
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second.get();
}

std::string Dispatcher::table_text() const {
    std::string out;
    for (const auto& entry : entries_) {
        out += table_line(entry->signature);
        // The last line ends with a line feed too; check_table_copy does not count that as an
        // extra empty line.
        out += '\n';
    }
    return out;
}

bool handle_invocation(const Dispatcher& dispatcher, platform::Invocation invocation) {
    return dispatcher.dispatch_command(std::move(invocation));
}

platform::InvokeHandler make_invoke_handler(std::shared_ptr<const Dispatcher> dispatcher) {
    return [dispatcher = std::move(dispatcher)](platform::Invocation invocation) {
        return handle_invocation(*dispatcher, std::move(invocation));
    };
}

// Collects the problems of all passes before failing. First the copy is split and indexed, then
// registered commands are looked up in it, then its lines are looked up in the registry, and last
// the order is compared.
std::expected<void, std::string> check_table_copy(const Dispatcher& dispatcher, std::string_view copy) {
    std::vector<std::string> problems;

    std::vector<CopyLine> lines;
    std::map<std::string_view, std::size_t, std::less<>> line_of;  // name -> index into lines
    std::size_t number = 0;
    while (!copy.empty()) {
        const auto end = copy.find('\n');
        const auto text = copy.substr(0, end);
        // A blank line in the middle is still counted and reported as malformed, while the text
        // after a final line feed is empty and ends the loop.
        copy = end == std::string_view::npos ? std::string_view{} : copy.substr(end + 1);
        ++number;

        if (!is_well_formed(text)) {
            problems.push_back(fmt::format(
                "command table copy line {} {} is not \"name, sync or async, owner, window or -, keys or -\"", number,
                shown(text)));
            continue;
        }
        CopyLine line{number, text, text.substr(0, text.find('\t'))};
        // The first line of a name is the one kept for the later comparisons; repeats are reported
        // and dropped.
        if (const auto seen = line_of.find(line.name); seen != line_of.end()) {
            problems.push_back(fmt::format("command table copy line {} {} repeats line {}", number, shown(text),
                                           lines[seen->second].number));
            continue;
        }
        line_of.emplace(line.name, lines.size());
        lines.push_back(line);
    }

    std::vector<std::string_view> registered_in_copy;  // registered names that the copy has, in order
    for (const auto& entry : dispatcher.entries()) {
        const auto registered = table_line(entry->signature);
        const auto found = line_of.find(std::string_view(entry->signature.name));
        if (found == line_of.end()) {
            problems.push_back(
                fmt::format("registered command {} has no line in the command table copy", shown(registered)));
            continue;
        }
        registered_in_copy.push_back(entry->signature.name);
        const auto& line = lines[found->second];
        if (line.text != registered) {
            problems.push_back(fmt::format("command table copy line {} {} differs from the registered {}", line.number,
                                           shown(line.text), shown(registered)));
        }
    }

    std::vector<const CopyLine*> copy_in_registered;  // copy lines whose command is registered, in order
    // The pointers taken here stay valid because no line is added to the vector any more.
    for (const auto& line : lines) {
        if (dispatcher.find(line.name) != nullptr) {
            copy_in_registered.push_back(&line);
        } else {
            problems.push_back(fmt::format("command table copy line {} {} names no registered command", line.number,
                                           shown(line.text)));
        }
    }

    // Both lists leave out names that the other side lacks, so a missing line does not count as
    // disorder: registered a, b, c against a copy a, c compares a, c with a, c. For a copy b, a, c
    // the first position differs, and the loop stops there because one moved line would shift
    // those after it.
    for (std::size_t i = 0; i < copy_in_registered.size() && i < registered_in_copy.size(); ++i) {
        if (copy_in_registered[i]->name != registered_in_copy[i]) {
            problems.push_back(fmt::format("command table copy line {} {} is out of order: the registered table has "
                                           "`{}` in its place",
                                           copy_in_registered[i]->number, shown(copy_in_registered[i]->text),
                                           registered_in_copy[i]));
            break;
        }
    }

    if (problems.empty()) return {};
    return std::unexpected(fmt::format("{}", fmt::join(problems, "\n")));
}

}  // namespace vantorel::commands
