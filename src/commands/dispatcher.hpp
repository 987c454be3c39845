// The command dispatcher: matches a call's name against the command table, decodes its arguments
// and runs its body, inline (synchronous commands) or as a task of the asynchronous runtime.
#pragma once

#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_registry.hpp"
#include "platform/shell.hpp"

namespace vantorel::commands {

class Dispatcher {
public:
    using Entry = CommandRegistry::Entry;

    // Fails, one problem per line, when a registration did not fit the table.
    static std::expected<std::shared_ptr<const Dispatcher>, std::string> build(CommandRegistry registry);

    // True when the name is a command: the call has been answered (synchronous), or queued on the
    // blocking pool (a synchronous body registered with sync_on_pool, or any synchronous call of
    // a web view that has such a call waiting), or its task has been started (asynchronous).
    // False when the name is unknown: the call is released unanswered.
    bool dispatch_command(platform::Invocation invocation) const;

    // The entry of exactly this name, or null.
    const Entry* find(std::string_view name) const;

    // In table order.
    const std::vector<std::shared_ptr<const Entry>>& entries() const { return entries_; }

    // The table as it is registered, in the form of the table file (one line per command).
    std::string table_text() const;

    // The synchronous calls waiting for the blocking pool, per calling web view.
    struct PoolQueues;

private:
    Dispatcher();

    std::vector<std::shared_ptr<const Entry>> entries_;
    std::shared_ptr<PoolQueues> pool_queues_;
    std::map<std::string, std::shared_ptr<const Entry>, std::less<>> by_name_;
};

// The application's invocation handler.
bool handle_invocation(const Dispatcher& dispatcher, platform::Invocation invocation);

// A handler for a shell that keeps the dispatcher alive.
platform::InvokeHandler make_invoke_handler(std::shared_ptr<const Dispatcher> dispatcher);

// Compares the registered table (in order) with a copy of it in the form of the table file
// (command_table.hpp), one line per command; fails naming every line that differs.
std::expected<void, std::string> check_table_copy(const Dispatcher& dispatcher, std::string_view copy);

}  // namespace vantorel::commands
