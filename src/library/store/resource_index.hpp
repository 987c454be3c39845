// The path index of a record list.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "records/library_records.hpp"

namespace vantorel::library {

// Canonical slash form of a record's `filePath` → its position in the list.
using ResourcePathIndex = std::unordered_map<std::string, std::size_t>;

// When two records share a path, the later position wins.
ResourcePathIndex index_resources_by_path(const std::vector<LocalResourceFile>& records);

}  // namespace vantorel::library
