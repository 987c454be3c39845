// The install receipts of tool extensions: one JSON state file per extension id,
// "extensions/<id>.json" in the configuration folder. A receipt is the only memory of an
// installation: whether the program put the files in place or only links a folder the user
// already had, where they lie, which files belong to the program and which entries hold data.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_codec.hpp"

namespace vantorel::extensions {

inline constexpr std::string_view invalid_extension_id_message = "扩展信息异常，请重新打开该页面。";
inline constexpr std::string_view damaged_receipt_message = "扩展安装信息已损坏，请重新安装该扩展。";
inline constexpr std::string_view inconsistent_receipt_message = "扩展安装信息与目录不一致，请重新安装该扩展。";

struct ExtensionInstallReceipt {
    std::string extension_id;
    std::string variant;  // a portable build's wire name, "linked" or "local-package"
    std::string version;  // the release tag; empty for links and local packages
    bool installed_by_manager = false;
    std::string install_root;     // the folder as the user picked it
    std::string normalized_root;  // the folder holding the extension's files, absolute
    std::uint64_t archive_bytes = 0;
    std::vector<std::string> program_files;     // relative to `normalized_root`, "/"-separated
    std::vector<std::string> data_directories;  // relative entries holding the user's data
    std::uint64_t installed_at = 0;             // seconds since the Unix epoch
    bool operator==(const ExtensionInstallReceipt&) const = default;
};
VANTOREL_RECORD(ExtensionInstallReceipt);

// The configuration folder / "extensions" / "<id>.json". The id must have 1 to 64 characters,
// each a lower-case ASCII letter, an ASCII digit or "-"; else "扩展信息异常，请重新打开该页面。"
// before anything is touched.
std::expected<std::filesystem::path, std::string> extension_receipt_path(std::string_view extension_id);

// None when no receipt file exists. Fails with the path's message, "无法读取扩展安装信息：<cause>",
// "扩展安装信息已损坏，请重新安装该扩展。" (not a valid receipt: a missing member other than
// `dataDirectories`, a repeated one, a value of another type) or
// "扩展安装信息与目录不一致，请重新安装该扩展。" (its `extensionId` is not the id asked for).
std::expected<std::optional<ExtensionInstallReceipt>, std::string> read_extension_install_receipt(
    std::string_view extension_id);

// Deletes the receipt; a missing one counts as deleted. "无法删除扩展安装信息：<cause>".
std::expected<void, std::string> delete_extension_install_receipt(std::string_view extension_id);

// Writes the receipt of `receipt.extension_id`, indented by two spaces: the folder is created
// ("无法创建扩展记录目录：<cause>"), the text written to "<id>.json.tmp" ("无法写入扩展安装信息：<cause>")
// and renamed over "<id>.json" ("无法保存扩展安装信息：<cause>"), replacing a receipt that is there
// in one step. A failed write or rename leaves the temporary file, which no reader looks at.
std::expected<void, std::string> write_extension_install_receipt(const ExtensionInstallReceipt& receipt);

}  // namespace vantorel::extensions
