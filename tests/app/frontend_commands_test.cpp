// The front end's command table (frontend/src/commands.json) against the program's: every command
// and argument key the pages send exists, and a command counts as landed exactly when the program
// attaches a body to it (the pages hide the controls of the others).
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/all_commands.hpp"
#include "commands/command_registry.hpp"
#include "commands/command_table.hpp"
#include "support/command_runner.hpp"

namespace frontend_commands_test {
namespace {

using namespace vantorel;

nlohmann::json read_front_end_table() {
    std::ifstream in(VANTOREL_FRONTEND_COMMANDS, std::ios::binary);
    EXPECT_TRUE(in) << VANTOREL_FRONTEND_COMMANDS;
    return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

TEST(FrontendCommands, NamesKeysAndLandedMatchTheProgram) {
    const auto table = read_front_end_table();
    ASSERT_TRUE(table.is_object());
    ASSERT_FALSE(table.empty());

    std::map<std::string, const commands::CommandSignature*> signatures;
    for (const auto& s : commands::command_table()) signatures[s.name] = &s;

    commands::CommandRegistry registry;
    app::register_all_commands(registry);
    std::map<std::string, bool> bodies;
    for (const auto& entry : registry.entries()) bodies[entry.signature.name] = entry.has_body();

    const test::CommandRunner runner(app::register_all_commands);
    for (const auto& [name, entry] : table.items()) {
        SCOPED_TRACE(name);
        const auto found = signatures.find(name);
        ASSERT_NE(found, signatures.end()) << "not a command of the program";
        ASSERT_TRUE(entry.contains("args") && entry["args"].is_array());
        ASSERT_TRUE(entry.contains("landed") && entry["landed"].is_boolean());
        std::vector<std::string> keys;
        for (const auto& key : entry["args"]) keys.push_back(key.get<std::string>());
        // The exact keys, in the program's declaration order.
        EXPECT_EQ(keys, found->second->keys);
        ASSERT_TRUE(bodies.contains(name));
        EXPECT_EQ(entry["landed"].get<bool>(), bodies[name]);
        if (!bodies[name]) {
            // Without a body the command answers the placeholder text, whatever the arguments.
            const auto answer = runner.call(name, nlohmann::json::object());
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.text, "命令 " + name + " 尚未实现");
        }
    }
}

}  // namespace
}  // namespace frontend_commands_test
