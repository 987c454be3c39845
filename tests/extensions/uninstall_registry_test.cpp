#include "extensions/uninstall_registry.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/config_sandbox.hpp"

namespace {

using vantorel::UninstallRegistryEntry;
using vantorel::extensions::list_uninstall_registry_entries;
using vantorel::test::ConfigSandbox;

const std::string uninstall_key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const std::string wow_uninstall_key = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

nlohmann::ordered_json uninstall_entry(const std::string& name, const std::string& uninstall) {
    return {{"DisplayName", name}, {"UninstallString", uninstall}};
}

TEST(UninstallRegistry, ListsTheThreeRootsInOrderAndSkipsBlankEntries) {
    ConfigSandbox sandbox;
    EXPECT_TRUE(list_uninstall_registry_entries().empty());

    nlohmann::ordered_json machine;
    machine[wow_uninstall_key + "W"] = uninstall_entry("Thirty-two", "w.exe");
    machine[uninstall_key + "B"] = {{"DisplayName", " Beta "},     {"UninstallString", " b.exe "}, {"DisplayVersion", " 2.0 "},
                          {"InstallLocation", " /opt/b "}, {"DisplayIcon", "\"/opt/b/b.exe\",0"}};
    machine[uninstall_key + "NoName"] = uninstall_entry("  ", "x.exe");
    machine[uninstall_key + "NoUninstall"] = {{"DisplayName", "x"}};
    machine[uninstall_key + "A"] = uninstall_entry("Alpha", "a.exe");
    machine[uninstall_key + "A\\Nested"] = uninstall_entry("Nested", "n.exe");
    ConfigSandbox::write(sandbox.machine_registry(), machine.dump());
    nlohmann::ordered_json user;
    user[uninstall_key + "U"] = uninstall_entry("User", "u.exe");
    user[uninstall_key + "Blank"] = uninstall_entry("User blank", "\t");
    ConfigSandbox::write(sandbox.config_dir() / "registry.json", user.dump());

    EXPECT_EQ(list_uninstall_registry_entries(),
              (std::vector<UninstallRegistryEntry>{
                  {" Beta ", " 2.0 ", " /opt/b ", "\"/opt/b/b.exe\",0", " b.exe "},
                  {"Alpha", "", "", "", "a.exe"},
                  {"Thirty-two", "", "", "", "w.exe"},
                  {"User", "", "", "", "u.exe"},
              }));
}

}  // namespace
