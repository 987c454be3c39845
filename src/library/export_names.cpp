#include "library/export_names.hpp"

#include "platform/unicode_text.hpp"

namespace vantorel::library {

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

}  // namespace vantorel::library
