/*
 * Exercises the deployment of the bridge into 3ds Max startup folders, the checks that sort its
 * files into verified, needsUpdate, untrusted or missing, and the updating of outdated official
 * copies. The fixture ties the parts together: release() signs a manifest, trust() installs a
 * catalogue of such manifests, and the functions under test then judge what lies on disk in the
 * scratch tree. A typical test deploys or writes a copy, alters one thing and asks for the status
 * again. Hooks and the Blender file source live outside the fixture, so tests that set them also
 * have to end them. The last two suites need no fixture and cover the embedded bytes and the
 * removal of single files.
 */
#include "dcc/max_bridge_deployment.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_utils.hpp"
#include "base/max_tools_macro.hpp"
#include "dcc/max_bridge_embedded.hpp"
#include "dcc/max_bridge_copies.hpp"
#include "support/scratch_dir.hpp"
#include "update/bridge_integrity.hpp"
#include "update/runtime_integrity.hpp"
#include "update/test_signer.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using test::TestSigner;

// The order is part of the expectation, because the records are compared with this list as whole
// vectors. The incomplete-copy test, for example, expects "missing" in fourth place because
// VantorelMaterialCoreNative.dll is fourth here.
const std::vector<std::string> five_checked{
    "scripts/startup/VantorelMaxBridge.mse",
    "scripts/startup/VantorelMaterialConversionRules.mse",
    "scripts/startup/VantorelMaterialCore.dll",
    "scripts/startup/VantorelMaterialCoreNative.dll",
    "usermacros/VantorelMaxTools.mcr",
};

// A scratch tree with a Program-Files-like and a per-user startup folder of 3ds Max 2024, and a
// test key whose catalogue the test chooses.
class MaxBridgeFolders : public ::testing::Test {
protected:
    // The default is a catalogue with no releases, so a file can then be recognised only by other
    // evidence, such as this build's own files, an origin pair or a bridge manifest.
    void trust(std::string catalogue = test::catalogue_text({})) {
        // Ends the old scope before the new one is built. With emplace alone, signer_.trust would
        // run while the previous scope still existed, and the two would overlap.
        scoped_.reset();
        scoped_.emplace(signer_.trust(std::move(catalogue), dir_ / "bin"));
    }
    void SetUp() override { trust(); }

    // A signed release manifest of `version` with the given members.
    std::pair<std::string, std::string> release(std::string_view version, nlohmann::json members) const {
        nlohmann::json manifest{{"schema", "vantorel-runtime-integrity-v2"},
                      {"version", version},
                      {"keyId", test::test_key_label},
                      {"signatureAlgorithm", "ed25519"}};
        // Members are merged last, so a key given by the caller replaces the default of the same
        // name.
        manifest.update(members);
        // The manifest is serialised once, and the same text is both signed and returned. Dumping
        // it again with another indent would give bytes that the signature does not cover.
        const auto text = manifest.dump(2);
        return {text, signer_.sign_manifest(text, version)};
    }

    // Projects one string member out of each record, keeping record order. Despite the name it
    // also serves for the file and reason members, chosen by the pointer passed in.
    std::vector<std::string> states(const std::vector<CheckDetail>& records, auto member) const {
        std::vector<std::string> out;
        for (const auto& record : records) out.push_back(record.*member);
        return out;
    }

    TestSigner signer_;
    ScratchDir dir_;
    // Declared after signer_ and dir_, so it is destroyed before them and the trust ends while the
    // key and the folder it was built from still exist.
    std::optional<update::ScopedRuntimeIntegrityTrust> scoped_;
    // Both paths are initialised from dir_ and must stay below it in the class.
    const fs::path program_ = dir_ / "Program Files/Autodesk/3ds Max 2024/scripts/startup";
    const fs::path user_ = dir_ / "Local/Autodesk/3dsMax/2024 - 64bit/ENU/scripts/startup";
};

