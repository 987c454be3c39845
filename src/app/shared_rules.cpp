#include "app/shared_rules.hpp"

#include "app/file_utils.hpp"
#include "dcc/blender_bridge_status.hpp"
#include "dcc/blender_installations.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::app {

namespace {

constexpr std::size_t export_member_name_chars = 200;
constexpr std::size_t export_common_name_chars = 80;

// The first `max_chars` characters of the text; a byte that is not valid UTF-8 counts as one.
std::string first_chars(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t chars = 0; chars < max_chars && pos < text.size(); ++chars) {
        char32_t cp = 0;
        const std::size_t length = platform::decode_utf8_at(text, pos, cp);
        pos += length == 0 ? 1 : length;
    }
    return std::string(text.substr(0, pos));
}

}  // namespace

BridgeStatusServices default_bridge_status_services() {
    return {dcc::cached_blender_installations, dcc::collect_blender_bridge_status_list};
}

std::vector<BlenderBridgeStatus> cached_bridge_status_list(const BridgeStatusServices& services) {
    return services.statuses(services.installations(false));
}

std::optional<std::pair<std::string, std::string>> export_name_entry(std::string_view member_name,
                                                                     const nlohmann::json& member_value) {
    if (!member_value.is_object()) return std::nullopt;
    const auto common = member_value.find("commonName");
    if (common == member_value.end() || !common->is_string()) return std::nullopt;
    const std::string_view common_name = platform::trim_unicode(common->get_ref<const std::string&>());
    if (common_name.empty()) return std::nullopt;
    return std::pair{first_chars(platform::trim_unicode(member_name), export_member_name_chars),
                     first_chars(common_name, export_common_name_chars)};
}

std::optional<std::string> owned_text_or_none(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

std::optional<std::string> lossy_string_or_none(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    return lossy_utf8(path->native());
}

std::optional<std::string> utf8_text_or_none(const std::optional<std::string>& bytes) {
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return *bytes;
}

std::optional<std::string> non_blank_or_none(std::optional<std::string> text) {
    if (!text || platform::trim_unicode(*text).empty()) return std::nullopt;
    return text;
}

std::expected<void, std::string> io_error_to_message(const std::expected<void, std::error_code>& result) {
    if (!result) return std::unexpected(result.error().message());
    return {};
}

std::expected<GuardedLock::Lock, std::string> local_resource_cache_lock_error(
    std::expected<GuardedLock::Lock, Poisoned> taken) {
    if (!taken) return std::unexpected(std::string("本地资源缓存正在更新"));
    return std::move(*taken);
}

}  // namespace vantorel::app
