#include "commands/command_table.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/command_registry.hpp"
#include "commands/dispatcher.hpp"

namespace command_table_test {
namespace {

using namespace vantorel::commands;

std::string read_table_file() {
    std::ifstream in(VANTOREL_COMMAND_TABLE_FILE, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// The generated table against the table file, each line read here on its own.
TEST(CommandTable, HasTheCommandsOfTheTableFile) {
    const std::string file = read_table_file();
    ASSERT_TRUE(file.ends_with("\n"));
    EXPECT_EQ(embedded_command_table(), file);
    const auto lines = split(file.substr(0, file.size() - 1), '\n');
    const auto& table = command_table();
    ASSERT_EQ(table.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const auto fields = split(lines[i], '\t');
        ASSERT_EQ(fields.size(), 5u);
        const CommandSignature& command = table[i];
        EXPECT_EQ(command.name, fields[0]);
        EXPECT_EQ(kind_word(command.kind), fields[1]);
        EXPECT_EQ(subsystem_name(command.owner), fields[2]);
        EXPECT_EQ(command.calling_window, fields[3] == "window");
        EXPECT_EQ(command.keys, fields[4] == "-" ? std::vector<std::string>{} : split(fields[4], ','));
        EXPECT_EQ(table_line(command), lines[i]);
    }
}

TEST(CommandTable, KeysAreTheCamelCaseNamesInDeclarationOrder) {
    const auto& table = command_table();
    const auto signature = [&](std::string_view name) {
        return *std::ranges::find(table, name, &CommandSignature::name);
    };
    EXPECT_EQ(signature("set_window_behavior").keys,
              (std::vector<std::string>{"minimizeToTray", "closeToTray", "keepDesktopIconWithMain",
                                        "minimizeOnResourceDragExit"}));
    EXPECT_EQ(signature("start_max_texture_drag").keys,
              (std::vector<std::string>{"resourcePaths", "title", "previewPath", "sourceBounds", "traceId",
                                        "bitmapPreference"}));
    EXPECT_TRUE(signature("start_max_texture_drag").calling_window);
    EXPECT_EQ(signature("download_and_install").keys.size(), 12u);
    for (const auto& c : table) {
        for (const auto& key : c.keys) {
            SCOPED_TRACE(c.name + " " + key);
            EXPECT_TRUE(std::ranges::all_of(key, [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); }));
            EXPECT_TRUE(std::islower(static_cast<unsigned char>(key[0])));
        }
    }
}

TEST(CommandTable, RegistrationsThatDoNotFitTheTableStopTheStart) {
    using vantorel::platform::WindowPtr;
    struct Case {
        const char* name;
        void (*register_body)(CommandRegistry&);
        const char* expected;
    };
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
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error(), c.expected);
    }
}

TEST(CommandTable, AFittingRegistrationReplacesThePlaceholder) {
    CommandRegistry registry;
    registry.sync("set_always_on_top", {"enabled"}, [](bool enabled, vantorel::platform::WindowPtr window) -> Result<std::string> {
        return window->label() + (enabled ? " on" : " off");
    });
    const auto built = Dispatcher::build(std::move(registry));
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_TRUE(check_table_copy(**built, embedded_command_table()).has_value());
    EXPECT_TRUE((*built)->find("set_always_on_top")->has_body());
    EXPECT_FALSE((*built)->find("open_external")->has_body());
}

}  // namespace
}  // namespace command_table_test
