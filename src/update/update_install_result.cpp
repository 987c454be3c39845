/*
 * Turns the result file left by an update installation into an optional record and sees to it that
 * the record is handed out once. The take function looks for the file, reads and checks its bytes,
 * deletes it together with the marker, and only then passes the text to the parser. No state is
 * held in memory between calls: what is on disk decides the next answer.
 */
#include "update/update_install_result.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "generated/version.hpp"
#include "platform/unicode_text.hpp"
#include "records/json_codec.hpp"
#include "update/download_target.hpp"

namespace vantorel::update {

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// The error_code overload does not throw for a missing file or a refused deletion, so cleaning up
// cannot cost the caller the result.
void remove_ignoring_errors(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

// The version is part of the name, so a marker left by 1.2.3 does not count for 1.2.4.
std::string unelevation_marker_name() {
    return fmt::format("install-update-unelevation-attempted-{}.marker", program_version);
}

std::filesystem::path update_result_path() { return update_download_directory() / update_result_file_name; }

std::filesystem::path update_unelevation_marker_path() { return update_download_directory() / unelevation_marker_name(); }

std::expected<std::optional<UpdateInstallResult>, std::string> parse_update_install_result(std::string_view text) {
    while (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
    // Trimming comes after the marks are gone, so white space that stood behind a mark is removed
    // too.
    text = platform::trim_unicode(text);
    if (text.empty()) return std::nullopt;
    auto record = json::from_text<UpdateInstallResult>(text);
    if (!record) return std::unexpected(std::move(record.error()));
    return std::optional<UpdateInstallResult>(std::move(*record));
}

std::expected<std::optional<UpdateInstallResult>, std::string> take_update_install_result(
    const std::filesystem::path& folder) {
    const auto result_file = folder / update_result_file_name;
    const auto marker = folder / unelevation_marker_name();
    std::error_code ec;
    // An error while looking also gives false here, so a folder that cannot be examined is
    // answered like one without a result.
    if (!std::filesystem::is_regular_file(result_file, ec)) {
        remove_ignoring_errors(marker);
        return std::nullopt;
    }
    auto text = base::read_file_bytes(result_file);
    if (!text) return std::unexpected("无法读取更新安装结果：" + base::error_text(text.error()));
    if (!platform::is_valid_utf8(*text))
        return std::unexpected(std::string("无法读取更新安装结果：stream did not contain valid UTF-8"));
    remove_ignoring_errors(result_file);
    remove_ignoring_errors(marker);
    // The text is already in memory, so parsing does not need the deleted file.
    auto parsed = parse_update_install_result(*text);
    if (!parsed) return std::unexpected("更新安装结果格式无效：" + parsed.error());
    return parsed;
}

std::expected<std::optional<UpdateInstallResult>, std::string> take_update_install_result() {
    return take_update_install_result(update_download_directory());
}

}  // namespace vantorel::update
