#include "library/category_sections.hpp"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "app/file_utils.hpp"
#include "app/folder_layout.hpp"
#include "app/json_files.hpp"
#include "library/resource_vocabulary.hpp"
#include "platform/guarded.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {
namespace {

using SectionMap = std::map<std::string, std::vector<LocalResourceSection>>;

// Last-write time (seconds, nanoseconds) and size of a store file.
struct FileSignature {
    long long seconds = 0;
    long nanoseconds = 0;
    long long size = 0;
    bool operator==(const FileSignature&) const = default;
};

struct CachedSections {
    std::optional<FileSignature> signature;
    SectionMap sections;
};

Guarded<std::map<std::string, CachedSections>>& resource_sections_cache() {
    static Guarded<std::map<std::string, CachedSections>> cache;
    return cache;
}

std::optional<FileSignature> file_signature(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileSignature{static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec,
                         static_cast<long long>(info.st_size)};
}

SectionMap read_sections(const std::filesystem::path& store_path) {
    auto text = app::read_optional_text_file(store_path);
    if (!text || !*text) return {};
    auto store = json::from_text<LocalResourceCategoryStore>(**text);
    if (!store) return {};
    return std::move(store->sections);
}

}  // namespace

std::string normalize_category_section(std::string_view category, std::string_view section) {
    const std::string_view name = app::trim_unicode_whitespace(category);
    if ((name == "模型" || name == "材质") && section.starts_with("custom-")) return std::string(section);
    if (name == "模型") return parse_model_section(section).value_or("");
    if (name == "材质") return app::renderer_family_key(section);
    if (name == "灵感") return parse_inspiration_section(section).value_or("");
    return {};
}

SectionMap load_resource_sections(const std::filesystem::path& library_dir) {
    const std::filesystem::path store_path = app::resource_categories_path(library_dir);
    const std::optional<FileSignature> signature = file_signature(store_path);
    // A holder that failed midway leaves the map as it was; the cache goes on with it.
    auto cache = resource_sections_cache().lock_ignoring_poison();
    const std::string key = store_path.native();
    if (const auto found = cache->find(key); found != cache->end() && found->second.signature == signature) {
        return found->second.sections;
    }
    SectionMap sections = read_sections(store_path);
    (*cache)[key] = CachedSections{signature, sections};
    return sections;
}

}  // namespace vantorel::library
