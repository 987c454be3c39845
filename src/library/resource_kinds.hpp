// Kind words of resources and the kind of a category.
#pragma once

#include <string>
#include <string_view>

namespace vantorel::library {

// The canonical kind word found in a text (plugin, geometry_node, material, texture, hdr,
// model, tested in that order), or a copy of the fallback when the text names none.
std::string normalize_resource_kind(std::string_view word, std::string_view fallback);

// The kind of a category name: the built-in categories by exact name, any other through
// `normalize_resource_kind` with the fallback "resource".
std::string resource_kind_for_category(std::string_view category);

}  // namespace vantorel::library
