#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dcc/blender_bridge_status.hpp"
#include "dcc/blender_installations.hpp"
#include "dcc/installation_caches.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::dcc;
using vantorel::test::ScratchDir;

// Puts a list into the process-wide cache as if it had been detected `age` ago.
void prime_cache(std::vector<BlenderInstallation> installations, std::chrono::seconds age) {
    auto cache = blender_installation_cache().lock();
    ASSERT_TRUE(cache.has_value());
    (*cache)->installations = std::move(installations);
    (*cache)->detected_at = std::chrono::steady_clock::now() - age;
}

std::vector<std::string> versions(const std::vector<BlenderInstallation>& installations) {
    std::vector<std::string> out;
    for (const auto& installation : installations) out.push_back(installation.version);
    return out;
}

TEST(CachedBlenderInstallations, KeepsAListForAMinuteWhileItsExecutablesExist) {
    ScratchDir dir;
    const auto executable = dir.write("blender-4.2/blender", "x");
    const std::vector<BlenderInstallation> cached{{"4.2", " " + executable.string() + " ", ""},
                                                  {"4.1", "", "/config-only"}};
    const std::vector<std::string> cached_versions{"4.2", "4.1"};
    // Detection finds nothing on this machine, so a new detection shows as an empty list.
    prime_cache(cached, std::chrono::seconds(59));
    EXPECT_EQ(versions(cached_blender_installations(false)), cached_versions);
    EXPECT_TRUE(cached_blender_installations(true).empty());

    prime_cache(cached, std::chrono::seconds(60));
    EXPECT_TRUE(cached_blender_installations(false).empty());

    prime_cache(cached, std::chrono::seconds(1));
    std::filesystem::remove(executable);
    EXPECT_TRUE(cached_blender_installations(false).empty());
    // The detection was stored: an empty list stays valid for a minute.
    EXPECT_TRUE(cached_blender_installations(false).empty());
}

TEST(BlenderBridgeStatus, DeclaredVersion) {
    EXPECT_EQ(read_blender_bridge_version("x = 1\nVANTOREL_BRIDGE_VERSION = \"1.9.2\"\n"), "1.9.2");
    EXPECT_EQ(read_blender_bridge_version("VANTOREL_BRIDGE_VERSION='2.0' \r\n"), "2.0");
    EXPECT_EQ(read_blender_bridge_version("  VANTOREL_BRIDGE_VERSION = \"1\"\n"), std::nullopt);
    EXPECT_EQ(read_blender_bridge_version("# nothing here"), std::nullopt);
}

}  // namespace
