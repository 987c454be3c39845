// Bridge copies that earlier program versions deployed into a 3ds Max startup folder, for the
// deployment, status and install tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_utils.hpp"
#include "dcc/max_bridge_deployment.hpp"
#include "support/scratch_dir.hpp"
#include "update/bridge_integrity.hpp"

namespace vantorel::test {

// Bytes whose digests the known-digest table lists for an earlier program version.
inline std::string known_max_bridge_bytes(std::string_view path, std::string_view first_version) {
    return "vantorel known bridge file\n3ds-max\n" + std::string(path) + "\n" + std::string(first_version) + "\n";
}

// Writes the six files and the manifest that program version 0.1.198 deployed: an official,
// outdated copy.
inline void write_known_max_bridge_copy(const std::filesystem::path& startup) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& file : dcc::max_bridge_file_set()) {
        for (const auto& row : update::known_bridge_digests()) {
            if (row.bridge != "3ds-max" || row.path != file.relative_path ||
                std::ranges::find(row.versions, "0.1.198") == row.versions.end())
                continue;
            const auto bytes = known_max_bridge_bytes(row.path, row.versions.front());
            ASSERT_EQ(base::bytes_sha256_hex(bytes), row.sha256);
            ScratchDir::write_at(dcc::max_bridge_file_target(startup, row.path), bytes);
            files.push_back(update::bridge_manifest_file_entry(row.path, bytes));
        }
    }
    ASSERT_EQ(files.size(), 6u);
    ScratchDir::write_at(startup / "vantorel-bridge-integrity.json",
                         nlohmann::json{{"bridge", "3ds-max"}, {"desktopVersion", "0.1.198"}, {"files", files}}.dump());
}

}  // namespace vantorel::test
