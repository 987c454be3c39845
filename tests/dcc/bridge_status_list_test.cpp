#include "dcc/bridge_status_list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/config_sandbox.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::dcc;

TEST(SharedRules, CachedBridgeStatusList) {
    vantorel::test::ConfigSandbox sandbox;
    // One installation has the bridge add-on deployed.
    const auto addon = sandbox.root() / "config/blender/4.2/scripts/addons/vantorel_bridge";
    sandbox.write(addon / "__init__.py", "bl_info = {}\nVANTOREL_BRIDGE_VERSION = \"1.4.0\"\n");

    std::vector<bool> forced;
    std::vector<BlenderInstallation> installed{{"4.2", "/opt/blender-4.2/blender", ""},
                                               {"3.6", "/opt/blender-3.6/blender", ""},
                                               {"4.1", "", "/ext"}};
    BridgeStatusServices services = default_bridge_status_services();
    services.installations = [&](bool force) {
        forced.push_back(force);
        return installed;
    };

    const auto statuses = cached_bridge_status_list(services);
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0].blender_version, "4.2");
    EXPECT_EQ(statuses[1].blender_version, "3.6");
    EXPECT_EQ(statuses[2].blender_version, "4.1");
    EXPECT_TRUE(statuses[0].installed);
    EXPECT_EQ(statuses[0].bridge_version, "1.4.0");
    EXPECT_EQ(statuses[0].install_directory, addon.string());
    EXPECT_EQ(statuses[0].integrity_manifest_path, (addon / "vantorel-bridge-integrity.json").string());
    EXPECT_FALSE(statuses[1].installed);
    EXPECT_EQ(statuses[1].bridge_version, "");
    EXPECT_EQ(forced, (std::vector<bool>{false}));

    installed.clear();
    EXPECT_TRUE(cached_bridge_status_list(services).empty());
}

}  // namespace
