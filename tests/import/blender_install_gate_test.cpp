// The Blender install (dcc) holds the library-root migration gate that this layer fills in.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "dcc/blender_library/register_commands.hpp"
#include "dcc/blender_releases.hpp"
#include "dcc/fake_release_site.hpp"
#include "dcc/register_commands.hpp"
#include "extensions/plugins/register_commands.hpp"
#include "import/register_commands.hpp"
#include "library/root/register_commands.hpp"
#include "library/store/library_access.hpp"
#include "library/store/register_commands.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"

namespace {

using namespace vantorel;

// Registers the library and dcc commands together, holds the migration lock, then calls the
// install. The refusal must come back as the command's answer, and the fake site must have seen
// nothing.
TEST(BlenderInstallGate, HeldRootMigrationRefusesTheInstallBeforeAnyRequest) {
    test::ConfigSandbox sandbox;
    test::FakeReleaseSite server(sandbox.root() / "site.pem");
    dcc::ScopedBlenderReleaseSite site(server.site());
    test::CommandRunner runner([](commands::CommandRegistry& registry) {
        library::register_store_commands(registry); library::register_root_commands(registry); library::register_import_commands(registry); dcc::register_blender_library_commands(registry); extensions::register_plugin_commands(registry);
        dcc::register_commands(registry);
    });
    // The lock stays held until the end of the test, so the install runs entirely while a
    // migration seems to be going on.
    auto migration = library::library_migration_lock().try_lock();
    ASSERT_TRUE(migration);
    const auto answer = runner.call("install_blender_version", {{"version", "4.2.3"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "资料目录正在迁移，请完成后重试。");
    // The text alone would not show when the refusal came; an empty request log proves it came
    // before the site was contacted.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
