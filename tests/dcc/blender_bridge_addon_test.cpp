// The Blender bridge add-on: the version marker, deployment into a private per-user Blender
// folder, the status of each version, the listing's automatic update and the install, uninstall
// and listing commands through the dispatcher.
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_utils.hpp"
#include "dcc/blender_bridge_status.hpp"
#include "dcc/bridge_status_list.hpp"
#include "dcc/register_commands.hpp"
#include "platform/errno_text.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"
#include "update/bridge_integrity.hpp"
#include "update/runtime_integrity.hpp"
#include "update/test_signer.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using platform::Answer;
using test::ScratchDir;

const std::string choose_version = "请选择 Blender 版本。";

TEST(BlenderBridgeVersionMarker, ReadsTheFirstMarkerWithAnEqualsSign) {
    struct Case {
        const char* script;
        const char* version;
    };
    const Case cases[] = {
        {"bl_info = {}\nVANTOREL_BRIDGE_VERSION = \"1.4.2\"\n", "1.4.2"},
        {"VANTOREL_BRIDGE_VERSION = '1.4.2'", "1.4.2"},
        {"  VANTOREL_BRIDGE_VERSION=1.4.2  \r\n", "1.4.2"},
        {"VANTOREL_BRIDGE_VERSION   =   \"'1.4.2'\"", "1.4.2"},
        {"VANTOREL_BRIDGE_VERSION = \"\"1.4.2\"\"", "1.4.2"},
        {"import bpy\n", "0.1.0"},
        {"", "0.1.0"},
        {"VANTOREL_BRIDGE_VERSION = \"\"\nVANTOREL_BRIDGE_VERSION = \"2.0.0\"\n", "0.1.0"},
        // A candidate without "=" is skipped; a later one decides.
        {"VANTOREL_BRIDGE_VERSION\nVANTOREL_BRIDGE_VERSION = \"2.0.0\"\n", "2.0.0"},
        // 22 bytes: no candidate.
        {"VANTOREL_BRIDGE_VERSIO=9\nVANTOREL_BRIDGE_VERSION = 3\n", "3"},
        {"vantorel_bridge_version = \"2.0.0\"\n", "0.1.0"},
        {"# VANTOREL_BRIDGE_VERSION = \"2.0.0\"\n", "0.1.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(dcc::read_blender_bridge_version(c.script), c.version) << c.script;
}

TEST(BlenderBridgeVersionRule, OnlyDigitsAndDotsNameAVersionFolder) {
    for (const char* usable : {"3.4", "4.2", "10.11", "4", "1.2.3.4.5.6.7.89"})
        EXPECT_TRUE(dcc::is_usable_blender_version(usable)) << usable;
    for (const char* unusable : {"", "..", "../3.4", "3..4", ".3.4", "3.4.", "/tmp", "3.4/..", "3 .4", "1.2.3.4.5.6.7.8.9",
                                 "4.x", "٣.٤"})
        EXPECT_FALSE(dcc::is_usable_blender_version(unusable)) << unusable;
}

// Every file below a folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = ScratchDir::read(entry.path());
    }
    return files;
}

class BlenderBridgeAddon : public ::testing::Test {
protected:
    BlenderBridgeAddon() {
        sandbox_.env().unset("BLENDER_USER_SCRIPTS");
        sandbox_.env().unset("BLENDER_USER_CONFIG");
        trust_.emplace(signer_.trust(test::catalogue_text({}), sandbox_.root() / "bin"));
    }
    ~BlenderBridgeAddon() override { dcc::set_bridge_status_services_for_test(std::nullopt); }

    fs::path version_dir(const std::string& version) const { return sandbox_.root() / "config" / "blender" / version; }
    fs::path addon(const std::string& version = "3.4") const {
        return version_dir(version) / "scripts" / "addons" / "vantorel_bridge";
    }
    fs::path autoload(const std::string& version = "3.4") const {
        return version_dir(version) / "scripts" / "startup" / "vantorel_bridge_autoload.py";
    }

    // The scripts as they stand in the source tree, which the program must carry byte for byte.
    static std::string source_script(const std::string& name) {
        return ScratchDir::read(fs::path(VANTOREL_TEST_FIXTURES).parent_path().parent_path() / "src" / "dcc" /
                                "blender_addon" / name);
    }

