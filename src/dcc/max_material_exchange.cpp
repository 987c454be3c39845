/*
 * Keeps a checked material rule pack on disk and runs a file-based request and answer exchange
 * with the bridge inside 3ds Max. An export first settles that the bridge is live, that its files
 * verify and that its version matches; it then clears the old result, publishes a request file
 * holding a fresh id and polls for a result with the same id. That id is the only link between the
 * two files, so a result left over from another request is passed over. Clock and sleep go through
 * the bridge command hooks where these are installed. Failures travel back as text in the
 * std::expected.
 */
#include "dcc/max_material_exchange.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "dcc/max_bridge_deployment.hpp"
#include "dcc/max_bridge_status.hpp"
#include "platform/failure_log.hpp"
#include "records/json_codec.hpp"
#include "update/native_core.hpp"

namespace vantorel::dcc {
namespace {

namespace fs = std::filesystem;

const std::string not_connected = "未连接 3ds Max Bridge。请先打开 3ds Max，并确认 Vantorel Manager 已安装。";
const std::string not_verified = "3ds Max 插件暂时无法通过校验，请更新或修复插件后重试。";
const std::string export_failed = "3ds Max 无法导出当前材质槽。";
const std::string export_timed_out = "等待 3ds Max 导出当前材质槽超时。请确认 Max 没有被对话框阻塞。";

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Capitals fail here, so the caller lower-cases
// its input first.
bool is_lower_hex_digest(std::string_view text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Touches only the 26 ASCII capitals whatever the locale, so the bytes of multi-byte UTF-8
// characters pass through unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Every folder of the year that holds a bridge script passes one of the two file checks; at least
// one folder must hold a script.
bool max_year_bridge_intact(std::uint32_t year) {
    const auto dirs = detect_max_bridge_startup_dirs();
    bool any = false;
    for (const auto& folder : max_version_folders(dirs, std::to_string(year))) {
        if (!find_max_bridge_script(folder)) continue;
        any = true;
        if (!bridge_files_all_verified(folder, "3ds-max") && !verify_deployed_bridge_files(folder, "3ds-max"))
            return false;
    }
    return any;
}

// Process id and wall-clock nanoseconds, as in "4711-1700000000000000000", keep ids apart between
// processes and between successive requests. The same text names the part file and is what the
// result is matched against.
std::string new_request_id() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 gives a negative count, which is written as 0 so that the id keeps a
    // single dash.
    return std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns);
}

// Removes a file whose removal failing changes nothing for the caller; the failure is logged.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    // Removing a file that is not there sets no error, so only a real failure reaches the log.
    fs::remove(path, ec);
    std::expected<void, std::error_code> removed;
    if (ec) removed = std::unexpected(ec);
    (void)platform::log_failure(removed, "[max-bridge] cannot remove {}", path.string());
}

