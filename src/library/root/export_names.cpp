/*
 * Turns one member of an export names object into a trimmed, shortened key and name, or rejects
 * it.
 */
#include "library/root/export_names.hpp"

#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace {

constexpr std::size_t export_member_name_chars = 200;
constexpr std::size_t export_common_name_chars = 80;

}  // namespace

std::optional<std::pair<std::string, std::string>> export_name_entry(std::string_view member_name,
                                                                     const nlohmann::json& member_value) {
    if (!member_value.is_object()) return std::nullopt;
    const auto common = member_value.find("commonName");
    if (common == member_value.end() || !common->is_string()) return std::nullopt;
    // Only a blank common name rejects the member; a blank member name passes and yields an empty
    // key.
    const std::string_view common_name = platform::trim_unicode(common->get_ref<const std::string&>());
    if (common_name.empty()) return std::nullopt;
    // Trimmed before cutting, so leading spaces use up none of the 200 characters.
    return std::pair{platform::first_unicode_chars(platform::trim_unicode(member_name), export_member_name_chars),
                     platform::first_unicode_chars(common_name, export_common_name_chars)};
}

}  // namespace vantorel::library
