// The Blender export names file of a workspace, read member by member for the desktop sync.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorel::library {

// ---- desktop sync ----------------------------------------------------------------------------

// A member of the "names" object of a workspace's Blender export names file: (the trimmed member
// name cut to 200 characters, the trimmed "commonName" cut to 80 characters) when the value is
// an object whose "commonName" is text that is not blank; else none.
std::optional<std::pair<std::string, std::string>> export_name_entry(std::string_view member_name,
                                                                     const nlohmann::json& member_value);

}  // namespace vantorel::library