TEST_F(MaxBridgeFolders, DeployingIntoAMissingUserFolderCreatesItAndIsThenCurrent) {
    // This release's signed origin pair beside the executable goes along, unlisted.
    const auto own = test::manifest_text("0.2.13");
    // Goes into the same "bin" folder that trust() passes on as the program's location, which is
    // where deployment picks up the pair.
    dir_.write("bin/runtime-integrity.json", own);
    dir_.write("bin/runtime-integrity.sig", signer_.sign_manifest(own, "0.2.13"));

    ASSERT_TRUE(dcc::deploy_max_bridge_components(user_));
    // The macro folder is a sibling of "scripts", not of "startup": from .../ENU/scripts/startup
    // two steps up give .../ENU, hence .../ENU/usermacros.
    EXPECT_TRUE(fs::is_directory(user_.parent_path().parent_path() / "usermacros"));
    for (const auto& file : dcc::max_bridge_file_set())
        EXPECT_EQ(ScratchDir::read(dcc::max_bridge_file_target(user_, file.relative_path)), file.bytes) << file.relative_path;
    // The copy has another name than its source: runtime-integrity.json arrives as
    // vantorel-runtime-origin.json with the same bytes.
    EXPECT_EQ(ScratchDir::read(user_ / "vantorel-runtime-origin.json"), own);

    const auto manifest = nlohmann::json::parse(ScratchDir::read(user_ / "vantorel-bridge-integrity.json"));
    std::vector<std::string> listed;
    for (const auto& entry : manifest["files"]) listed.push_back(entry["path"]);
    std::vector<std::string> expected;
    for (const auto& file : dcc::max_bridge_file_set()) expected.emplace_back(file.relative_path);
    // Equality of the whole vectors fixes the order of the entries and also proves that the origin
    // files are not among them.
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(manifest["bridgeVersion"], "1.9.66");
    EXPECT_TRUE(dcc::max_bridge_deployment_is_current(user_));

    // Nothing changes the second time: no backup, the manifest not rewritten.
    const auto written = fs::last_write_time(user_ / "vantorel-bridge-integrity.json");
    ASSERT_TRUE(dcc::deploy_max_bridge_components(user_));
    EXPECT_FALSE(fs::exists(user_ / ".vantorel-component-backups"));
    EXPECT_EQ(fs::last_write_time(user_ / "vantorel-bridge-integrity.json"), written);
}

TEST_F(MaxBridgeFolders, LegacyScriptsAreRetiredIntoTheBackupArea) {
    ASSERT_TRUE(dcc::deploy_max_bridge_components(program_));
    // ScratchDir::write is given paths relative to the scratch root here, so the absolute program_
    // is first turned back into a relative one.
    dir_.write(program_.lexically_relative(dir_.root()) / "VantorelMaxBridge.ms", "-- old bridge\n");
    // The complete new set is still in place; the leftover .ms alone is enough to make the copy
    // count as not current.
    EXPECT_FALSE(dcc::max_bridge_deployment_is_current(program_));

    ASSERT_TRUE(dcc::deploy_max_bridge_components(program_));
    EXPECT_FALSE(fs::exists(program_ / "VantorelMaxBridge.ms"));
    std::vector<fs::path> stamps;
    for (const auto& entry : fs::directory_iterator(program_ / ".vantorel-component-backups")) stamps.push_back(entry.path());
    // Guards the stamps[0] access below, and shows that the first deployment into the empty folder
    // left no backup folder of its own.
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(ScratchDir::read(stamps[0] / "VantorelMaxBridge.ms.backup"), "-- old bridge\n");
    EXPECT_TRUE(dcc::max_bridge_deployment_is_current(program_));

    // A folder of a legacy name is skipped; a link to a file stops the deployment after the set.
    fs::create_directories(user_ / "VantorelMaterialConversionRules.ms");
    EXPECT_TRUE(dcc::deploy_max_bridge_components(user_));
    // Starts over from nothing, since the successful deployment above left both the file set and a
    // manifest that the checks below must not find.
    fs::remove_all(user_);
    dir_.write("elsewhere/rules.ms", "-- rules\n");
    fs::create_directories(user_);
    fs::create_symlink(dir_ / "elsewhere/rules.ms", user_ / "VantorelMaterialConversionRules.ms");
    const auto deployed = dcc::deploy_max_bridge_components(user_);
    ASSERT_FALSE(deployed);
    EXPECT_EQ(deployed.error(), "component to archive is not a regular file");
    for (const auto& file : dcc::max_bridge_file_set())
        EXPECT_TRUE(fs::exists(dcc::max_bridge_file_target(user_, file.relative_path))) << file.relative_path;
    // The manifest is written after the archiving step. A failure there leaves the six files in
    // place but no manifest that would declare the copy complete.
    EXPECT_FALSE(fs::exists(user_ / "vantorel-bridge-integrity.json"));
    // The file behind the link must be neither moved nor changed.
    EXPECT_EQ(ScratchDir::read(dir_ / "elsewhere/rules.ms"), "-- rules\n");
}

