// Launched tool extensions are ended with everything they started when the application exits.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/setup_sequence.hpp"
#include "extensions/extension_processes.hpp"
#include "extensions/install_receipts.hpp"
#include "extensions/tool_extensions.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/config_sandbox.hpp"
#include "support/eventually.hpp"

namespace tool_extension_exit_test {

namespace fs = std::filesystem;
using namespace vantorel;

std::string read_file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool wait_for_file(const fs::path& path) {
    return test::eventually([&] { return fs::exists(path) && !read_file_text(path).empty(); });
}

// An installed copy of the fake tool, reporting into its own folder.
fs::path install(const test::ConfigSandbox& config, const std::string& id, const std::string& folder,
                 const std::string& launch) {
    const fs::path root = config.root() / folder;
    fs::create_directories(root);
    fs::copy_file(VANTOREL_FAKE_TOOL, root / launch);
    fs::permissions(root / launch, fs::perms::owner_all);
    extensions::ExtensionInstallReceipt receipt;
    receipt.extension_id = id;
    receipt.variant = "local-package";
    receipt.installed_by_manager = true;
    receipt.install_root = config.root().string();
    receipt.normalized_root = root.string();
    EXPECT_TRUE(extensions::write_extension_install_receipt(receipt));
    return root;
}

TEST(ToolExtensionExit, EndsEveryLaunchedToolAndWhatItStarted) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // the orphaned grandchild comes back here
    test::ConfigSandbox config;
    config.env().unset("FAKE_TOOL_DIR");
    const fs::path blockbench = install(config, "blockbench", "Blockbench", "Blockbench.AppImage");
    const fs::path material_maker = install(config, "material-maker", "Material Maker", "material_maker.x86_64");
    std::ofstream(blockbench / "spawn-child") << "";
    ASSERT_TRUE(extensions::launch_tool_extension("blockbench"));
    ASSERT_TRUE(extensions::launch_tool_extension("material-maker"));
    ASSERT_TRUE(wait_for_file(blockbench / "cwd"));
    ASSERT_TRUE(wait_for_file(material_maker / "cwd"));
    const pid_t grandchild = std::stoi(read_file_text(blockbench / "child.pid"));
    std::vector<pid_t> tools;
    {
        auto map = extensions::tool_extension_processes().lock_ignoring_poison();
        for (const auto& [id, process] : *map) tools.push_back(process.pid());
    }
    ASSERT_EQ(tools.size(), 2u);

    auto shell = platform::headless::HeadlessShell::create(1);
    app::handle_run_event(*shell, platform::RunEvent{platform::RunEvent::Kind::Exit, 0});

    EXPECT_TRUE(extensions::tool_extension_processes().lock_ignoring_poison()->empty());
    for (const pid_t tool : tools) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(tool))) << tool;
    int status = 0;
    ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
    EXPECT_TRUE(WIFSIGNALED(status));
    shell->shutdown();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace tool_extension_exit_test
