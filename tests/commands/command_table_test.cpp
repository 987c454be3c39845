/*
 * Holds the compiled command table to the embedded table text, and registered command bodies to
 * the table. The first two tests read the table alone: its rows in order, unique names, owners and
 * argument keys. The others fill a CommandRegistry and pass it to Dispatcher::build, which
 * consumes it and returns either a dispatcher or a message naming the first mismatch. Commands
 * left without a body do not stop the build.
 */
#include "commands/command_table.hpp"

#include <algorithm>
#include <ranges>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/command_registry.hpp"
#include "commands/dispatcher.hpp"

namespace command_table_test {
namespace {

using namespace vantorel::commands;

TEST(CommandTable, HasTheDesktopProgramsCommands) {
    const auto& table = command_table();
    // The repository's table file, "name<TAB>sync|async<TAB>owner" per line, read here on its own
    // so that the compiled table and the file are held to each other line by line.
    std::vector<std::vector<std::string>> rows;
    // Splitting text that ends in a newline yields an empty last part, which the next line drops.
    // The line number in the trace below therefore counts non-empty lines only.
    for (const auto line : std::views::split(embedded_command_table(), '\n')) {
        if (line.empty()) continue;
        std::vector<std::string> fields;
        // An empty field is kept as an empty string, so a row with a missing owner after its tab
        // still has three fields and fails on the value instead.
        for (const auto field : std::views::split(line, '\t')) fields.emplace_back(field.begin(), field.end());
        rows.push_back(std::move(fields));
    }
    // This has to stop the test, because the loop indexes both lists with the same i. The size
    // check on each row does the same for the three fields.
    ASSERT_EQ(table.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "line " << i + 1);
        ASSERT_EQ(rows[i].size(), 3u);
        EXPECT_EQ(table[i].name, rows[i][0]);
        EXPECT_EQ(std::string(table[i].kind == CommandKind::Async ? "async" : "sync"), rows[i][1]);
        // The owner is compared as text, so the file must write it in plain decimal: 04 would not
        // match 4.
        EXPECT_EQ(std::to_string(table[i].owner), rows[i][2]);
    }
    std::vector<std::string> names;
    for (const auto& c : table) names.push_back(c.name);
    // Sorting brings equal names together, which is what lets adjacent_find detect a duplicate
    // wherever the two rows stand.
    std::ranges::sort(names);
    EXPECT_EQ(std::ranges::adjacent_find(names), names.end());
    // Bodies owned by the dispatcher itself, and the library move listed with the categories.
    const auto owner_of = [&](std::string_view name) {
        // The result of find is dereferenced at once, so the name passed in must be one that the
        // table contains.
        return std::ranges::find(table, name, &CommandSpec::name)->owner;
    };
    EXPECT_EQ(owner_of("move_local_resources_to_subcategory"), 4);
    EXPECT_EQ(owner_of("take_comfyui_download_deep_link"), 1);
    EXPECT_EQ(owner_of("clear_client_authentication"), 1);
    EXPECT_EQ(owner_of("close_main_window"), 1);
}

TEST(CommandTable, KeysAreTheCamelCaseNamesInDeclarationOrder) {
    const auto& table = command_table();
    const auto spec = [&](std::string_view name) { return *std::ranges::find(table, name, &CommandSpec::name); };
    EXPECT_EQ(spec("set_window_behavior").keys, (std::vector<std::string>{"minimizeToTray", "closeToTray",
                                                                         "keepDesktopIconWithMain",
                                                                         "minimizeOnResourceDragExit"}));
    EXPECT_EQ(spec("start_max_texture_drag").keys,
              (std::vector<std::string>{"resourcePaths", "title", "previewPath", "sourceBounds", "traceId",
                                        "bitmapPreference"}));
    // The calling window is a flag of its own and not one of the six keys, since the caller does
    // not send it.
    EXPECT_TRUE(spec("start_max_texture_drag").calling_window);
    EXPECT_EQ(spec("download_and_install").keys.size(), 12u);
    for (const auto& c : table) {
        for (const auto& key : c.keys) {
            SCOPED_TRACE(c.name + " " + key);
            // The cast matters: passing a negative char to isalnum or islower is undefined. all_of
            // accepts an empty key, but the next check rejects it, as key[0] is then the
            // terminating null character.
            EXPECT_TRUE(std::ranges::all_of(key, [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); }));
            EXPECT_TRUE(std::islower(static_cast<unsigned char>(key[0])));
        }
    }
}

