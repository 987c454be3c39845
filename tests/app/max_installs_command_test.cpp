// detect_max_installs as the runner program answers it: the desktop dispatcher and registrations.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/all_commands.hpp"
#include "app/invoke_cli.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

using vantorel::test::ConfigSandbox;
using vantorel::test::ScratchDir;

// A new dispatcher is built for each call, so the cached list the test below relies on has to
// outlive the dispatcher. An exit code other than 0 is reported with the error text.
std::string invoke(const std::string& arguments) {
    auto dispatcher = vantorel::app::build_desktop_dispatcher();
    EXPECT_TRUE(dispatcher) << (dispatcher ? "" : dispatcher.error());
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(vantorel::app::run_invoke({"detect_max_installs", arguments}, *dispatcher, out, err), 0) << err.str();
    return out.str();
}

// Without a refresh the answer comes from the cache, even after installs have appeared on disk.
// The order is by version, 2025 before 2024, although the older one was written first.
TEST(DetectMaxInstallsCommand, AnswersTheDetectedProgramsNewestFirst) {
    ConfigSandbox sandbox;
    ScratchDir dir;
    sandbox.env().set("ProgramFiles", dir.root().string());
    sandbox.env().set("LOCALAPPDATA", (dir / "local").string());
    // The refresh replaces whatever was cached before with the result for this empty sandbox,
    // which gives the later calls a known start.
    EXPECT_EQ(invoke(R"({"refresh":true})"), "[]\n");

    const auto older = dir.write("Autodesk/3ds Max 2024/3dsmax.exe", "MZ");
    const auto newer = dir.write("Autodesk/3ds Max 2025/3dsmax.exe", "MZ");
    const std::string listed = R"([{"version":"2025","executable":")" + newer.string() +
                               R"("},{"version":"2024","executable":")" + older.string() + "\"}]\n";
    EXPECT_EQ(invoke(R"({"refresh":false})"), "[]\n");  // the empty list is still cached
    EXPECT_EQ(invoke(R"({"refresh":true})"), listed);
    EXPECT_EQ(invoke(R"({"refresh":false})"), listed);
}

}  // namespace
