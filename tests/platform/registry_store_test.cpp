#include "platform/registry_store.hpp"

#include <gtest/gtest.h>

#include "support/config_sandbox.hpp"

namespace {

using vantorel::platform::list_registry_subkeys;
using vantorel::platform::read_registry_string;
using vantorel::platform::registry_file;
using vantorel::platform::RegistryRoot;
using vantorel::test::ConfigSandbox;

constexpr const char* options_key = "Software\\Vantorel\\Vantorel Manager\\InstallerOptions";

std::string store_with(const std::string& value) {
    return R"({"Software\\Vantorel\\Vantorel Manager\\InstallerOptions":{"AutoStart":)" + value + "}}";
}

TEST(RegistryStore, MachineFileComesFromTheFirstConfigDirThatHoldsIt) {
    ConfigSandbox sandbox;
    const auto first = sandbox.root() / "first";
    const auto second = sandbox.root() / "second";
    sandbox.env().set("XDG_CONFIG_DIRS", "relative:" + first.string() + "::" + second.string());
    EXPECT_EQ(registry_file(RegistryRoot::LocalMachine), std::nullopt);
    EXPECT_EQ(read_registry_string(RegistryRoot::LocalMachine, options_key, "AutoStart"), std::nullopt);

    ConfigSandbox::write(second / "vantorel" / "registry.json", store_with(R"("second")"));
    EXPECT_EQ(read_registry_string(RegistryRoot::LocalMachine, options_key, "AutoStart"), "second");
    ConfigSandbox::write(first / "vantorel" / "registry.json", store_with(R"("first")"));
    EXPECT_EQ(read_registry_string(RegistryRoot::LocalMachine, options_key, "AutoStart"), "first");
    // The first file that exists is the store, even when it lacks the value: no falling back.
    ConfigSandbox::write(first / "vantorel" / "registry.json", "{}");
    EXPECT_EQ(read_registry_string(RegistryRoot::LocalMachine, options_key, "AutoStart"), std::nullopt);

    sandbox.env().unset("XDG_CONFIG_DIRS");
    EXPECT_EQ(registry_file(RegistryRoot::LocalMachine).value_or("/etc/xdg/vantorel/registry.json"),
              "/etc/xdg/vantorel/registry.json");
}

TEST(RegistryStore, OnlyStringValuesCount) {
    ConfigSandbox sandbox;
    const auto user_file = sandbox.config_dir() / "registry.json";
    EXPECT_EQ(registry_file(RegistryRoot::CurrentUser), user_file);
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {store_with(R"(" 1 ")"), " 1 "},
        {store_with(R"("")"), ""},
        {store_with("1"), std::nullopt},
        {store_with("true"), std::nullopt},
        {store_with("null"), std::nullopt},
        {store_with(R"(["1"])"), std::nullopt},
        {R"({"Software\\Vantorel\\Vantorel Manager\\InstallerOptions":"1"})", std::nullopt},
        {R"({"software\\vantorel\\vantorel manager\\installeroptions":{"AutoStart":"1"}})", std::nullopt},
        {"{", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        ConfigSandbox::write(user_file, text);
        EXPECT_EQ(read_registry_string(RegistryRoot::CurrentUser, options_key, "AutoStart"), expected) << text;
        EXPECT_EQ(read_registry_string(RegistryRoot::LocalMachine, options_key, "AutoStart"), std::nullopt) << text;
    }
    std::filesystem::remove(user_file);
    EXPECT_EQ(read_registry_string(RegistryRoot::CurrentUser, options_key, "AutoStart"), std::nullopt);
}

TEST(RegistryStore, SubkeysOneLevelBelowInFileOrder) {
    ConfigSandbox sandbox;
    const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    EXPECT_TRUE(list_registry_subkeys(RegistryRoot::LocalMachine, uninstall).empty());
    ConfigSandbox::write(sandbox.machine_registry(), R"({
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\zeta": {"DisplayName": "z"},
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall": {},
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\alpha\\deeper": {},
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\alpha": {},
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\UninstallX\\beta": {},
        "software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\lower": {},
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Mid": {}
    })");
    std::vector<std::string> names;
    for (const auto& subkey : list_registry_subkeys(RegistryRoot::LocalMachine, uninstall)) names.push_back(subkey.name);
    EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "Mid"}));
    EXPECT_TRUE(list_registry_subkeys(RegistryRoot::CurrentUser, uninstall).empty());
}

}  // namespace