    // The files and manifest that program version 0.1.198 deployed: an official, outdated copy.
    void write_known_copy(const std::string& version) const {
        nlohmann::json files = nlohmann::json::array();
        const std::pair<fs::path, std::string> places[] = {
            {addon(version) / "__init__.py", "addons/vantorel_bridge/__init__.py"},
            {autoload(version), "scripts/startup/vantorel_bridge_autoload.py"}};
        for (const auto& [target, path] : places) {
            const std::string bytes = "vantorel known bridge file\nblender\n" + path + "\n0.1.189\n";
            ScratchDir::write_at(target, bytes);
            files.push_back(update::bridge_manifest_file_entry(path, bytes));
        }
        ScratchDir::write_at(addon(version) / "vantorel-bridge-integrity.json",
                             nlohmann::json{{"bridge", "blender"}, {"desktopVersion", "0.1.198"}, {"files", files}}.dump());
    }

    void use_installations(std::vector<std::string> versions) {
        dcc::BridgeStatusServices services = dcc::default_bridge_status_services();
        services.installations = [versions](bool) {
            std::vector<BlenderInstallation> installations;
            for (const auto& version : versions) installations.push_back({version, "/usr/bin/blender", ""});
            return installations;
        };
        dcc::set_bridge_status_services_for_test(services);
    }

    Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object()) const { return runner_.call(command, std::move(args)); }
    nlohmann::json value(const std::string& command, nlohmann::json args = nlohmann::json::object()) const {
        const auto answer = call(command, std::move(args));
        EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
        return answer.ok ? nlohmann::json::parse(answer.text) : nlohmann::json();
    }

    test::ConfigSandbox sandbox_;
    test::TestSigner signer_;
    std::optional<update::ScopedRuntimeIntegrityTrust> trust_;
    test::CommandRunner runner_{dcc::register_commands};
};

TEST_F(BlenderBridgeAddon, FreshDeploymentWritesBothScriptsAndTheManifest) {
    const std::string init = source_script("vantorel_bridge/__init__.py");
    const std::string startup = source_script("vantorel_bridge_autoload.py");
    EXPECT_EQ(dcc::blender_bridge_addon_bytes(), init);
    EXPECT_EQ(dcc::blender_bridge_autoload_bytes(), startup);
    EXPECT_FALSE(dcc::blender_bridge_deployment_is_current("3.4"));

    const nlohmann::json status = value("install_vantorel_bridge", {{"blenderVersion", " 3.4 "}});
    EXPECT_EQ(ScratchDir::read(addon() / "__init__.py"), init);
    EXPECT_EQ(ScratchDir::read(autoload()), startup);
    EXPECT_EQ(ScratchDir::read(addon() / "vantorel-bridge-integrity.json"),
              update::build_blender_bridge_integrity_manifest({{"addons/vantorel_bridge/__init__.py", init},
                                                               {"scripts/startup/vantorel_bridge_autoload.py", startup}}));
    EXPECT_TRUE(dcc::blender_bridge_deployment_is_current("3.4"));

    const std::string bundled = dcc::read_blender_bridge_version(init);
    EXPECT_NE(bundled, "0.1.0");
    const nlohmann::json expected{{"blenderVersion", "3.4"},
                        {"installed", true},
                        {"installDirectory", addon().string()},
                        {"bridgeVersion", bundled},
                        {"bundledVersion", bundled},
                        {"updated", false},
                        {"updateError", ""},
                        {"integrityOk", true},
                        {"integrityManifestPath", (addon() / "vantorel-bridge-integrity.json").string()}};
    EXPECT_EQ(status, expected);
    // A second deployment changes nothing.
    EXPECT_EQ(dcc::deploy_blender_bridge_addon("3.4"), false);
}

TEST_F(BlenderBridgeAddon, AnIntactOlderCopyIsLeftByInstallAndUpdatedByTheListing) {
    write_known_copy("3.4");
    const auto before = snapshot(version_dir("3.4"));
    const nlohmann::json installed = value("install_vantorel_bridge", {{"blenderVersion", "3.4"}});
    EXPECT_TRUE(installed["installed"]);
    EXPECT_TRUE(installed["integrityOk"]);
    EXPECT_FALSE(installed["updated"]);
    EXPECT_EQ(installed["bridgeVersion"], "0.1.0");  // the old script carries no marker
    EXPECT_EQ(snapshot(version_dir("3.4")), before);

    use_installations({"3.4"});
    const nlohmann::json listed = value("list_bridge_status");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0]["updated"]);
    EXPECT_EQ(listed[0]["updateError"], "");
    EXPECT_EQ(listed[0]["bridgeVersion"], listed[0]["bundledVersion"]);
    EXPECT_TRUE(listed[0]["integrityOk"]);
    EXPECT_TRUE(dcc::blender_bridge_deployment_is_current("3.4"));

    // Current now: the next listing rewrites nothing.
    const nlohmann::json again = value("list_bridge_status");
    EXPECT_FALSE(again[0]["updated"]);
}

