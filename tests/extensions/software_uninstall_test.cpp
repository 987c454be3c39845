#include "extensions/software_uninstall.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "extensions/register_commands.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/eventually.hpp"

namespace {

namespace ext = vantorel::extensions;
using nlohmann::json;
using nlohmann::ordered_json;
using vantorel::UninstallRegistryEntry;
using vantorel::extensions::UninstallProduct;
using vantorel::platform::Answer;

const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const std::string wow_key = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
using Started = std::pair<std::string, std::string>;
const std::string executable = "/opt/blender-4.2/blender";

ordered_json entry(const std::string& name, const std::string& uninstall, const std::string& version = "",
                   const std::string& location = "", const std::string& icon = "") {
    return {{"DisplayName", name},
            {"UninstallString", uninstall},
            {"DisplayVersion", version},
            {"InstallLocation", location},
            {"DisplayIcon", icon}};
}

// Writes the three uninstall roots and records every start of an uninstaller.
class SoftwareUninstall : public ::testing::Test {
protected:
    SoftwareUninstall() {
        ext::set_uninstaller_starter([this](const std::string& program, const std::string& parameters) {
            started_.emplace_back(program, parameters);
            return fail_with_ ? std::expected<void, int>(std::unexpected(fail_with_)) : std::expected<void, int>();
        });
    }
    ~SoftwareUninstall() override { ext::set_uninstaller_starter(std::nullopt); }

    void write_registry(const ordered_json& machine64, const ordered_json& machine32, const ordered_json& user) {
        ordered_json machine;
        for (const auto& [name, value] : machine64.items()) machine[key + name] = value;
        for (const auto& [name, value] : machine32.items()) machine[wow_key + name] = value;
        vantorel::test::ConfigSandbox::write(sandbox_.machine_registry(), machine.dump());
        ordered_json current;
        for (const auto& [name, value] : user.items()) current[key + name] = value;
        vantorel::test::ConfigSandbox::write(sandbox_.config_dir() / "registry.json", current.dump());
    }

    Answer call(const std::string& workspace, const std::string& version, const std::string& exe) const {
        return runner_.call("uninstall_software_version",
                            {{"workspace", workspace}, {"version", version}, {"executable", exe}});
    }

