#include "update/bridge_integrity.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/max_tools_macro.hpp"
#include "generated/version.hpp"
#include "update/manifest_entries.hpp"

namespace vantorel::update {

namespace fs = std::filesystem;

namespace {

std::string build_manifest(nlohmann::json manifest, const std::vector<BridgeFileBytes>& files) {
    // nlohmann::json keeps object members in ascending byte order.
    auto& list = manifest["files"] = nlohmann::json::array();
    for (const auto& [path, bytes] : files) list.push_back(bridge_manifest_file_entry(path, bytes));
    manifest["desktopVersion"] = program_version;
    return manifest.dump(2);
}

bool is_plain_relative(std::string_view path) {
    if (path.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos ||
            part.find(':') != std::string_view::npos)
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

nlohmann::json bridge_manifest_file_entry(std::string_view path, std::string_view bytes) {
    return {{"path", path}, {"sha256", base::bytes_sha256_hex(bytes)}};
}

std::optional<std::map<std::string, std::string>> read_manifest_file_digests(const nlohmann::json& manifest) {
    if (!manifest.is_object()) return std::nullopt;
    const auto files = manifest.find("files");
    if (files == manifest.end() || !files->is_array()) return std::nullopt;
    std::map<std::string, std::string> digests;
    for (const auto& entry : *files) {
        const auto path = manifest_entry_path(entry);
        if (!path) return std::nullopt;
        const auto sha256 = entry.find("sha256");
        if (sha256 == entry.end() || !sha256->is_string()) return std::nullopt;
        if (!digests.emplace(*path, base::ascii_lowercase(sha256->get<std::string>())).second) return std::nullopt;
    }
    return digests;
}

fs::path deployed_bridge_file_path(std::string_view bridge, std::string_view path, const fs::path& folder) {
    if (bridge == "blender") {
        // The add-on root is the folder's grandparent, the startup scripts live beside it; a
        // folder without that many parents stands for them itself.
        const auto parent_or_self = [](const fs::path& p) { return p.has_parent_path() && p.parent_path() != p ? p.parent_path() : p; };
        const fs::path root = parent_or_self(parent_or_self(folder));
        return path.starts_with("addons/") ? root / path : parent_or_self(root) / path;
    }
    if (path.starts_with("usermacros/")) return base::max_tools_macro_path(folder);
    constexpr std::string_view startup = "scripts/startup/";
    if (path.starts_with(startup)) return folder / path.substr(startup.size());
    return folder / path;
}

std::string build_blender_bridge_integrity_manifest(const std::vector<BridgeFileBytes>& files) {
    return build_manifest({{"bridge", "blender"}, {"schema", "vantorel-bridge-integrity-v1"}}, files);
}

std::string build_max_bridge_integrity_manifest(const std::vector<BridgeFileBytes>& files) {
    return build_manifest(
        {{"bridge", "3ds-max"}, {"bridgeVersion", "1.9.66"}, {"schema", "vantorel-bridge-integrity-v2"}}, files);
}

bool bridge_integrity_manifest_matches(const fs::path& folder, std::string_view expected_text) {
    const auto stored_bytes = base::read_file_bytes(folder / "vantorel-bridge-integrity.json");
    if (!stored_bytes) return false;
    const auto stored = nlohmann::json::parse(*stored_bytes, nullptr, false);
    const auto expected = nlohmann::json::parse(expected_text, nullptr, false);
    if (stored.is_discarded() || expected.is_discarded()) return false;

    const bool stored_names = stored.is_object() && stored.contains("bridge");
    const bool expected_names = expected.is_object() && expected.contains("bridge");
    if (stored_names != expected_names) return false;
    if (stored_names && stored["bridge"] != expected["bridge"]) return false;

    const auto stored_files = read_manifest_file_digests(stored);
    const auto expected_files = read_manifest_file_digests(expected);
    return stored_files && expected_files && *stored_files == *expected_files;
}

const std::vector<KnownBridgeDigests>& known_bridge_digests() {
    // Digests of the bridge files of earlier versions, by the versions that shipped each.
    static const std::vector<KnownBridgeDigests> table{
    {"3ds-max", "usermacros/VantorelMaxTools.mcr", {"0.1.189", "0.1.190", "0.1.191", "0.1.192", "0.1.193", "0.1.194", "0.1.197", "0.1.198"}, "a9d958e9dfe22804d270aa20d2153c24aeacfb89d59fe6e7de18a5c2aa21e475"},
    {"3ds-max", "scripts/startup/VantorelMaterialConversionRules.mse", {"0.1.189", "0.1.190", "0.1.191", "0.1.192", "0.1.193", "0.1.194", "0.1.197", "0.1.198"}, "4e126406b695821a6ce39df970e6f946878af660ca944c6dc9954e7ecc687922"},
    {"3ds-max", "scripts/startup/VantorelMaxBridge.mse", {"0.1.189", "0.1.190"}, "40efb7bdd3bd1a02c438980154e53caaf5733a41e19c750c8ebbda48e4bc67ae"},
    {"3ds-max", "scripts/startup/VantorelMaxBridge.mse", {"0.1.191", "0.1.192", "0.1.193", "0.1.194"}, "44dea7ff47ec402e2d75ed6f1939d6362fb651e2cd6361593f2fd2b0aa213387"},
    {"3ds-max", "scripts/startup/VantorelMaxBridge.mse", {"0.1.197", "0.1.198"}, "c11b427eb235897275d618f4eb5475a4162dc5ddaf42a48e463fa35ea7ab968d"},
    {"3ds-max", "scripts/startup/VantorelMaxBridge.version", {"0.1.189", "0.1.190"}, "0e38617e246e0f98b839dd5b5468c133a960601e7805ee5461c4983fe49c81f9"},
    {"3ds-max", "scripts/startup/VantorelMaxBridge.version", {"0.1.191", "0.1.192", "0.1.193", "0.1.194"}, "67e36f51dbe0404500b7c6329e4462041fa6d9166afc1366fceeecee94235223"},
    {"3ds-max", "scripts/startup/VantorelMaxBridge.version", {"0.1.197"}, "375b3348d20347052160d71f70a14e1eea0cd45376e6119168bd979af8078437"},
    {"3ds-max", "scripts/startup/VantorelMaxBridge.version", {"0.1.198"}, "2de9ff6f6f710e35d4057f15c27aefffa1a3d223b1c76affa58def8e8e21c3ea"},
    {"3ds-max", "scripts/startup/VantorelMaterialCore.dll", {"0.1.189"}, "e00e00297fe67da8150441d5a0624a34b52869affac326d46e5948771dac0f27"},
    {"3ds-max", "scripts/startup/VantorelMaterialCore.dll", {"0.1.190"}, "ed1c068c19e4615177f86944988f3491103b8d902192ab4d340162e425889811"},
    {"3ds-max", "scripts/startup/VantorelMaterialCore.dll", {"0.1.191"}, "a168966f40eab79034b0fe50a71edb085ade6c4b23a05a17c43e213611940d33"},
    {"3ds-max", "scripts/startup/VantorelMaterialCore.dll", {"0.1.192"}, "f983f7ea8f0a9cf952a6d2b1fba9ae89b319e1056ddc290232da228467d2026c"},
    {"3ds-max", "scripts/startup/VantorelMaterialCore.dll", {"0.1.193"}, "1b7306fa7a008a85c6ab56a8254b512a342a7bc942db20baa0fd28fca6a1fea2"},
    {"3ds-max", "scripts/startup/VantorelMaterialCore.dll", {"0.1.194"}, "2d5b6ab814b262051de0fc08d5b165db6c4f13a3e8ee0013f312672c0484f6ae"},
    {"3ds-max", "scripts/startup/VantorelMaterialCore.dll", {"0.1.197"}, "a52329a979195781b6b80ca9ed5bd842e132cc11f9b2f7cbbf318e389d12c835"},
    {"3ds-max", "scripts/startup/VantorelMaterialCore.dll", {"0.1.198"}, "5e0c8619d4861c4871c68e53aca97ab95e5b0304b2ca60fe508433334f5c4d04"},
    {"3ds-max", "scripts/startup/VantorelMaterialCoreNative.dll", {"0.1.189"}, "62259fb8fbffe9dca4ed98ac915d58eb6d5f80eae2e7b68faacea4779f6d88ce"},
    {"3ds-max", "scripts/startup/VantorelMaterialCoreNative.dll", {"0.1.190"}, "932697985448800f5c1ebec8a3483f551d7a7434c7d0f1a469bfbb6b25cde15e"},
    {"3ds-max", "scripts/startup/VantorelMaterialCoreNative.dll", {"0.1.191"}, "050d1b906908e6786721ec3b7c0ea0349f1ec4e2cc6a7986106b79c0d3244be2"},
    {"3ds-max", "scripts/startup/VantorelMaterialCoreNative.dll", {"0.1.192"}, "fd5a2c34e8de33f5363c450b074713e2eed0f18ff85969c5c8d99a6ae2a7f460"},
    {"3ds-max", "scripts/startup/VantorelMaterialCoreNative.dll", {"0.1.193"}, "119393b243bdb330adf0a7e25b7aee87cf05375779bb073cf1cef86b869c9f38"},
    {"3ds-max", "scripts/startup/VantorelMaterialCoreNative.dll", {"0.1.194"}, "80035e9704fb64c94c597881d7940f4b5d427b4d0e8f4c4654851ad4775b8500"},
    {"3ds-max", "scripts/startup/VantorelMaterialCoreNative.dll", {"0.1.197"}, "3a5e9b7a3c037335a902a596838a7d05c8c300568875864ea417e251a986bccb"},
    {"3ds-max", "scripts/startup/VantorelMaterialCoreNative.dll", {"0.1.198"}, "bd555d0eef27589cb30fa5ebdae13bd13bc573fd6854d2877d421f47e74d8a1a"},
    {"blender", "addons/vantorel_bridge/__init__.py", {"0.1.189", "0.1.190", "0.1.191", "0.1.192", "0.1.193", "0.1.194", "0.1.197", "0.1.198"}, "4df17eaa817a5d7475986f678f7a204929457f09bf6a31241117e8a413885496"},
    {"blender", "scripts/startup/vantorel_bridge_autoload.py", {"0.1.189", "0.1.190", "0.1.191", "0.1.192", "0.1.193", "0.1.194", "0.1.197", "0.1.198"}, "6a3fca79ad8543237e5e10822edb8459e0074b02818af63d68ed38d5104e10cb"},
    };
    return table;
}

bool is_known_bridge_file_digest(const nlohmann::json::array_t& entries, std::string_view desktop_version,
                                 std::string_view bridge, const fs::path& folder) {
    const auto& table = known_bridge_digests();
    for (const auto& entry : entries) {
        const auto path = manifest_entry_path(entry);
        if (!path) return false;
        const auto sha256 = entry.find("sha256");
        if (sha256 == entry.end() || !sha256->is_string()) return false;
        if (bridge != "blender" && bridge != "3ds-max") return false;

        const auto known = std::ranges::find_if(table, [&](const KnownBridgeDigests& row) {
            return row.bridge == bridge && row.path == *path && std::ranges::find(row.versions, desktop_version) != row.versions.end();
        });
        if (known == table.end()) return false;
        if (!is_plain_relative(*path) || base::ascii_lowercase(sha256->get<std::string>()) != known->sha256) return false;

        const auto actual = base::file_sha256_hex(deployed_bridge_file_path(bridge, *path, folder));
        if (!actual || actual->size() != 64 || base::ascii_lowercase(*actual) != known->sha256) return false;
    }
    return true;
}

}  // namespace vantorel::update