TEST_F(BlenderBridgeAddon, AHandEditedAddonIsReportedByTheListingAndRewrittenByInstall) {
    ASSERT_TRUE(dcc::deploy_blender_bridge_addon("3.4").value_or(false));
    const std::string edited = "VANTOREL_BRIDGE_VERSION = \"9.9.9\"\nprint('mine')\n";
    ScratchDir::write_at(addon() / "__init__.py", edited);
    const auto before = snapshot(version_dir("3.4"));

    use_installations({"3.4"});
    const nlohmann::json listed = value("list_bridge_status");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0]["installed"]);
    EXPECT_FALSE(listed[0]["integrityOk"]);
    EXPECT_FALSE(listed[0]["updated"]);
    EXPECT_EQ(listed[0]["bridgeVersion"], "9.9.9");
    EXPECT_EQ(snapshot(version_dir("3.4")), before);

    const nlohmann::json installed = value("install_vantorel_bridge", {{"blenderVersion", "3.4"}});
    EXPECT_TRUE(installed["integrityOk"]);
    EXPECT_EQ(ScratchDir::read(addon() / "__init__.py"), dcc::blender_bridge_addon_bytes());
    std::vector<std::string> backups;
    for (const auto& entry : fs::recursive_directory_iterator(addon() / ".vantorel-component-backups")) {
        if (entry.is_regular_file()) backups.push_back(entry.path().filename().string() + "=" + ScratchDir::read(entry.path()));
    }
    EXPECT_EQ(backups, std::vector<std::string>{"__init__.py.backup=" + edited});
}

TEST_F(BlenderBridgeAddon, BridgeVersionIsEmptyWhenTheScriptCannotBeRead) {
    ScratchDir::write_at(addon() / "__init__.py", "bl_info = {}\n");
    auto status = dcc::blender_bridge_status("3.4");
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.bridge_version, "0.1.0");
    EXPECT_FALSE(status.integrity_ok);

    ScratchDir::write_at(addon() / "__init__.py", "VANTOREL_BRIDGE_VERSION = \"1.0\xff\"\n");
    status = dcc::blender_bridge_status("3.4");
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.bridge_version, "");

    fs::remove(addon() / "__init__.py");
    status = dcc::blender_bridge_status("3.4");
    EXPECT_FALSE(status.installed);
    EXPECT_EQ(status.bridge_version, "");
    EXPECT_FALSE(status.integrity_ok);
    EXPECT_EQ(status.install_directory, addon().string());
}

TEST_F(BlenderBridgeAddon, UninstallRemovesTheAddonFolderAndThenTheStartupScript) {
    ASSERT_TRUE(dcc::deploy_blender_bridge_addon("3.4").value_or(false));
    ScratchDir::write_at(addon() / "extra" / "notes.txt", "mine");
    ScratchDir::write_at(version_dir("3.4") / "scripts" / "addons" / "other" / "__init__.py", "other");

    const nlohmann::json status = value("uninstall_vantorel_bridge", {{"blenderVersion", "3.4"}});
    EXPECT_FALSE(status["installed"]);
    EXPECT_FALSE(status["integrityOk"]);
    EXPECT_EQ(status["bridgeVersion"], "");
    EXPECT_FALSE(fs::exists(addon()));
    EXPECT_FALSE(fs::exists(autoload()));
    EXPECT_TRUE(fs::is_directory(version_dir("3.4") / "scripts" / "startup"));
    EXPECT_TRUE(fs::exists(version_dir("3.4") / "scripts" / "addons" / "other" / "__init__.py"));

    // Only the start-up script left: nothing to uninstall, nothing removed.
    ScratchDir::write_at(autoload(), "left over");
    EXPECT_EQ(call("uninstall_vantorel_bridge", {{"blenderVersion", "3.4"}}),
              Answer::failure("Blender 3.4 未找到可卸载的 Vantorel Bridge文件。"));
    EXPECT_EQ(ScratchDir::read(autoload()), "left over");
}

