#include "update/bridge_integrity.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_utils.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel {
namespace {

using nlohmann::json;
using test::ScratchDir;

// The bytes whose digests stand in the known-digest table: one text per (bridge, path, first
// version of the versions that shipped the same file).
std::string known_file_bytes(std::string_view bridge, std::string_view path, std::string_view first_version) {
    return "vantorel known bridge file\n" + std::string(bridge) + "\n" + std::string(path) + "\n" +
           std::string(first_version) + "\n";
}

const std::vector<update::BridgeFileBytes> blender_files{
    {"addons/vantorel_bridge/__init__.py", "init bytes"},
    {"scripts/startup/vantorel_bridge_autoload.py", "autoload bytes"},
};

TEST(BridgeIntegrityManifest, BlenderTextIsExact) {
    const auto golden = ScratchDir::read(std::filesystem::path(VANTOREL_TEST_FIXTURES) / "update/blender-bridge-integrity.json");
    EXPECT_EQ(update::build_blender_bridge_integrity_manifest(blender_files), golden);
}

TEST(BridgeIntegrityManifest, MaxManifestMembers) {
    std::vector<update::BridgeFileBytes> files;
    for (const auto* path : {"scripts/startup/VantorelMaxBridge.mse", "scripts/startup/VantorelMaterialConversionRules.mse",
                             "scripts/startup/VantorelMaterialCore.dll", "scripts/startup/VantorelMaterialCoreNative.dll",
                             "scripts/startup/VantorelMaxBridge.version", "usermacros/VantorelMaxTools.mcr"})
        files.emplace_back(path, std::string("bytes of ") + path);
    const auto text = update::build_max_bridge_integrity_manifest(files);
    EXPECT_TRUE(text.starts_with("{\n  \"bridge\": \"3ds-max\",\n  \"bridgeVersion\": \"1.9.66\",\n  \"desktopVersion\": \"0.2.13\",\n"));
    EXPECT_TRUE(text.ends_with("\n  \"schema\": \"vantorel-bridge-integrity-v2\"\n}"));
    const auto parsed = json::parse(text);
    ASSERT_EQ(parsed["files"].size(), 6u);
    EXPECT_EQ(parsed["files"][4]["path"], "scripts/startup/VantorelMaxBridge.version");
    EXPECT_EQ(parsed["files"][4]["sha256"], base::bytes_sha256_hex("bytes of scripts/startup/VantorelMaxBridge.version"));
}

TEST(BridgeIntegrityManifest, StoredManifestMatching) {
    ScratchDir dir;
    const auto expected = update::build_blender_bridge_integrity_manifest(blender_files);
    const auto stored_with = [&](const std::function<void(json&)>& change) {
        auto stored = json::parse(expected);
        change(stored);
        dir.write("addon/vantorel-bridge-integrity.json", stored.dump());
        return update::bridge_integrity_manifest_matches(dir / "addon", expected);
    };
    EXPECT_FALSE(update::bridge_integrity_manifest_matches(dir / "addon", expected));  // no file
    EXPECT_TRUE(stored_with([](json&) {}));
    EXPECT_TRUE(stored_with([](json& m) { m["desktopVersion"] = "0.1.190"; }));
    EXPECT_TRUE(stored_with([](json& m) { m["schema"] = "vantorel-bridge-integrity-v0"; }));
    EXPECT_TRUE(stored_with([](json& m) {
        std::string digest = m["files"][0]["sha256"];
        for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        m["files"][0]["sha256"] = digest;
    }));
    EXPECT_TRUE(stored_with([](json& m) { std::swap(m["files"][0], m["files"][1]); }));
    EXPECT_FALSE(stored_with([](json& m) { m["files"].push_back(m["files"][0]); }));
    EXPECT_FALSE(stored_with([](json& m) { m["files"][1]["sha256"] = std::string(64, '0'); }));
    EXPECT_FALSE(stored_with([](json& m) { m["files"].erase(1); }));
    EXPECT_FALSE(stored_with([](json& m) { m["bridge"] = "3ds-max"; }));
    EXPECT_FALSE(stored_with([](json& m) { m.erase("bridge"); }));
    EXPECT_FALSE(stored_with([](json& m) { m["files"] = json::object(); }));
    EXPECT_FALSE(stored_with([](json& m) { m["files"][0]["sha256"] = 5; }));
    dir.write("addon/vantorel-bridge-integrity.json", "{not json");
    EXPECT_FALSE(update::bridge_integrity_manifest_matches(dir / "addon", expected));
}

TEST(KnownBridgeDigests, TableCountsAndFileLocations) {
    // Distinct digests per file across the eight versions.
    std::map<std::string, std::size_t> rows;
    for (const auto& row : update::known_bridge_digests()) ++rows[std::string(row.bridge) + " " + std::string(row.path)];
    EXPECT_EQ(rows["3ds-max usermacros/VantorelMaxTools.mcr"], 1u);
    EXPECT_EQ(rows["3ds-max scripts/startup/VantorelMaxBridge.mse"], 3u);
    EXPECT_EQ(rows["3ds-max scripts/startup/VantorelMaxBridge.version"], 4u);
    EXPECT_EQ(rows["3ds-max scripts/startup/VantorelMaterialCoreNative.dll"], 8u);
    EXPECT_EQ(rows["blender scripts/startup/vantorel_bridge_autoload.py"], 1u);

    ScratchDir dir;
    const auto startup = dir / "3ds Max 2024/scripts/startup";
    const std::string bridge_path = "scripts/startup/VantorelMaxBridge.mse";
    const std::string shared = known_file_bytes("3ds-max", bridge_path, "0.1.191");
    const std::string digest = base::bytes_sha256_hex(shared);
    ScratchDir::write_at(startup / "VantorelMaxBridge.mse", shared);
    const auto entries = [](std::string path, std::string sha256) {
        return json::array_t{json{{"path", std::move(path)}, {"sha256", std::move(sha256)}}};
    };
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    EXPECT_TRUE(update::is_known_bridge_file_digest(entries(bridge_path, digest), "0.1.192", "3ds-max", startup));
    EXPECT_TRUE(update::is_known_bridge_file_digest(entries(bridge_path, upper), "0.1.194", "3ds-max", startup));
    EXPECT_TRUE(update::is_known_bridge_file_digest({}, "0.2.13", "3ds-max", startup));
    for (const auto* version : {"0.1.190", "0.1.195", "0.1.196", "0.1.197", "0.2.13"})
        EXPECT_FALSE(update::is_known_bridge_file_digest(entries(bridge_path, digest), version, "3ds-max", startup)) << version;
    EXPECT_FALSE(update::is_known_bridge_file_digest(entries(bridge_path, digest), "0.1.192", "blender", startup));
    EXPECT_FALSE(update::is_known_bridge_file_digest(entries(bridge_path, digest), "0.1.192", "maya", startup));
    EXPECT_FALSE(update::is_known_bridge_file_digest({json("x")}, "0.1.192", "3ds-max", startup));
    // The right digest in the entry, but the file on disk differs.
    ScratchDir::write_at(startup / "VantorelMaxBridge.mse", known_file_bytes("3ds-max", bridge_path, "0.1.189"));
    EXPECT_FALSE(update::is_known_bridge_file_digest(entries(bridge_path, digest), "0.1.192", "3ds-max", startup));
    // The file has it, the entry does not.
    ScratchDir::write_at(startup / "VantorelMaxBridge.mse", shared);
    EXPECT_FALSE(update::is_known_bridge_file_digest(
        entries(bridge_path, base::bytes_sha256_hex(known_file_bytes("3ds-max", bridge_path, "0.1.189"))), "0.1.192",
        "3ds-max", startup));

    // The tools macro lies two folders above the startup folder.
    const std::string macro_path = "usermacros/VantorelMaxTools.mcr";
    const std::string macro = known_file_bytes("3ds-max", macro_path, "0.1.189");
    ScratchDir::write_at(dir / "3ds Max 2024/usermacros/VantorelMaxTools.mcr", macro);
    EXPECT_TRUE(update::is_known_bridge_file_digest(entries(macro_path, base::bytes_sha256_hex(macro)), "0.1.198",
                                                    "3ds-max", startup));

    // Blender: add-on files two folders up from the add-on folder, the others one higher.
    const auto addon = dir / "blender/4.1/scripts/addons/vantorel_bridge";
    const std::string init_path = "addons/vantorel_bridge/__init__.py";
    const std::string autoload_path = "scripts/startup/vantorel_bridge_autoload.py";
    const std::string init = known_file_bytes("blender", init_path, "0.1.189");
    const std::string autoload = known_file_bytes("blender", autoload_path, "0.1.189");
    ScratchDir::write_at(dir / "blender/4.1/scripts/addons/vantorel_bridge/__init__.py", init);
    ScratchDir::write_at(dir / "blender/4.1/scripts/startup/vantorel_bridge_autoload.py", autoload);
    json::array_t both{json{{"path", init_path}, {"sha256", base::bytes_sha256_hex(init)}},
                       json{{"path", autoload_path}, {"sha256", base::bytes_sha256_hex(autoload)}}};
    EXPECT_TRUE(update::is_known_bridge_file_digest(both, "0.1.189", "blender", addon));
    EXPECT_FALSE(update::is_known_bridge_file_digest(both, "0.1.189", "blender", dir / "blender/4.1/scripts/addons/other/x"));
}

}  // namespace
}  // namespace vantorel
