#include <string>

#include <gtest/gtest.h>

#include "extensions/uninstall_entries.hpp"

namespace {

TEST(VersionForms, MajorMinorVersion) {
    const std::pair<const char*, const char*> cases[] = {
        {"4.2.1", "4.2"}, {"4", "4"}, {"4.2", "4.2"}, {"4.2 LTS", "4.2 LTS"}, {"..4..2..1", "4.2"},
        {"", ""},         {"...", ""}, {"4.", "4"},   {"2024.0.1.5", "2024.0"},
    };
    for (const auto& [version, expected] : cases)
        EXPECT_EQ(vantorel::extensions::major_minor_version(version), expected) << version;
}

}  // namespace