TEST_F(BlenderBridgeAddon, VersionsThatNameNoVersionFolderAreRefusedBeforeTouchingFiles) {
    const fs::path outside = sandbox_.root() / "outside";
    ScratchDir::write_at(outside / "scripts" / "addons" / "vantorel_bridge" / "__init__.py", "victim");
    const std::string escaping = "../../outside";
    for (const std::string command : {"install_vantorel_bridge", "uninstall_vantorel_bridge"}) {
        for (const char* version : {"  ", "", "\t\n"})
            EXPECT_EQ(call(command, {{"blenderVersion", version}}), Answer::failure(choose_version)) << command;
        EXPECT_EQ(call(command, {{"blenderVersion", escaping}}), Answer::failure(choose_version)) << command;
        EXPECT_EQ(call(command, {{"blenderVersion", outside.string()}}), Answer::failure(choose_version)) << command;
        EXPECT_FALSE(call(command, {{"blenderVersion", 34}}).ok) << command;
    }
    EXPECT_EQ(ScratchDir::read(outside / "scripts" / "addons" / "vantorel_bridge" / "__init__.py"), "victim");
    EXPECT_FALSE(fs::exists(sandbox_.root() / "config" / "blender"));

    // The listing reports such an installation as not installed, with empty paths.
    use_installations({escaping});
    const nlohmann::json listed = value("list_bridge_status");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["blenderVersion"], escaping);
    EXPECT_FALSE(listed[0]["installed"]);
    EXPECT_EQ(listed[0]["installDirectory"], "");
    EXPECT_EQ(listed[0]["integrityManifestPath"], "");
    EXPECT_EQ(ScratchDir::read(outside / "scripts" / "addons" / "vantorel_bridge" / "__init__.py"), "victim");
}

TEST_F(BlenderBridgeAddon, AFolderThatCannotBeMadeAnswersTheSystemErrorAlone) {
    ScratchDir::write_at(version_dir("3.4") / "scripts", "a file where the folder goes");
    const auto answer = call("install_vantorel_bridge", {{"blenderVersion", "3.4"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text == platform::errno_text(ENOTDIR) || answer.text == platform::errno_text(EEXIST)) << answer.text;

    use_installations({"3.4"});
    EXPECT_EQ(value("list_bridge_status")[0]["installed"], false);
}

TEST_F(BlenderBridgeAddon, ListingFollowsTheInstallationsAndSurvivesAFailedTask) {
    use_installations({});
    EXPECT_EQ(call("list_bridge_status"), Answer::success("[]"));

    ASSERT_TRUE(dcc::deploy_blender_bridge_addon("4.2").value_or(false));
    use_installations({"4.2", "3.4"});
    const nlohmann::json listed = value("list_bridge_status");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["blenderVersion"], "4.2");
    EXPECT_TRUE(listed[0]["installed"]);
    EXPECT_TRUE(listed[0]["integrityOk"]);
    EXPECT_EQ(listed[1]["blenderVersion"], "3.4");
    EXPECT_FALSE(listed[1]["installed"]);
    EXPECT_EQ(listed[1]["installDirectory"], addon("3.4").string());
    const std::string text = call("list_bridge_status").text;
    std::vector<std::size_t> positions;
    for (const char* key : {"blenderVersion", "installed", "installDirectory", "bridgeVersion", "bundledVersion", "updated",
                            "updateError", "integrityOk", "integrityManifestPath"})
        positions.push_back(text.find(std::string("\"") + key + "\""));
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << text;

    dcc::BridgeStatusServices failing = dcc::default_bridge_status_services();
    failing.installations = [](bool) -> std::vector<BlenderInstallation> { throw std::runtime_error("detection failed"); };
    dcc::set_bridge_status_services_for_test(failing);
    EXPECT_EQ(call("list_bridge_status"), Answer::success("[]"));
}

// Debian's Blender 3.4 with the per-user folders of the sandbox: after the install it finds the
// add-on and the start-up script has enabled it for the session.
class RealBlenderBridge : public BlenderBridgeAddon {};

std::string run_shell(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, read);
        (void)::pclose(pipe);  // the output says what the run did
    }
    return output;
}

TEST_F(RealBlenderBridge, TheInstalledAddonLoadsInBlender) {
    ASSERT_NE(run_shell("command -v blender"), "") << "Debian's blender is not installed (scripts/install-deps adds it)";
    const nlohmann::json status = value("install_vantorel_bridge", {{"blenderVersion", "3.4"}});
    ASSERT_TRUE(status["installed"]);
    const std::string script =
        "import addon_utils, sys; "
        "print('VANTOREL listed', 'vantorel_bridge' in [m.__name__ for m in addon_utils.modules()]); "
        "print('VANTOREL loaded', addon_utils.check('vantorel_bridge')[1]); "
        "print('VANTOREL autoload', 'vantorel_bridge_autoload' in sys.modules)";
    const std::string output = run_shell("timeout 240 blender --background --python-expr \"" + script + "\" 2>&1");
    EXPECT_NE(output.find("VANTOREL listed True"), std::string::npos) << output;
    EXPECT_NE(output.find("VANTOREL loaded True"), std::string::npos) << output;
    EXPECT_NE(output.find("VANTOREL autoload True"), std::string::npos) << output;
    EXPECT_EQ(output.find("[Vantorel Bridge]"), std::string::npos) << output;
}

}  // namespace
}  // namespace vantorel
