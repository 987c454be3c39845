/*
 * Checks the small predicates that pick and compare entries of a JSON manifest, and the function
 * that turns a check result into a path and digest pair. Entries of the wrong shape must give a
 * plain "no match" or an empty optional, never an exception.
 */
#include "update/manifest_entries.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantorel {
namespace {

using nlohmann::json;

TEST(ManifestRules, EntryTests) {
    const json version_entry = {{"path", "bridge/addon.version"}, {"sha256", "ab"}};
    const json file_entry = {{"path", "bridge/addon.py"}, {"sha256", "cd"}};
    // Only a string path ending in ".version", dot included, marks a version entry. The bare name
    // "version" does not, and neither does a numeric path, a missing path or an entry that is no
    // object.
    const std::vector<std::pair<json, bool>> not_version{
        {version_entry, false},
        {json{{"path", ".version"}}, false},
        {json{{"path", "version"}}, true},
        {json{{"path", "a.version"}}, false},
        {file_entry, true},
        {json{{"path", 5}}, true},
        {json{{"name", "x.version"}}, true},
        {json("x.version"), true},
    };
    for (const auto& [entry, expected] : not_version) EXPECT_EQ(update::is_not_version_entry(entry), expected) << entry.dump();

    EXPECT_EQ(update::manifest_entry_path(file_entry), "bridge/addon.py");
    EXPECT_EQ(update::manifest_entry_path(json{{"path", nullptr}}), std::nullopt);
    EXPECT_EQ(update::manifest_entry_path(json::array({"path"})), std::nullopt);
    EXPECT_TRUE(update::manifest_entry_has_path("bridge/addon.py", file_entry));
    EXPECT_FALSE(update::manifest_entry_has_path("bridge/Addon.py", file_entry));
    EXPECT_TRUE(update::manifest_entry_field_equals("sha256", "cd", file_entry));
    // An array that holds the right text is not equal to that text.
    EXPECT_FALSE(update::manifest_entry_field_equals("sha256", "cd", json{{"sha256", json::array({"cd"})}}));
    EXPECT_FALSE(update::manifest_entry_field_equals("size", "1", file_entry));
}

TEST(ManifestRules, ComponentHashEntryNeedsTheActualDigest) {
    CheckDetail detail;
    detail.file = "bridge/native/core.so";
    detail.expected_sha256 = "aa";
    // The expected digest alone gives no entry. Once the actual one is known, it is the one
    // reported: "bb", not "aa".
    EXPECT_EQ(update::component_hash_entry(detail), std::nullopt);
    detail.actual_sha256 = "bb";
    EXPECT_EQ(update::component_hash_entry(detail), std::pair(std::string("bridge/native/core.so"), std::string("bb")));
}

}  // namespace
}  // namespace vantorel
