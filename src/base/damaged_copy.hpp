// The copy kept of a state file that does not read before it is replaced.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantorel::base {

// Keeps the bytes of a state file that is about to be replaced although it does not read, flushed,
// under the first free name <file name>.damaged-<unix seconds>[-<n>] beside it. Answers the
// system's error text when no copy could be made (a partial copy is removed).
std::expected<void, std::string> keep_damaged_copy(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vantorel::base