TEST_F(MaxBridgeFolders, DeployedVersionFromTheVersionFileOrTheMarkerLine) {
    struct Case {
        std::optional<std::string> version_file;
        std::optional<std::string> legacy_script;
        std::string version;
        bool can_be_current;
    };
    // The version file wins if it holds more than white space; "  \n" falls through to the script
    // and yields 1.8.2. Surrounding line ends are trimmed, but "v1.9.66" keeps its v and so
    // differs from 1.9.66. The marker counts only at the start of a line, and a marker without a
    // value yields an empty version.
    const std::vector<Case> cases{
        {"1.9.66\r\n", std::nullopt, "1.9.66", true},
        {"v1.9.66", std::nullopt, "v1.9.66", false},
        {"  \n", "-- bridge\n-- VANTOREL_MAX_BRIDGE_VERSION: 1.8.2\n", "1.8.2", false},
        {std::nullopt, "-- bridge\r\n-- VANTOREL_MAX_BRIDGE_VERSION: 1.8.2\r\n", "1.8.2", false},
        {std::nullopt, "-- VANTOREL_MAX_BRIDGE_VERSION:    \n-- VANTOREL_MAX_BRIDGE_VERSION:", "", false},
        {std::nullopt, "x -- VANTOREL_MAX_BRIDGE_VERSION: 1.8.2\n", "", false},
        {std::nullopt, "-- no marker\n", "", false},
    };
    for (const auto& c : cases) {
        // Each case begins with a fresh deployment, so a script or version file from the previous
        // case cannot influence the result.
        fs::remove_all(program_);
        ASSERT_TRUE(dcc::deploy_max_bridge_components(program_));
        fs::remove(program_ / "VantorelMaxBridge.version");
        if (c.version_file) ScratchDir::write_at(program_ / "VantorelMaxBridge.version", *c.version_file);
        if (c.legacy_script) {
            // Swaps the encoded script for the plain one that carries the marker. These rows could
            // not be current whatever version they name, because a legacy .ms is present.
            fs::remove(program_ / "VantorelMaxBridge.mse");
            ScratchDir::write_at(program_ / "VantorelMaxBridge.ms", *c.legacy_script);
        }
        const auto label = c.version_file.value_or("(none)") + " / " + c.legacy_script.value_or("(none)");
        EXPECT_EQ(dcc::read_max_bridge_version(program_), c.version) << label;
        EXPECT_EQ(dcc::max_bridge_deployment_is_current(program_), c.can_be_current) << label;
    }
}

