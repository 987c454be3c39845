#include "app/invoke_cli.hpp"

#include <mutex>

#include <fmt/format.h>

#include "app/managed_states.hpp"
#include "platform/headless/headless_shell.hpp"
#include "records/json_codec.hpp"

namespace vantorel::app {

namespace {

constexpr std::string_view usage_text =
    "usage: vantorel-invoke [--window LABEL] [--autostart] COMMAND [JSON-ARGS]\n"
    "       vantorel-invoke --list\n"
    "The call comes from the window LABEL (default \"main\"; a label that is not \"main\", \"desktop-icon\" or\n"
    "\"drag-hint\" is a web view that is not a window). JSON-ARGS is one JSON object (default {}).\n";

int usage_error(std::ostream& err, std::string_view problem) {
    err << "vantorel-invoke: " << problem << '\n' << usage_text;
    err.flush();
    return invoke_exit_usage;
}

}  // namespace

int run_invoke(const std::vector<std::string>& args, std::shared_ptr<const commands::Dispatcher> dispatcher, std::ostream& out,
               std::ostream& err) {
    if (args.size() == 1 && args[0] == "--list") {
        out << dispatcher->table_text();
        out.flush();
        return invoke_exit_handled;
    }

    std::string window = "main";
    bool autostart = false;
    std::size_t next = 0;
    while (next < args.size() && (args[next] == "--window" || args[next] == "--autostart")) {
        if (args[next] == "--autostart") {
            autostart = true;
            ++next;
            continue;
        }
        if (next + 1 >= args.size()) return usage_error(err, "--window needs a label");
        window = args[next + 1];
        next += 2;
    }
    if (next >= args.size()) return usage_error(err, "missing COMMAND");
    if (args[next].starts_with("--")) return usage_error(err, fmt::format("unknown option {}", args[next]));
    const std::string command = args[next++];

    nlohmann::json arguments = nlohmann::json::object();
    if (next < args.size()) {
        try {
            arguments = nlohmann::json::parse(args[next]);
        } catch (const nlohmann::json::exception& e) {
            return usage_error(err, fmt::format("JSON-ARGS is not JSON: {}", e.what()));
        }
        if (!arguments.is_object()) return usage_error(err, "JSON-ARGS must be one JSON object");
        ++next;
    }
    if (next < args.size()) return usage_error(err, fmt::format("unexpected argument {}", args[next]));

    auto shell = platform::headless::HeadlessShell::create();
    manage_application_states(shell->states(), autostart);
    std::mutex err_mutex;
    shell->set_event_listener([&](const platform::headless::EmittedEvent& event) {
        std::lock_guard lock(err_mutex);
        err << "event " << event.name << ' ' << event.payload << '\n';
        err.flush();
    });
    shell->set_invoke_handler(commands::make_invoke_handler(std::move(dispatcher)));

    const auto outcome = shell->invoke(window, command, std::move(arguments)).wait();
    int status = invoke_exit_handled;
    {
        std::lock_guard lock(err_mutex);
        using Kind = platform::headless::CallOutcome::Kind;
        if (outcome.kind == Kind::Exited) {
            err << "app exit " << outcome.exit_code << '\n';
            err.flush();
        } else if (outcome.kind == Kind::Restarted) {
            err << "app restart\n";
            err.flush();
        } else {
            out << (outcome.answer.ok ? outcome.answer.text : json::to_compact(outcome.answer.text)) << '\n';
            out.flush();
            if (!outcome.handled) status = invoke_exit_not_found;
        }
    }
    shell->shutdown();
    shell->set_event_listener(nullptr);
    return status;
}

}  // namespace vantorel::app