// The bare id is the whole content, with no line end. Truncation drops whatever an earlier attempt
// left under the same name.
std::expected<void, std::string> write_request_part(const fs::path& part, std::string_view id) {
    auto fd = base::open_file(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (!fd) return std::unexpected(base::error_text(fd.error()));
    if (auto written = base::write_all(fd->get(), part, id); !written)
        return std::unexpected(base::error_text(written.error()));
    return {};
}

// Publishes in two steps: the id goes into a part file, and a rename then puts it under the
// request name. A reader of that name therefore does not meet a half-written id. The part file
// sits in the same folder so that the rename stays on one filesystem.
std::expected<void, std::string> submit_request(const std::string& id) {
    const auto request = material_slot_import_request_path();
    const auto folder = request.parent_path();
    if (folder.empty()) return std::unexpected("Max Bridge 请求目录无效。");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("无法创建 Max Bridge 请求目录：" + base::error_text(ec));
    const auto part = folder / (".material-slot-import-" + id + ".part");
    if (auto written = write_request_part(part, id); !written)
        return std::unexpected("无法写入 Max 材质槽导入请求：" + written.error());
    // symlink_status looks at the entry itself, so a dangling link under the request name is found
    // and removed too; a plain exists would follow it and report nothing there.
    if (fs::exists(fs::symlink_status(request, ec))) {
        fs::remove(request, ec);
        if (ec) return std::unexpected("无法替换 Max 材质槽导入请求：" + base::error_text(ec));
    }
    if (auto renamed = base::rename_replacing(part, request); !renamed)
        return std::unexpected("无法提交 Max 材质槽导入请求：" + base::error_text(renamed.error()));
    return {};
}

// The steady clock keeps a change of the system time during the wait from shortening or stretching
// it.
std::chrono::steady_clock::time_point monotonic_now() {
    if (const auto* hooks = max_bridge_command_hooks(); hooks && hooks->monotonic_now) return hooks->monotonic_now();
    return std::chrono::steady_clock::now();
}

void pause(std::chrono::milliseconds duration) {
    if (const auto* hooks = max_bridge_command_hooks(); hooks && hooks->sleep) return hooks->sleep(duration);
    std::this_thread::sleep_for(duration);
}

// The bridge's answer to this request, when the result file holds one.
std::optional<MaxMaterialSlotImportResult> read_matching_result(const fs::path& path, const std::string& id) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const auto text = base::read_file_bytes(path);
    if (!text) return std::nullopt;
    auto result = json::from_text<MaxMaterialSlotImportResult>(*text);
    // A result that does not parse, or that carries another request's id, counts as no answer yet,
    // so the caller goes on polling.
    if (!result || result->request_id != id) return std::nullopt;
    return std::move(*result);
}

// Each round looks for the answer before the clock, so a result that is already there is taken
// even when the time is up. A matching result file is consumed whether the export succeeded or
// failed.
std::expected<MaxMaterialSlotImportResult, std::string> wait_for_result(const std::string& id) {
    const auto result_path = material_slot_import_result_path();
    const auto started = monotonic_now();
    for (;;) {
        if (auto result = read_matching_result(result_path, id)) {
            remove_quietly(result_path);
            if (result->success) return std::move(*result);
            // A failed export passes the bridge's own message on to the user; one made of
            // whitespace alone is replaced by the general text.
            if (base::trim_unicode_whitespace(result->message).empty()) return std::unexpected(export_failed);
            return std::unexpected(result->message);
        }
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(monotonic_now() - started).count();
        // The wait is cut to whole seconds, so 89.9 s counts as 89 and polls once more; with the
        // limit at 89 the export ends when 90 full seconds have passed.
        if (waited > max_slot_export_patience_seconds) {
            // Withdraws the request, so that a bridge that becomes free later does not export for
            // a caller that has given up.
            remove_quietly(material_slot_import_request_path());
            return std::unexpected(export_timed_out);
        }
        pause(max_slot_export_poll_period);
    }
}

fs::path max_bridge_folder() { return base::workspace_dir(base::manager_root_directory(), "max") / "bridge"; }

}  // namespace

fs::path max_material_rule_pack_path() {
    return base::manager_root_directory() / "bridge" / "rules" / "max-material-rule-pack.json";
}