TEST_F(MaxBridgeFolders, ManifestDigestsFoldCaseAndRefuseRepeatedPaths) {
    ASSERT_TRUE(dcc::deploy_max_bridge_components(program_));
    auto manifest = nlohmann::json::parse(ScratchDir::read(program_ / "vantorel-bridge-integrity.json"));
    for (auto& entry : manifest["files"]) {
        std::string digest = entry["sha256"];
        // Upper-cases the hex letters and leaves the digits alone, so the digests keep their value
        // and change only their spelling.
        std::ranges::transform(digest, digest.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
        entry["sha256"] = digest;
    }
    ScratchDir::write_at(program_ / "vantorel-bridge-integrity.json", manifest.dump());
    EXPECT_TRUE(update::read_manifest_file_digests(manifest));
    // The manifest now spells this digest in capitals, yet the lookup returns it in the form
    // bytes_sha256_hex produces, so callers can compare the two directly.
    EXPECT_EQ(update::read_manifest_file_digests(manifest)->at("usermacros/VantorelMaxTools.mcr"),
              base::bytes_sha256_hex(dcc::max_tools_macro_bytes()));
    EXPECT_TRUE(dcc::max_bridge_manifest_is_current(program_));
    EXPECT_TRUE(dcc::max_bridge_deployment_is_current(program_));

    // The repeated entry agrees with the first one in path and digest. It is refused all the same,
    // and the whole read fails rather than just dropping the duplicate.
    manifest["files"].push_back(manifest["files"][0]);
    ScratchDir::write_at(program_ / "vantorel-bridge-integrity.json", manifest.dump());
    EXPECT_FALSE(update::read_manifest_file_digests(manifest));
    EXPECT_FALSE(dcc::max_bridge_manifest_is_current(program_));
    EXPECT_FALSE(dcc::max_bridge_deployment_is_current(program_));
    // An empty list is a valid manifest with zero entries, unlike the repeated path above, which
    // gives no result at all.
    EXPECT_EQ(update::read_manifest_file_digests(nlohmann::json{{"files", nlohmann::json::array()}})->size(), 0u);
}

TEST_F(MaxBridgeFolders, CheckedFilesOfACurrentOrIncompleteCopy) {
    ASSERT_TRUE(dcc::deploy_max_bridge_components(program_));
    const auto current = dcc::check_bridge_file_set(program_, "3ds-max", "3ds Max 2024");
    EXPECT_EQ(states(current, &CheckDetail::file), five_checked);
    // The catalogue is empty here, so freshly deployed files are verified without any listed
    // release.
    EXPECT_EQ(states(current, &CheckDetail::state), std::vector<std::string>(5, "verified"));
    // The third argument is a display label that is passed through to the component member; the
    // second one selects the bridge.
    EXPECT_EQ(current[4].component, "3ds Max 2024");
    EXPECT_TRUE(dcc::bridge_files_all_verified(program_, "3ds-max"));

    // One file missing: the others are not compared with any release.
    std::vector<std::pair<std::string, std::string>> observed;
    for (const auto& path : five_checked) observed.emplace_back(path, base::bytes_sha256_hex("other " + path));
    nlohmann::json bundle = nlohmann::json::array();
    for (const auto& [path, digest] : observed) bundle.push_back({{"path", path}, {"sha256", digest}});
    // The release lists the digests of all five files exactly as written below, so a file-by-file
    // comparison would recognise the four that remain. Their "untrusted" state shows that a
    // release is matched against a complete set.
    trust(test::catalogue_text({release("0.2.1", {{"componentBundles", {{"3ds-max", bundle}}}})}));
    for (const auto& path : five_checked) ScratchDir::write_at(dcc::max_bridge_file_target(program_, path), "other " + path);
    fs::remove(program_ / "VantorelMaterialCoreNative.dll");
    const auto incomplete = dcc::check_bridge_file_set(program_, "3ds-max", "3ds-max");
    EXPECT_EQ(states(incomplete, &CheckDetail::state),
              (std::vector<std::string>{"untrusted", "untrusted", "untrusted", "missing", "untrusted"}));
    EXPECT_FALSE(dcc::bridge_files_all_verified(program_, "3ds-max"));
}

TEST_F(MaxBridgeFolders, FilesOfAnEarlierReleaseNeedAnUpdate) {
    nlohmann::json bundle = nlohmann::json::array();
    for (const auto& path : five_checked) {
        ScratchDir::write_at(dcc::max_bridge_file_target(user_, path), "release 0.2.1 " + path);
        bundle.push_back({{"path", path}, {"sha256", base::bytes_sha256_hex("release 0.2.1 " + path)}});
    }
    const auto older = release("0.2.1", {{"componentBundles", {{"3ds-max", bundle}}}});

    // Run once per kind of evidence, catalogue and origin pair, because both must lead to the same
    // records.
    const auto expect_outdated = [&](const char* how) {
        const auto records = dcc::check_bridge_file_set(user_, "3ds-max", "3ds-max");
        EXPECT_EQ(states(records, &CheckDetail::state), std::vector<std::string>(5, "needsUpdate")) << how;
        EXPECT_EQ(states(records, &CheckDetail::reason), std::vector<std::string>(5, "official_component_outdated")) << how;
        for (const auto& record : records) EXPECT_EQ(record.official_version, "0.2.1") << how;
        // "Verified" here means official, not up to date: five files in state needsUpdate still
        // pass.
        EXPECT_TRUE(dcc::bridge_files_all_verified(user_, "3ds-max")) << how;
    };
    // Control case: the same bytes are untrusted while no release vouches for them, so the later
    // results come from the added evidence.
    EXPECT_EQ(states(dcc::check_bridge_file_set(user_, "3ds-max", "x"), &CheckDetail::state),
              std::vector<std::string>(5, "untrusted"));
    // The matching release stands between two that list no bundle, so the search has to pass over
    // 0.2.2 without giving up.
    trust(test::catalogue_text({release("0.2.2", nlohmann::json::object()), older, release("0.2.0", nlohmann::json::object())}));
    expect_outdated("catalogue");

    // Empties the catalogue again; otherwise it would still recognise the files and the origin
    // pair would prove nothing.
    trust();
    ScratchDir::write_at(user_ / "vantorel-runtime-origin.json", older.first);
    ScratchDir::write_at(user_ / "vantorel-runtime-origin.sig", older.second);
    expect_outdated("origin pair");
}

TEST_F(MaxBridgeFolders, LegacyScriptsAreAppendedAsShippedOrUnexpected) {
    ASSERT_TRUE(dcc::deploy_max_bridge_components(program_));
    ScratchDir::write_at(program_ / "VantorelMaxBridge.ms", "-- shipped bridge\n");
    ScratchDir::write_at(program_ / "VantorelMaterialConversionRules.ms", "-- hand-made rules\n");
    // The first asset matches by digest although its source name, vantorel_max_bridge.ms, is
    // spelled differently from the deployed file. The second has the right name but a digest that
    // does not fit, so the name alone earns no recognition.
    trust(test::catalogue_text({release(
        "0.2.1", {{"maxScriptAssets",
                   {{{"source", "vantorel_max_bridge.ms"}, {"sourceSha256", base::bytes_sha256_hex("-- shipped bridge\n")}},
                    {{"source", "VantorelMaterialConversionRules.ms"}, {"sourceSha256", std::string(64, 'a')}}}}})}));

    const auto records = dcc::check_bridge_file_set(program_, "3ds-max", "3ds-max");
    // Five checked files plus two legacy scripts. The legacy records come after the fixed five,
    // which the indexes 5 and 6 rely on.
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[5].file, "scripts/startup/VantorelMaxBridge.ms");
    EXPECT_EQ(records[5].state, "needsUpdate");
    EXPECT_EQ(records[5].reason, "official_legacy_script_retained");
    EXPECT_EQ(records[5].official_version, "0.2.1");
    EXPECT_EQ(records[6].file, "scripts/startup/VantorelMaterialConversionRules.ms");
    EXPECT_EQ(records[6].state, "untrusted");
    EXPECT_EQ(records[6].reason, "unexpected_startup_script");
    EXPECT_FALSE(dcc::bridge_files_all_verified(program_, "3ds-max"));
}

