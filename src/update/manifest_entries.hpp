// Tests on the entries of a component manifest's file list (JSON values whose "path" member names
// the file) and on the states of checked component files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "update/check_detail.hpp"

namespace vantorel::update {

// The entry's "path" when the entry is an object whose "path" is text.
std::optional<std::string> manifest_entry_path(const nlohmann::json& entry);

// True when the entry's "path" is text equal to `path`.
bool manifest_entry_has_path(std::string_view path, const nlohmann::json& entry);

// False only when the entry's "path" is text ending with ".version".
bool is_not_version_entry(const nlohmann::json& entry);

// True when the entry is an object whose member `member_name` is text equal to `value`.
bool manifest_entry_field_equals(std::string_view member_name, std::string_view value, const nlohmann::json& entry);

// (relative path, SHA-256) of a checked file whose digest is known.
std::optional<std::pair<std::string, std::string>> component_hash_entry(const CheckDetail& state);

}  // namespace vantorel::update
