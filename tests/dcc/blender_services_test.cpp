
#include <gtest/gtest.h>

#include "dcc/blender_bridge_status.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::dcc;

TEST(BlenderBridgeStatus, DeclaredVersion) {
    EXPECT_EQ(read_blender_bridge_version("x = 1\nVANTOREL_BRIDGE_VERSION = \"1.9.2\"\n"), "1.9.2");
    EXPECT_EQ(read_blender_bridge_version("VANTOREL_BRIDGE_VERSION='2.0' \r\n"), "2.0");
    EXPECT_EQ(read_blender_bridge_version("  VANTOREL_BRIDGE_VERSION = \"1\"\n"), std::nullopt);
    EXPECT_EQ(read_blender_bridge_version("# nothing here"), std::nullopt);
}

}  // namespace
