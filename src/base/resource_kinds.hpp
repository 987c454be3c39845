// Kind words of resources and the kind of a category.
#pragma once

#include <string>
#include <string_view>
#include <filesystem>
#include <optional>
#include <vector>
#include "records/library_records.hpp"

namespace vantorel::base {

// The canonical kind word found in a text (plugin, geometry_node, material, texture, hdr,
// model, tested in that order), or a copy of the fallback when the text names none.
std::string normalize_resource_kind(std::string_view word, std::string_view fallback);

// The kind of a category name: the built-in categories by exact name, any other through
// `normalize_resource_kind` with the fallback "resource".
std::string resource_kind_for_category(std::string_view category);

// The kind word of a record: its `assetType` normalised, with the kind of its category as the
// fallback; "resource" when neither names a kind.
std::string resource_record_kind(const LocalResourceFile& record);

}  // namespace vantorel::base
