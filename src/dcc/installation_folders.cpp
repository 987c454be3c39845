#include "dcc/installation_folders.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::dcc {

namespace {

bool entry_is(const std::filesystem::directory_entry& entry, std::filesystem::file_type type) {
    std::error_code ec;
    const auto status = entry.symlink_status(ec);
    return !ec && status.type() == type;
}

std::optional<std::string> entry_name(const std::filesystem::directory_entry& entry) {
    return base::path_file_name(entry.path());
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::vector<std::filesystem::directory_entry> sorted_directory_entries(const std::filesystem::path& folder) {
    std::vector<std::filesystem::directory_entry> entries;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    std::ranges::sort(entries, [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    return entries;
}

std::optional<std::string> version_folder_name(const std::filesystem::directory_entry& entry) {
    if (!entry_is(entry, std::filesystem::file_type::directory)) return std::nullopt;
    auto name = entry_name(entry);
    if (!name || !base::is_valid_utf8(*name) || name->empty() || !is_ascii_digit(name->front())) return std::nullopt;
    return name;
}

bool is_extraction_cache_entry(const std::filesystem::directory_entry& entry) {
    if (!entry_is(entry, std::filesystem::file_type::directory)) return false;
    const auto name = entry_name(entry);
    return name && name->size() == 20 && std::ranges::all_of(*name, [](char c) {
               return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace vantorel::dcc