TEST_F(MaxBridgeFolders, BlenderFilesLieAboveTheAddonFolder) {
    // This setting outlives the fixture, so the last line of the test clears it. The checks
    // between are EXPECTs, which do not return early and thus cannot skip that line.
    dcc::set_blender_bridge_file_source([] {
        return std::vector<update::BridgeFileBytes>{{"addons/vantorel_bridge/__init__.py", "init"},
                                                    {"scripts/startup/vantorel_bridge_autoload.py", "autoload"}};
    });
    // The two listed paths start from different folders: "addons/..." lies under
    // blender/4.1/scripts, while "scripts/startup/..." lies under blender/4.1. Both must be found
    // from the addon folder alone.
    const auto addon = dir_ / "blender/4.1/scripts/addons/vantorel_bridge";
    dir_.write("blender/4.1/scripts/addons/vantorel_bridge/__init__.py", "init");
    dir_.write("blender/4.1/scripts/startup/vantorel_bridge_autoload.py", "autoload");
    const auto records = dcc::check_bridge_file_set(addon, "blender", "Blender 4.1");
    EXPECT_EQ(states(records, &CheckDetail::file),
              (std::vector<std::string>{"addons/vantorel_bridge/__init__.py", "scripts/startup/vantorel_bridge_autoload.py"}));
    EXPECT_EQ(states(records, &CheckDetail::state), (std::vector<std::string>{"verified", "verified"}));
    dcc::set_blender_bridge_file_source(nullptr);
}

