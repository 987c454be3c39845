#include "system/dotnet_runtime.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command_runner.hpp"
#include "support/scratch_dir.hpp"
#include "system/register_commands.hpp"
#include "system/system_sources.hpp"

namespace {

using namespace vantorel;
using nlohmann::json;

TEST(DotnetRuntime, MajorOfAName) {
    const std::vector<std::pair<std::string, std::uint32_t>> cases{
        {"8.0.11", 8},  {"10.0.0", 10}, {"+9.0.1", 9},        {"9", 9},   {"x.1", 0},  {"+", 0},
        {"-8.0.0", 0},  {"", 0},        {"4294967296.0", 0},  {"4294967295", 4294967295u},
        {"8a.0", 0},    {".8", 0},      {"08.1", 8},
    };
    for (const auto& [name, major] : cases) EXPECT_EQ(system::dotnet_major_of(name), major) << name;
}

TEST(DotnetRuntime, ChoosesTheGreatestQualifyingNameByText) {
    test::ScratchDir dir;
    const auto first = dir / "share/dotnet/shared/Microsoft.WindowsDesktop.App";
    const auto second = dir / "lib/dotnet/shared/Microsoft.WindowsDesktop.App";
    const struct {
        const char* label;
        std::vector<std::string> first_entries;   // empty: the folder does not exist
        std::vector<std::string> second_entries;
        std::optional<std::uint32_t> required;
        bool installed;
        std::string version;
        std::uint32_t required_used;
    } cases[] = {
        {"nothing installed", {}, {}, std::nullopt, false, "", 10},
        {"8 required", {"6.0.36", "8.0.11"}, {}, 8, true, "8.0.11", 8},
        {"9 required", {"6.0.36", "8.0.11"}, {}, 9, false, "", 9},
        {"text order: 8.0.11 over 10.0.0", {"8.0.11", "10.0.0"}, {}, 8, true, "8.0.11", 8},
        {"text order: 9.0.1 over 10.0.0", {"9.0.1", "10.0.0"}, {}, 9, true, "9.0.1", 9},
        {"0 lets every name qualify", {"6.0.36", "preview"}, {}, 0, true, "preview", 0},
        {"only the second folder", {}, {"10.0.2"}, std::nullopt, true, "10.0.2", 10},
        {"both folders", {"10.0.1"}, {"10.0.3"}, 10, true, "10.0.3", 10},
        {"a file counts", {"file:9.0.0"}, {}, 9, true, "9.0.0", 9},
        {"signs and letters", {"+11.0.0", "-12.0.0", "x12.0"}, {}, 11, true, "+11.0.0", 11},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir / "share");
        std::filesystem::remove_all(dir / "lib");
        const auto fill = [](const std::filesystem::path& folder, const std::vector<std::string>& entries) {
            for (const auto& entry : entries) {
                if (entry.starts_with("file:")) test::ScratchDir::write_at(folder / entry.substr(5), "");
                else std::filesystem::create_directories(folder / entry);
            }
        };
        fill(first, c.first_entries);
        fill(second, c.second_entries);
        const auto status = system::check_dotnet_desktop_runtime(c.required, {first, second});
        EXPECT_EQ(status, (DotnetDesktopRuntimeStatus{c.installed, c.version, c.required_used})) << c.label;
    }
}

TEST(DotnetRuntime, CommandDefaultsTheRequiredMajorAndRefusesANonNumber) {
    test::ScratchDir dir;
    std::filesystem::create_directories(dir / "a" / "10.0.1");
    system::ScopedSourcesForTest<system::DotnetRuntimeFolders> scoped(
        [&] { return system::DotnetRuntimeFolders{{dir / "a", dir / "missing"}}; });
    test::CommandRunner runner(&system::register_commands);
    const auto expected = platform::Answer::success(R"({"installed":true,"version":"10.0.1","requiredMajor":10})");
    EXPECT_EQ(runner.call("check_dotnet_desktop_runtime", json::object()), expected);
    EXPECT_EQ(runner.call("check_dotnet_desktop_runtime", json{{"requiredMajor", nullptr}}), expected);
    EXPECT_EQ(runner.call("check_dotnet_desktop_runtime", json{{"requiredMajor", 11}}),
              platform::Answer::success(R"({"installed":false,"version":"","requiredMajor":11})"));
    EXPECT_FALSE(runner.call("check_dotnet_desktop_runtime", json{{"requiredMajor", "ten"}}).ok);
}

TEST(DotnetRuntime, TheFixedFoldersOfThisSystem) {
    EXPECT_EQ(system::dotnet_desktop_runtime_folders(),
              (std::vector<std::filesystem::path>{"/usr/share/dotnet/shared/Microsoft.WindowsDesktop.App",
                                                  "/usr/lib/dotnet/shared/Microsoft.WindowsDesktop.App"}));
}

}  // namespace
