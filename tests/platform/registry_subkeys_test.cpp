#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry_store.hpp"
#include "support/config_sandbox.hpp"

namespace {

using vantorel::platform::list_registry_subkeys;
using vantorel::platform::registry_32bit_view_key;
using vantorel::platform::RegistryRoot;
using vantorel::test::ConfigSandbox;

std::vector<std::string> names(RegistryRoot root, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& subkey : list_registry_subkeys(root, key)) out.push_back(subkey.name);
    return out;
}

TEST(RegistrySubkeys, OneLevelBelowInFileOrderWithTheirStringValues) {
    ConfigSandbox sandbox;
    EXPECT_TRUE(list_registry_subkeys(RegistryRoot::LocalMachine, "A").empty());  // no file
    // Keys out of byte order, a deeper key, a prefix that is no parent, another letter case.
    ConfigSandbox::write(sandbox.machine_registry(), R"({
        "A\\zeta": {"Name": "z", "Count": 3, "Empty": ""},
        "A\\alpha\\deeper": {"Name": "d"},
        "A\\alpha": {},
        "AB\\other": {"Name": "o"},
        "a\\lower": {"Name": "l"},
        "A\\": {"Name": "blank"},
        "A\\mid": "not a key",
        "A\\beta": {"Name": "b"}
    })");
    EXPECT_EQ(names(RegistryRoot::LocalMachine, "A"), (std::vector<std::string>{"zeta", "alpha", "beta"}));
    const auto subkeys = list_registry_subkeys(RegistryRoot::LocalMachine, "A");
    ASSERT_EQ(subkeys.size(), 3u);
    EXPECT_EQ(subkeys[0].values, (decltype(subkeys[0].values){{"Empty", ""}, {"Name", "z"}}));
    EXPECT_EQ(names(RegistryRoot::LocalMachine, "A\\alpha"), (std::vector<std::string>{"deeper"}));
    EXPECT_TRUE(names(RegistryRoot::CurrentUser, "A").empty());

    ConfigSandbox::write(sandbox.machine_registry(), "not json");
    EXPECT_TRUE(names(RegistryRoot::LocalMachine, "A").empty());
}

TEST(RegistrySubkeys, ThirtyTwoBitViewKeepsItsKeysUnderWow6432Node) {
    EXPECT_EQ(registry_32bit_view_key("SOFTWARE\\Microsoft\\Windows"), "SOFTWARE\\WOW6432Node\\Microsoft\\Windows");
    EXPECT_EQ(registry_32bit_view_key("SOFTWARE"), "SOFTWARE\\WOW6432Node");
}

}  // namespace