TEST(CommandTable, RegistrationsThatDoNotFitTheTableStopTheStart) {
    using vantorel::platform::WindowPtr;
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*register_body)(CommandRegistry&);
        const char* expected;
    };
    // Each case departs from the table in one respect, so the message can be matched in full. The
    // window is not counted as a JSON argument: a body taking (bool, WindowPtr) for one key is
    // reported for its window, not for its number of arguments.
    const std::vector<Case> cases{
        {"unknown name",
         [](CommandRegistry& r) { r.sync("open_externals", {"url"}, [](std::string) -> Result<> { return {}; }); },
         "command `open_externals` is registered but is not in the command table"},
        {"other kind",
         [](CommandRegistry& r) { r.sync("query_local_resources", {"request"}, [](int) -> Result<> { return {}; }); },
         "command `query_local_resources` is async in the command table but is registered as sync"},
        {"other keys",
         [](CommandRegistry& r) { r.sync("open_external", {"uri"}, [](std::string) -> Result<> { return {}; }); },
         "command `open_external` takes (url) in the command table but is registered with (uri)"},
        {"keys out of order",
         [](CommandRegistry& r) {
             // Both arguments are strings, so swapping the keys would compile and decode without
             // complaint. Only the comparison of key order catches it.
             r.sync("rename_local_resource", {"title", "resourceId"},
                    [](std::string, std::string) -> Result<> { return {}; });
         },
         "command `rename_local_resource` takes (resourceId, title) in the command table but is registered with "
         "(title, resourceId)"},
        {"keys and JSON arguments disagree",
         [](CommandRegistry& r) {
             r.sync("open_external", {"url"}, [](std::string, std::string) -> Result<> { return {}; });
         },
         "command `open_external` is registered with 1 keys for a body with 2 JSON arguments"},
        {"window missing",
         [](CommandRegistry& r) { r.sync("set_always_on_top", {"enabled"}, [](bool) -> Result<> { return {}; }); },
         "command `set_always_on_top` receives the calling window but its body does not take it"},
        {"window not in the table",
         [](CommandRegistry& r) {
             r.sync("set_auto_start_enabled", {"enabled"}, [](bool, WindowPtr) -> Result<> { return {}; });
         },
         "command `set_auto_start_enabled` does not receive the calling window but its body takes it"},
        {"registered twice",
         [](CommandRegistry& r) {
             // The first registration fits the table, so the error can only come from the
             // repetition.
             r.sync("open_external", {"url"}, [](std::string) -> Result<> { return {}; });
             r.sync("open_external", {"url"}, [](std::string) -> Result<> { return {}; });
         },
         "command `open_external` is registered twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandRegistry registry;
        c.register_body(registry);
        const auto built = Dispatcher::build(std::move(registry));
        // The test must stop here if the build succeeds, because reading error() of a result that
        // holds a value is undefined.
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error(), c.expected);
    }
}

TEST(CommandTable, AFittingRegistrationReplacesThePlaceholder) {
    CommandRegistry registry;
    // The body takes the window after its one JSON argument, matching the table's key and its
    // calling-window flag. It is never run here; only its signature matters.
    registry.sync("set_always_on_top", {"enabled"}, [](bool enabled, vantorel::platform::WindowPtr window) -> Result<std::string> {
        return window->label() + (enabled ? " on" : " off");
    });
    const auto built = Dispatcher::build(std::move(registry));
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_TRUE(check_table_copy(**built, embedded_command_table()).has_value());
    EXPECT_TRUE((*built)->find("set_always_on_top")->has_body());
    // This command was not registered, yet find still returns it: the dispatcher knows the whole
    // table and marks such entries as having no body.
    EXPECT_FALSE((*built)->find("open_external")->has_body());
}

}  // namespace
}  // namespace command_table_test