// All checks come before the first change on disk, so a rejected pack leaves the stored one as it
// was. The size limit and the digest apply to the payload without its outer whitespace; the sender
// has to hash that trimmed text.
std::expected<MaxMaterialRulePackCacheResult, std::string> cache_max_material_rule_pack(std::string_view payload_json,
                                                                                      std::string_view sha256) {
    const auto payload = base::trim_unicode_whitespace(payload_json);
    if (payload.empty() || payload.size() > max_rule_pack_limit_bytes) return std::unexpected("材质规则包大小无效。");
    const auto digest = ascii_lower(base::trim_unicode_whitespace(sha256));
    if (!is_lower_hex_digest(digest)) return std::unexpected("材质规则包校验值无效。");
    if (base::bytes_sha256_hex(payload) != digest) return std::unexpected("材质规则包校验失败。");
    // With exceptions turned off, malformed text comes back as a discarded value instead of a
    // throw.
    const auto pack = nlohmann::json::parse(payload, nullptr, false);
    if (pack.is_discarded()) return std::unexpected("材质规则包格式无效。");
    // The contains test has to come first: on a const object, looking up a missing key with
    // operator[] is undefined behaviour.
    if (!pack.is_object() || !pack.contains("schema") || pack["schema"] != max_rule_pack_schema)
        return std::unexpected("材质规则包架构不受支持。");
    const auto version_value = pack.find("version");
    if (version_value == pack.end() || !version_value->is_string()) return std::unexpected("材质规则包版本无效。");
    const auto version = base::trim_unicode_whitespace(version_value->get_ref<const std::string&>());
    // The limit of 120 counts bytes, so a version written in three-byte characters reaches it
    // after 40 of them.
    if (version.empty() || version.size() > max_rule_pack_version_limit_bytes)
        return std::unexpected("材质规则包版本无效。");
    if (const auto rules = pack.find("rules"); rules == pack.end() || !rules->is_object())
        return std::unexpected("材质规则包缺少规则内容。");

    const auto path = max_material_rule_pack_path();
    if (path.parent_path().empty()) return std::unexpected("材质规则缓存目录无效。");
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(base::error_text(ec));
    const auto updated = base::write_file_if_changed(path, payload);
    if (!updated) return std::unexpected(updated.error());
    return MaxMaterialRulePackCacheResult{*updated, std::string(version), base::lossy_utf8(path.native())};
}

// Reads the part before the first dot, or the whole text when there is none, in one of three
// spellings. "2025.1" is a year as it stands, "27000.3" gives 27000 / 1000 + 1998 = 2025, and "25"
// gives 25 + 1998 = 2023.
std::optional<std::uint32_t> max_year_of_version(std::string_view max_version) {
    auto piece = max_version.substr(0, max_version.find('.'));
    if (piece.starts_with('+')) piece.remove_prefix(1);
    // from_chars stops quietly at the first character that is no digit, so text such as "26beta"
    // is turned away before it.
    if (piece.empty() || !std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint32_t n = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // A number too large for 32 bits is reported as out of range and names no year.
    if (error != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    // The three ranges do not overlap, so the order of these tests does not matter. Anything
    // between them, such as 150 or 2019, names no year.
    if (n >= 2020 && n <= 2100) return n;
    if (n >= 20'000 && n <= 100'000) return n / 1000 + 1998;
    if (n >= 20 && n <= 100) return n + 1998;
    return std::nullopt;
}

fs::path material_slot_import_request_path() { return max_bridge_folder() / "material-slot-import.request"; }

fs::path material_slot_import_result_path() { return max_bridge_folder() / "material-slot-import.result.json"; }

// Blocks the calling thread until the bridge answers or the wait runs out, which can take about 90
// seconds.
std::expected<MaxMaterialSlotImportResult, std::string> request_max_material_slot_import() {
    const auto status = read_live_max_bridge_status(max_is_running());
    if (!status) return std::unexpected(not_connected);
    const auto year = max_year_of_version(status->max_version);
    if (!year || !max_year_bridge_intact(*year)) return std::unexpected(not_verified);
    // Compared for equality, not for order: any other version is turned away, so the constant has
    // to move together with the deployed bridge.
    if (status->bridge_version != max_slot_export_bridge_version)
        return std::unexpected("3ds Max Bridge 需要更新到 " + std::string(max_slot_export_bridge_version) +
                               " 后才能从材质槽拖入。");
    const auto id = new_request_id();
    // Has to come before the submit; removed afterwards, the file could already be the answer to
    // this very request.
    remove_quietly(material_slot_import_result_path());
    if (auto core = update::ensure_shared_native_core_verified(); !core) return std::unexpected(core.error());
    if (auto submitted = submit_request(id); !submitted) return std::unexpected(submitted.error());
    return wait_for_result(id);
}

}  // namespace vantorel::dcc
