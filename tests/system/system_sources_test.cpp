#include "system/system_sources.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using namespace std::chrono_literals;

std::filesystem::path script(const test::ScratchDir& dir, const std::string& relative, const std::string& body) {
    const auto file = dir.write(relative, "#!/bin/sh\n" + body);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
}

TEST(SystemSources, FindsTheFirstExecutableFileOfTheSearchPath) {
    test::ScratchDir dir;
    dir.write("a/tool", "not executable");
    std::filesystem::create_directories(dir / "b" / "tool");  // a folder of that name
    const auto found = script(dir, "c/tool", "exit 0\n");
    script(dir, "d/tool", "exit 0\n");
    const std::string search = ":" + (dir / "a").string() + "::" + (dir / "b").string() + ":" + (dir / "c").string() + ":" +
                               (dir / "d").string();
    EXPECT_EQ(system::find_program_on_search_path("tool", search), found);
    EXPECT_EQ(system::find_program_on_search_path("other", search), std::nullopt);
    EXPECT_EQ(system::find_program_on_search_path("", search), std::nullopt);
    EXPECT_EQ(system::find_program_on_search_path("tool", ""), std::nullopt);
}

TEST(SystemSources, HelperOutputOnlyFromAProgramThatSucceedsInTime) {
    test::ScratchDir dir;
    EXPECT_EQ(system::helper_program_output(script(dir, "ok", "printf '%s|%s' \"$1\" \"$2\"\n"), {"a b", "$(c)"}), "a b|$(c)");
    EXPECT_EQ(system::helper_program_output(script(dir, "fails", "echo partial; exit 2\n"), {}), std::nullopt);
    EXPECT_EQ(system::helper_program_output(dir / "missing", {}), std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(system::helper_program_output(script(dir, "hangs", "echo early; sleep 30\n"), {}, 300ms), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

}  // namespace
