#include "extensions/installed_plugin_records.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel::extensions {
namespace {

TEST(InstalledPluginRecords, LegacyPluginIdTrimsAndDefaultsTheVersion) {
    struct Case {
        std::string plugin_id;
        std::optional<std::string> version_id;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"local-plugin-abc", std::nullopt, "legacy-plugin:local-plugin-abc:default"},
        {" \tp1\u3000", std::string(" v2 "), "legacy-plugin:p1:v2"},
        {"p1", std::string(""), "legacy-plugin:p1:"},
        {"", std::nullopt, "legacy-plugin::default"},
    };
    for (const auto& c : cases) {
        const auto version = c.version_id ? std::optional<std::string_view>(*c.version_id) : std::nullopt;
        EXPECT_EQ(legacy_plugin_id(c.plugin_id, version), c.expected) << c.plugin_id;
    }
}

}  // namespace
}  // namespace vantorel::extensions
