// The desktop program's dispatcher against the repository's copy of the command table.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/register_commands.hpp"
#include "app/all_commands.hpp"
#include "app/register_commands.hpp"
#include "comfyui/register_commands.hpp"
#include "commands/command_registry.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "dcc/blender_library/register_commands.hpp"
#include "dcc/register_commands.hpp"
#include "extensions/plugins/register_commands.hpp"
#include "extensions/register_commands.hpp"
#include "import/register_commands.hpp"
#include "library/root/register_commands.hpp"
#include "library/store/register_commands.hpp"
#include "preview/register_commands.hpp"
#include "search/register_commands.hpp"
#include "system/register_commands.hpp"
#include "update/register_commands.hpp"

namespace desktop_command_table_test {
namespace {

using namespace vantorel::app;
using namespace vantorel::commands;

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::size_t line_number_of(const std::vector<std::string>& lines, std::string_view name) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with(std::string(name) + "\t")) return i + 1;
    }
    return 0;
}

TEST(CommandTable, DesktopDispatcherEqualsTheTableCopy) {
    const auto dispatcher = build_desktop_dispatcher();
    ASSERT_TRUE(dispatcher.has_value()) << dispatcher.error();
    EXPECT_EQ((*dispatcher)->table_text(), embedded_command_table());
    EXPECT_EQ(lines_of(embedded_command_table()).size(), 226u);
    EXPECT_TRUE(check_table_copy(**dispatcher, embedded_command_table()).has_value());
}

// The owner column names the subsystem whose registration attaches the body.
TEST(CommandTable, EachSubsystemAttachesOnlyTheBodiesItOwns) {
    struct Case {
        Subsystem owner;
        void (*register_commands)(CommandRegistry&);
    };
    const std::vector<Case> cases{
        {Subsystem::app, &vantorel::app::register_commands},
        {Subsystem::library, &vantorel::library::register_store_commands},
        {Subsystem::library, &vantorel::library::register_root_commands},
        {Subsystem::import, &vantorel::library::register_import_commands},
        {Subsystem::preview, &vantorel::preview::register_commands},
        {Subsystem::dcc, &vantorel::dcc::register_commands},
        {Subsystem::dcc, &vantorel::dcc::register_blender_library_commands},
        {Subsystem::search, &vantorel::search::register_commands},
        {Subsystem::comfyui, &vantorel::comfyui::register_commands},
        {Subsystem::extensions, &vantorel::extensions::register_commands},
        {Subsystem::extensions, &vantorel::extensions::register_plugin_commands},
        {Subsystem::account, &vantorel::account::register_commands},
        {Subsystem::update, &vantorel::update::register_commands},
        {Subsystem::system, &vantorel::system::register_commands},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(subsystem_name(c.owner)));
        CommandRegistry registry;
        c.register_commands(registry);
        EXPECT_TRUE(registry.errors().empty());
        for (const auto& entry : registry.entries()) {
            if (!entry.has_body()) continue;
            EXPECT_EQ(subsystem_name(entry.signature.owner), subsystem_name(c.owner)) << entry.signature.name;
        }
    }
}

// Every command of the table has its owner's body in the program: none answers the placeholder.
TEST(CommandTable, EveryCommandOfTheProgramHasItsBody) {
    CommandRegistry registry;
    vantorel::app::register_all_commands(registry);
    EXPECT_TRUE(registry.errors().empty());
    EXPECT_EQ(registry.entries().size(), vantorel::commands::command_table().size());
    for (const auto& entry : registry.entries()) EXPECT_TRUE(entry.has_body()) << entry.signature.name;
}

TEST(CommandTable, StartupCheckNamesEachDifferingLine) {
    const auto dispatcher = build_desktop_dispatcher();
    ASSERT_TRUE(dispatcher.has_value()) << dispatcher.error();
    const auto original = lines_of(embedded_command_table());

    {
        SCOPED_TRACE("one line removed");
        auto lines = original;
        const auto n = line_number_of(lines, "set_always_on_top");
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(n - 1));
        const auto checked = check_table_copy(**dispatcher, joined(lines));
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(),
                  "registered command `set_always_on_top sync app window enabled` has no line in the command table copy");
    }
    {
        SCOPED_TRACE("one kind flipped");
        auto lines = original;
        const auto n = line_number_of(lines, "query_local_resources");
        lines[n - 1] = "query_local_resources\tsync\tlibrary\t-\trequest";
        const auto checked = check_table_copy(**dispatcher, joined(lines));
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), "command table copy line " + std::to_string(n) +
                                       " `query_local_resources sync library - request` differs from the registered "
                                       "`query_local_resources async library - request`");
    }
    {
        SCOPED_TRACE("owner changed, a line added, a line malformed");
        auto lines = original;
        lines[0] = "open_external\tsync\tsystem\t-\turl";
        lines.push_back("open_everything\tsync\tapp\t-\t-");
        lines.push_back("open_file_path sync app - path");
        const auto checked = check_table_copy(**dispatcher, joined(lines));
        ASSERT_FALSE(checked.has_value());
        const auto problems = lines_of(checked.error());
        ASSERT_EQ(problems.size(), 3u) << checked.error();
        EXPECT_EQ(problems[0], "command table copy line 228 `open_file_path sync app - path` is not \"name, sync or "
                               "async, owner, window or -, keys or -\"");
        EXPECT_EQ(problems[1], "command table copy line 1 `open_external sync system - url` differs from the "
                               "registered `open_external sync app - url`");
        EXPECT_EQ(problems[2], "command table copy line 227 `open_everything sync app - -` names no registered command");
    }
    {
        SCOPED_TRACE("each field of a line malformed");
        for (const std::string line : {"\tsync\tapp\t-\turl", "open_external\tSync\tapp\t-\turl",
                                       "open_external\tsync\tshell\t-\turl", "open_external\tsync\t1\t-\turl",
                                       "open_external\tsync\tapp\twin\turl", "open_external\tsync\tapp\t-\t",
                                       "open_external\tsync\tapp\t-", "open_external\tsync\tapp\t-\turl\t"}) {
            SCOPED_TRACE(line);
            auto lines = original;
            lines[0] = line;
            const auto checked = check_table_copy(**dispatcher, joined(lines));
            ASSERT_FALSE(checked.has_value());
            EXPECT_TRUE(lines_of(checked.error())[0].starts_with("command table copy line 1 ")) << checked.error();
            EXPECT_TRUE(lines_of(checked.error())[0].ends_with(" is not \"name, sync or async, owner, window or -, "
                                                               "keys or -\"")) << checked.error();
        }
    }
    {
        SCOPED_TRACE("two lines swapped");
        auto lines = original;
        std::swap(lines[1], lines[2]);
        const auto checked = check_table_copy(**dispatcher, joined(lines));
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), "command table copy line 2 `reveal_file_path sync app - path` is out of order: "
                                   "the registered table has `open_file_path` in its place");
    }
}

}  // namespace
}  // namespace desktop_command_table_test
