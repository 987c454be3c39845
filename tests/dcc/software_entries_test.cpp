/*
 * Pins the rules for offering a Blender installer, for matching an uninstall entry to an installed
 * program, and for reading the installer's choice of workspace. The first two work on plain text
 * and values, so tables of inputs and results cover them. The last one reads a stored registry
 * file, which the test rewrites in a sandbox before each call.
 */
#include "dcc/software_entries.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/config_sandbox.hpp"

namespace vantorel {
namespace {

using nlohmann::json;

// Builds a file name with the expected ending, so that a refused row fails for its version alone.
std::string link(std::string_view version) {
    return fmt::format("blender-{}{}", version, dcc::blender_installer_ending);
}

TEST(DccSoftwareRules, BlenderInstallerLinkOffersOnlyTheRequestedSeries) {
    const auto offer = dcc::blender_installer_link("4.2", link("4.2.3"));
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->version, "4.2.3");
    EXPECT_EQ(offer->requested_version, "4.2");
    EXPECT_EQ(offer->download_url, fmt::format("{}Blender4.2/{}", dcc::blender_release_folder_url, link("4.2.3")));

    // The request must be exactly major and minor, so "4" and "4.2.1" are refused, and the file
    // needs a numeric patch in that same series. 4.20.1 begins with the characters 4.2 but belongs
    // to series 4.20. The name's case counts as well.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"4.2", link("4.20.1")},
        {"4.2", link("4.2")},
        {"4.2", link("4.3.0")},
        {"4.2", link("3.2.1")},
        {"4.2", link("4.2.x")},
        {"4", link("4.2.3")},
        {"4.2.1", link("4.2.1")},
        {"4.2", "blender-4.2.3-macos-arm64.dmg"},
        {"4.2", "Blender-4.2.3" + std::string(dcc::blender_installer_ending)},
        {"4.2", "blender-" + std::string(dcc::blender_installer_ending)},
    };
    for (const auto& [requested, name] : refused) {
        EXPECT_EQ(dcc::blender_installer_link(requested, name), std::nullopt) << requested << " " << name;
    }
}

// The uninstall command is the same for all entries, since the score doesn't vary with it here.
UninstallRegistryEntry entry(std::string name, std::string version = "", std::string location = "",
                             std::string icon = "") {
    return UninstallRegistryEntry{std::move(name), std::move(version), std::move(location), std::move(icon),
                                  "uninstall.exe"};
}

