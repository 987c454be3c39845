/*
 * Runs export_name_entry over a table of names and JSON values and compares each answer with the
 * expected pair, or with nullopt where no entry may come out. The label of a case is printed when
 * its comparison fails, so one loop serves the whole table.
 */
#include "library/root/export_names.hpp"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace vantorel::library;

TEST(SharedRules, ExportNameEntry) {
    const std::string chinese_300 = [] {
        std::string s;
        for (int i = 0; i < 150; ++i) s += "木a";  // 300 characters, 600 bytes
        return s;
    }();
    // substr counts bytes: 400 bytes at 4 per pair are 200 characters. The cut falls between two
    // pairs, so no three-byte character is split and the text stays valid UTF-8.
    const std::string chinese_200 = chinese_300.substr(0, 400);  // 100 × "木a"

    struct Case {
        const char* label;
        std::string name;
        nlohmann::json value;
        std::optional<std::pair<std::string, std::string>> entry;
    };
    const Case cases[] = {
        {"trimmed", "  Chair \n", {{"commonName", " 椅子 "}}, {{"Chair", "椅子"}}},
        {"a long name is cut to 200 characters", " " + chinese_300, {{"commonName", "x"}}, {{chinese_200, "x"}}},
        {"a long common name is cut to 80 characters", "n", {{"commonName", std::string(90, 'c')}},
         {{"n", std::string(80, 'c')}}},
        {"an empty member name stays", "", {{"commonName", "c"}}, {{"", "c"}}},
        {"a blank common name", "n", {{"commonName", "   "}}, std::nullopt},
        {"a common name that is not text", "n", {{"commonName", 3}}, std::nullopt},
        {"no common name", "n", {{"name", "c"}}, std::nullopt},
        {"not an object", "n", nlohmann::json("c"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(export_name_entry(c.name, c.value), c.entry) << c.label;
}

}  // namespace
