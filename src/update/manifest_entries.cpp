#include "update/manifest_entries.hpp"

namespace vantorel::update {

bool manifest_entry_field_equals(std::string_view member_name, std::string_view value, const nlohmann::json& entry) {
    if (!entry.is_object()) return false;
    const auto member = entry.find(member_name);
    return member != entry.end() && member->is_string() && member->get_ref<const std::string&>() == value;
}

std::optional<std::string> manifest_entry_path(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto path = entry.find("path");
    if (path == entry.end() || !path->is_string()) return std::nullopt;
    return path->get<std::string>();
}

bool manifest_entry_has_path(std::string_view path, const nlohmann::json& entry) {
    return manifest_entry_field_equals("path", path, entry);
}

bool is_not_version_entry(const nlohmann::json& entry) {
    const auto path = manifest_entry_path(entry);
    return !path || !path->ends_with(".version");
}

std::optional<std::pair<std::string, std::string>> component_hash_entry(const CheckDetail& state) {
    if (!state.actual_sha256) return std::nullopt;
    return std::pair(state.file, *state.actual_sha256);
}

}  // namespace vantorel::update