TEST(DccSoftwareRules, ScoreUninstallEntryMatchesNameVersionAndExecutable) {
    const std::string max_dir = R"(C:\Program Files\Autodesk\3ds Max 2025\)";
    const std::string max_exe = R"(C:\Program Files\Autodesk\3ds Max 2025\3dsmax.exe)";
    const std::string blender_exe = R"(C:\Program Files\Blender Foundation\Blender 4.2\blender.exe)";
    struct Case {
        std::string label;
        std::string workspace;
        std::string version;
        std::string executable;
        UninstallRegistryEntry entry;
        std::optional<std::uint32_t> score;
    };
    // A fitting name gives 10, a matching executable 8, the version in the name 4, the version in
    // the version field 3, and a filled location or icon 2. The full row adds up to 10 + 8 + 4 + 3
    // + 2 = 27. At least one field must hold the whole version, as a separate number: 12025
    // doesn't hold 2025. A given executable that disagrees with the location or icon rules the
    // entry out, but with both empty it is ignored.
    const std::vector<Case> cases{
        {"max name and version", "max", "2025", "", entry("Autodesk 3ds Max 2025"), 14},
        {"short max name", "max", "2025", "", entry("3ds Max 2025", "27.0"), 14},
        {"12025 is no 2025", "max", "2025", "", entry("Autodesk 3ds Max 2025", "12025"), 14},
        {"only 12025.1 holds it", "max", "2025.1", "", entry("3ds Max 2025", "12025.1"), std::nullopt},
        {"name passes on major, nothing holds 2025.1", "max", "2025.1", "", entry("Autodesk 3ds Max 2025", "2025"),
         std::nullopt},
        {"name passes on major, version holds 2025.1", "max", " 2025.1 ", "",
         entry("Autodesk 3ds Max 2025", "2025.1.2"), 13},
        {"wrong max version", "max", "2025", "", entry("Autodesk 3ds Max 2024", "2025"), std::nullopt},
        {"blender 4.2", "blender", "4.2", "", entry("Blender 4.2"), 14},
        {"blender 4.20", "blender", "4.2", "", entry("Blender 4.20"), std::nullopt},
        {"bare blender name", "blender", "4.2", "", entry("Blender", "4.2.3"), 13},
        {"blender prefix word", "blender", "4.2", "", entry("Blenderx 4.2"), std::nullopt},
        {"empty location, icon set, other exe", "blender", "4.2", R"(D:\other\blender.exe)",
         entry("Blender 4.2", "", "", blender_exe + ",0"), std::nullopt},
        {"empty location, icon matches exe", "blender", "4.2", blender_exe,
         entry("Blender 4.2", "", "", "\"" + blender_exe + "\",0"), 10 + 8 + 4 + 2},
        {"empty location and icon, any exe", "blender", "4.2", R"(D:\other\blender.exe)", entry("Blender 4.2"), 14},
        {"location set, other exe", "max", "2025", R"(D:\3dsmax.exe)", entry("Autodesk 3ds Max 2025", "", max_dir),
         std::nullopt},
        {"location set, no exe", "max", "2025", "  ", entry("Autodesk 3ds Max 2025", "", max_dir), 10 + 4 + 2},
        {"everything", "max", "2025", max_exe, entry("Autodesk 3ds Max 2025", "2025", max_dir), 27},
        {"empty version", "max", "  ", "", entry("Autodesk 3ds Max 2025", "2025"), std::nullopt},
        {"other workspace", "maya", "2025", "", entry("Autodesk 3ds Max 2025", "2025"), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto result = dcc::score_uninstall_entry(c.workspace, c.version, c.executable, c.entry);
        // Only the score is compared here, so a refused entry and a scored one fit the same check.
        EXPECT_EQ(result ? std::optional(result->first) : std::nullopt, c.score) << c.label;
        if (result) {
            EXPECT_EQ(result->second, c.entry) << c.label;
        }
    }
}

TEST(DccSoftwareRules, SmallTextTests) {
    EXPECT_TRUE(dcc::is_3ds_max_uninstall_entry(entry("Autodesk 3ds Max 2025 - English")));
    EXPECT_TRUE(dcc::is_3ds_max_uninstall_entry(entry("3DS_MAX")));
    EXPECT_FALSE(dcc::is_3ds_max_uninstall_entry(entry("Autodesk 3dsMax")));
    // Signs, spaces and the empty text are refused, and so is the full-width digit in the last
    // row: only ASCII digits count.
    const std::vector<std::pair<std::string, bool>> digits{
        {"0", true}, {"0123", true}, {"", false}, {"1a", false}, {"+1", false}, {" 1", false}, {"１", false}};
    for (const auto& [text, expected] : digits) EXPECT_EQ(dcc::is_decimal_digits(text), expected) << text;
}

TEST(DccSoftwareRules, InstallerSelectedWorkspaceKeepsOnlyATrimmedOne) {
    test::ConfigSandbox sandbox;
    // The place in the sandbox from which the function under test reads its registry values.
    const auto store = sandbox.root() / "xdg" / "vantorel" / "registry.json";
    // The values are raw JSON, so the quotes matter: the text "1" selects the workspace, also with
    // spaces around it, while the number 1 does not. "01" shows that the text is compared and not
    // read as a number.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {R"(" 1 ")", "blender"},
        {R"("1")", "blender"},
        {R"("true")", std::nullopt},
        {R"("01")", std::nullopt},
        {R"(1)", std::nullopt},
        {R"("")", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        // Dumping the key as JSON adds the quotes and escapes any backslash, which keeps the
        // written file valid.
        const std::string key = json(std::string(dcc::installer_options_key)).dump();
        test::ConfigSandbox::write(store, fmt::format(R"({{{}: {{"InstallBlender": {}}}}})", key, value));
        EXPECT_EQ(dcc::installer_selected_workspace(dcc::installer_options_key, "blender", "InstallBlender"), expected) << value;
    }
    // The file of the last row is still in place and holds only InstallBlender, so this covers a
    // value that is absent.
    EXPECT_EQ(dcc::installer_selected_workspace(dcc::installer_options_key, "blender", "InstallMax"), std::nullopt);
}

}  // namespace
}  // namespace vantorel