TEST_F(MaxBridgeFolders, ManifestOfAnEarlierVersionVerifiesOnlyWithExactlyTheSixPaths) {
    test::write_known_max_bridge_copy(program_);
    EXPECT_TRUE(dcc::verify_deployed_bridge_files(program_, "3ds-max"));
    // The manifest names "3ds-max", and asking for another bridge must not accept it.
    EXPECT_FALSE(dcc::verify_deployed_bridge_files(program_, "blender"));
    EXPECT_FALSE(dcc::max_bridge_deployment_is_current(program_));
    // No release lists these files, but the manifest vouches for them.
    const auto records = dcc::check_bridge_file_set(program_, "3ds-max", "3ds-max");
    EXPECT_EQ(states(records, &CheckDetail::state), std::vector<std::string>(5, "needsUpdate"));
    EXPECT_EQ(states(records, &CheckDetail::reason), std::vector<std::string>(5, "official_component_outdated"));
    // A version is reported when a release matches; here the evidence is the bridge manifest, so
    // the member stays empty.
    EXPECT_FALSE(records[0].official_version);

    const auto manifest = nlohmann::json::parse(ScratchDir::read(program_ / "vantorel-bridge-integrity.json"));
    // Each variant changes one thing in a valid manifest while the files on disk stay untouched,
    // so a refusal can come only from the manifest.
    std::vector<std::pair<const char*, nlohmann::json>> broken;
    auto missing = manifest;
    missing["files"].erase(4);
    broken.emplace_back("missing", missing);
    auto extra = manifest;
    extra["files"].push_back({{"path", "scripts/startup/extra.ms"}, {"sha256", std::string(64, '0')}});
    broken.emplace_back("extra", extra);
    auto repeated = manifest;
    // Keeps the count at six but leaves five distinct paths, so counting entries would not be
    // enough to catch it.
    repeated["files"][4] = repeated["files"][0];
    broken.emplace_back("repeated", repeated);
    auto numeric_version = manifest;
    // A number in place of the string "0.1.198" tests the type of the member, not its value.
    numeric_version["desktopVersion"] = 198;
    broken.emplace_back("desktopVersion", numeric_version);
    for (const auto& [what, text] : broken) {
        ScratchDir::write_at(program_ / "vantorel-bridge-integrity.json", text.dump());
        EXPECT_FALSE(dcc::verify_deployed_bridge_files(program_, "3ds-max")) << what;
    }
}

TEST_F(MaxBridgeFolders, OutdatedOfficialCopiesAreUpdated) {
    const dcc::MaxStartupDirs dirs{{"2024", {program_, user_}}};
    // Stands in for a folder that cannot be written: returned text makes deployment fail with it,
    // and nullopt lets the folder through.
    const auto program_error = [&](const fs::path& folder) -> std::optional<std::string> {
        if (folder == program_) return "Permission denied";
        return std::nullopt;
    };
    test::write_known_max_bridge_copy(program_);
    test::write_known_max_bridge_copy(user_);
    {
        // The inner block ends the hooks before the following steps, which need normal deployment
        // again.
        dcc::ScopedMaxBridgeDeploymentHooks hooks({program_error, {}});
        // One success is enough for true: program_ fails and keeps its old copy, user_ is updated,
        // and the failure is not returned as an error.
        EXPECT_EQ(dcc::update_outdated_max_bridge("2024", dirs), true);
    }
    EXPECT_FALSE(dcc::max_bridge_deployment_is_current(program_));
    EXPECT_TRUE(dcc::max_bridge_deployment_is_current(user_));

    // user_ has just become current and must be made outdated again; program_ still holds its old
    // copy from the failed attempt.
    test::write_known_max_bridge_copy(user_);
    {
        dcc::ScopedMaxBridgeDeploymentHooks hooks({[](const fs::path&) { return std::optional<std::string>("Permission denied"); }, {}});
        const auto failed = dcc::update_outdated_max_bridge("2024", dirs);
        ASSERT_FALSE(failed);
        // When no folder could be updated, the error lists both in the order of dirs, each with
        // its script path, macro path and reason, separated by a full-width semicolon.
        EXPECT_EQ(failed.error(), "无法更新 3ds Max 2024 Bridge：" + (program_ / "VantorelMaxBridge.mse").string() + " / " +
                                      base::max_tools_macro_path(program_).string() + "：Permission denied；" +
                                      (user_ / "VantorelMaxBridge.mse").string() + " / " +
                                      base::max_tools_macro_path(user_).string() + "：Permission denied");
    }

    // A copy edited by hand is not official and stays as it is.
    ScratchDir::write_at(program_ / "VantorelMaterialConversionRules.mse", "-- edited\n");
    fs::remove_all(user_);
    // Comparing with false checks for a successful call that updated nothing; an error would not
    // compare equal.
    EXPECT_EQ(dcc::update_outdated_max_bridge("2024", dirs), false);
    EXPECT_EQ(ScratchDir::read(program_ / "VantorelMaterialConversionRules.mse"), "-- edited\n");

    // Without the main script there is no copy to update, and a 3ds Max version absent from dirs
    // is likewise no error.
    fs::remove(program_ / "VantorelMaxBridge.mse");
    EXPECT_EQ(dcc::update_outdated_max_bridge("2024", dirs), false);
    EXPECT_EQ(dcc::update_outdated_max_bridge("2025", dirs), false);
}

