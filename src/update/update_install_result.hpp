// The outcome of an update installation, written by the update helper into the update folder and
// handed once to the front end by the next desktop program; and the marker that limits the
// start-up restart after an update to one attempt per version.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/update_records.hpp"

namespace vantorel::update {

inline constexpr std::string_view update_result_file_name = "install-update-result.json";

// "install-update-unelevation-attempted-<program version>.marker".
std::string unelevation_marker_name();

// The result file and the marker in the update download folder.
std::filesystem::path update_result_path();
std::filesystem::path update_unelevation_marker_path();

// The record in a result file's text: byte order marks at its start and white space around it
// are removed first; none when nothing is left; the parser's description when it is no record.
std::expected<std::optional<UpdateInstallResult>, std::string> parse_update_install_result(std::string_view text);

// take_update_install_result: the record of the result file in `folder`, read once. No regular
// file there: the marker is deleted and the answer is none. A file that cannot be read or is not
// UTF-8: "无法读取更新安装结果：<reason>", both files kept. Otherwise both files are deleted before
// the text is parsed, so a broken file is reported once ("更新安装结果格式无效：<reason>").
std::expected<std::optional<UpdateInstallResult>, std::string> take_update_install_result(
    const std::filesystem::path& folder);
std::expected<std::optional<UpdateInstallResult>, std::string> take_update_install_result();

}  // namespace vantorel::update