    vantorel::test::ConfigSandbox sandbox_;
    vantorel::test::CommandRunner runner_{ext::register_commands};
    std::vector<std::pair<std::string, std::string>> started_;
    int fail_with_ = 0;
};

TEST_F(SoftwareUninstall, TopEntriesDifferingOnlyInCaseStartOnce) {
    write_registry({{"A", entry("Blender 4.2", "\"/opt/blender-4.2/Uninstall.exe\" /S", "", "/opt/blender-4.2")}},
                   {{"B", entry("Blender 4.2", "\"/OPT/blender-4.2/uninstall.EXE\" /S", "", "/opt/blender-4.2")}},
                   {{"C", entry("Blender 3.6", "/opt/b36/uninstall", "3.6", "/opt/b36")}});
    EXPECT_EQ(call("blender", "4.2", executable), Answer::success("null"));
    ASSERT_EQ(started_.size(), 1u);
    // The first of the equal entries, in registry order, is the one started.
    EXPECT_EQ(started_[0], Started("/opt/blender-4.2/Uninstall.exe", "/S"));
}

TEST_F(SoftwareUninstall, RefusesAmbiguousOrMissingEntries) {
    write_registry({{"A", entry("Blender 4.2", "/opt/blender-4.2/uninstall-a", "4.2", "/opt/blender-4.2")}},
                   {}, {{"B", entry("Blender 4.2", "/opt/blender-4.2/uninstall-b", "4.2", "/opt/blender-4.2")}});
    EXPECT_EQ(call("blender", "4.2", executable),
              Answer::failure("没有找到 Blender 4.2 的可靠卸载入口：检测到多个同版本卸载入口，已停止操作以避免卸载错误组件。"));
    EXPECT_EQ(call(" MAX ", "2024", ""),
              Answer::failure("没有找到 3ds Max 2024 的可靠卸载入口：没有找到与已检测主程序相符的官方卸载入口。"));
    EXPECT_TRUE(started_.empty());
}

TEST_F(SoftwareUninstall, AStartFailureAnswersItsCode) {
    write_registry({{"A", entry("Autodesk 3ds Max 2024", "MsiExec.exe /X{GUID}", "26.0")}}, {}, {});
    fail_with_ = 2;
    EXPECT_EQ(call("max", "2024", ""), Answer::failure("启动官方卸载程序失败，错误码：2"));
    EXPECT_EQ(started_, (std::vector<std::pair<std::string, std::string>>{{"MsiExec.exe", "/X{GUID}"}}));
}

TEST_F(SoftwareUninstall, ProcessLayerStartsTheProgramWithoutAShell) {
    ext::set_uninstaller_starter(std::nullopt);
    const auto marker = sandbox_.root() / "ran";
    const auto program = sandbox_.root() / "uninstall.sh";
    vantorel::test::ConfigSandbox::write(program, "#!/bin/sh\necho \"$1|$2\" > \"$3\"\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    write_registry({{"A", entry("Blender 4.2", program.string() + " --quiet  a;b " + marker.string(), "4.2")}}, {}, {});
    EXPECT_EQ(call("blender", "4.2", ""), Answer::success("null"));
    std::string text;
    vantorel::test::eventually([&] {  // the uninstaller runs on its own
        std::ifstream(marker) >> text;
        return !text.empty();
    });
    EXPECT_EQ(text, "--quiet|a;b");

    write_registry({{"A", entry("Blender 4.2", (sandbox_.root() / "missing").string(), "4.2")}}, {}, {});
    EXPECT_EQ(call("blender", "4.2", ""), Answer::failure("启动官方卸载程序失败，错误码：2"));
}

struct MatchCase {
    const char* label;
    UninstallProduct product;
    std::string version;
    std::string exe;
    UninstallRegistryEntry entry;
    std::optional<int> score;
};

TEST(MatchUninstallEntry, ProductVersionPathAndScore) {
    const auto max = UninstallProduct::Max;
    const auto blender = UninstallProduct::Blender;
    const std::vector<MatchCase> cases = {
        {"3ds Max name", max, "2024", "", {"Autodesk 3ds Max 2024", "", "", "", "u"}, 14},
        {"service pack", max, "2024", "", {"Autodesk 3ds Max 2024 Service Pack", "", "", "", "u"}, std::nullopt},
        {"short 3ds Max name", max, "2024", "", {"3ds Max 2024", "", "", "", "u"}, 14},
        {"M before the dot", max, "2024.1", "", {"Autodesk 3ds Max 2024", "2024.1", "", "", "u"}, 13},
        {"blender by name", blender, "4.2", "", {"blender", "4.2", "", "", "u"}, 13},
        {"blender without version", blender, "4.2", "", {"blender", "", "", "", "u"}, std::nullopt},
        {"4.21 is not 4.2", blender, "4.2", "", {"Blender 4.21", "4.21", "", "", "u"}, std::nullopt},
        {"LTS", blender, "4.2", "", {"Blender 4.2 LTS", "", "", "", "u"}, 14},
        {"empty version", blender, " ", "", {"blender", "", "", "", "u"}, std::nullopt},
        {"location holds the program", blender, "4.2", executable,
         {"Blender 4.2", "4.2.0", "/opt/blender-4.2", "", "u"}, 27},
        {"location and icon elsewhere", blender, "4.2", executable,
         {"Blender 4.2", "", "/opt/other-4.2", "/opt/other-4.2/b.exe", "u"}, std::nullopt},
        {"icon points at it", blender, "4.2", executable,
         {"Blender 4.2", "", "/opt/other", "\"/opt/blender-4.2/blender\",0", "u"}, 24},
        {"blank location, icon elsewhere", blender, "4.2", executable,
         {"Blender 4.2", "", " ", "/opt/x/b.exe", "u"}, std::nullopt},
        {"blank location, icon at it", blender, "4.2", executable,
         {"Blender 4.2", "", "", "/opt/blender-4.2/blender", "u"}, 24},
        {"blank location and icon", blender, "4.2", executable, {"Blender 4.2", "", "", "", "u"}, 14},
        {"empty executable accepts", blender, "4.2", "", {"Blender 4.2", "", "/elsewhere", "/x", "u"}, 14},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ext::match_uninstall_entry(c.entry, c.product, c.version, c.exe), c.score) << c.label;
}

TEST(DedupeUninstallCandidates, KeepsTheTopGroupInRegistryOrder) {
    const auto candidate = [](std::string command, int score) {
        return ext::UninstallCandidate{{"n", "", "", "", std::move(command)}, score};
    };
    EXPECT_EQ(ext::dedupe_uninstall_candidates({candidate("A", 20), candidate("B", 20), candidate("a", 20),
                                                candidate("C", 12)}),
              (std::vector<ext::UninstallCandidate>{candidate("A", 20), candidate("B", 20)}));
    EXPECT_EQ(ext::dedupe_uninstall_candidates({candidate("X", 27), candidate("A", 20)}),
              (std::vector<ext::UninstallCandidate>{candidate("X", 27)}));
}

TEST(SplitUninstallCommand, Forms) {
    using Split = std::expected<std::pair<std::string, std::string>, std::string>;
    const std::vector<std::pair<std::string, Split>> cases = {
        {"\"C:/p/unins.exe\" /S", std::pair{"C:/p/unins.exe", "/S"}},
        {"\"C:/p/unins.exe", std::unexpected("卸载命令无效。")},
        {"MsiExec.exe /X{GUID}", std::pair{"MsiExec.exe", "/X{GUID}"}},
        {"C:/p/UNINS.EXE/x", std::pair{"C:/p/UNINS.EXE", "/x"}},
        {"  /opt/x/uninstall --quiet  -y ", std::pair{"/opt/x/uninstall", "--quiet  -y"}},
        {"/opt/x/uninstall", std::pair{"/opt/x/uninstall", ""}},
        {"\"\"", std::unexpected("卸载命令无效。")},
        {"\"  \" /S", std::unexpected("卸载命令无效。")},
    };
    for (const auto& [command, expected] : cases) EXPECT_EQ(ext::split_uninstall_command(command), expected) << command;
}

}  // namespace