TEST(MaxBridgeEmbeddedFiles, VersionMacroAndManagedCore) {
    EXPECT_EQ(dcc::max_bridge_version_bytes(), "1.9.66");
    const std::string macro(dcc::max_tools_macro_bytes());
    EXPECT_EQ(macro, ScratchDir::read(fs::path(VANTOREL_TEST_FIXTURES) / "dcc/VantorelMaxTools.mcr"));
    ASSERT_TRUE(macro.ends_with("\r\n"));
    // Visits each line feed and looks at the byte before it, so a single bare \n anywhere in the
    // macro is reported with its offset.
    for (std::size_t at = macro.find('\n'); at != std::string::npos; at = macro.find('\n', at + 1))
        EXPECT_EQ(macro[at - 1], '\r') << at;
    // The version is held twice, in the version bytes and in the script's marker line. Both have
    // to be raised together.
    EXPECT_NE(std::string(dcc::max_bridge_script_bytes()).find("-- VANTOREL_MAX_BRIDGE_VERSION: 1.9.66"), std::string::npos);
    const std::string managed(dcc::managed_material_core_bytes());
    // A build without Mono's C# compiler (mono-mcs) embeds no managed core.
    if (managed.empty()) GTEST_SKIP() << "built without mcs: no managed material core";
    // "MZ" opens every Windows executable or DLL. The name searched for next can be found as plain
    // text because .NET metadata stores names in UTF-8.
    EXPECT_TRUE(managed.starts_with("MZ"));
    EXPECT_NE(managed.find("Vantorel.MaterialCore"), std::string::npos);
}

TEST(RemoveFileIfPresent, FilesOnlyAndTheFailureText) {
    ScratchDir dir;
    // False means that there was nothing to remove, which is a success and distinct from the error
    // result below.
    EXPECT_EQ(dcc::remove_file_if_present(dir / "missing"), false);
    fs::create_directory(dir / "folder");
    // A folder counts as no file, even an empty one that a plain remove call would delete.
    EXPECT_EQ(dcc::remove_file_if_present(dir / "folder"), false);
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    dir.write("file", "x");
    EXPECT_EQ(dcc::remove_file_if_present(dir / "file"), true);
    EXPECT_FALSE(fs::exists(dir / "file"));

    dir.write("kept", "x");
    // The second hook supplies the error code of the removal. EACCES becomes the system's text
    // "Permission denied" in the message, and the file remains.
    dcc::ScopedMaxBridgeDeploymentHooks hooks({{}, [](const fs::path&) { return EACCES; }});
    const auto failed = dcc::remove_file_if_present(dir / "kept");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "删除 " + (dir / "kept").string() + " 失败：Permission denied");
    EXPECT_TRUE(fs::exists(dir / "kept"));
}

}  // namespace
}  // namespace vantorel
