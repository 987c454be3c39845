/*
 * Resolves paths through the file system and writes the result as forward-slash text that can be
 * compared as a key. A path that cannot be resolved falls back to its own text, so no caller gets
 * an error to handle. CanonicalPathCache reaches the same text with fewer lookups: it tries
 * paths_, then resolves the parent folder once through folders_ and appends the name. The cache
 * takes no lock, so threads must not share one without their own.
 */
#include "base/path_forms.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/file_utils.hpp"

namespace vantorel::base {

namespace {

std::filesystem::path canonical_or_unchanged(const std::filesystem::path& path) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    if (error) return path;
    return resolved;
}

// An absolute path of plain components below the root: no ".", "..", empty component or trailing
// "/". Its resolved form is its folder's followed by its name unless the name is a link.
bool plain_absolute_path(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // The root is refused because it has no name to append to a folder.
    if (text.size() < 2 || text.front() != '/' || text.back() == '/') return false;
    std::size_t start = 1;
    // "/a/b" yields "a" and "b", then start is 5, past the size of 4, and the loop ends. "/a//b"
    // yields an empty part at index 3 and is refused.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view part(text.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::string to_forward_slash_path(const std::filesystem::path& path) {
    std::string text = lossy_utf8(path.native());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::string canonical_slash_path(const std::filesystem::path& path) {
    return to_forward_slash_path(canonical_or_unchanged(path));
}

std::string CanonicalPathCache::canonical_slash_path(const std::filesystem::path& path) {
    if (auto found = paths_.find(path.native()); found != paths_.end()) return found->second;
    std::string form = resolve(path);
    paths_.emplace(path.native(), form);
    return form;
}

std::string CanonicalPathCache::canonical_slash_path_once(const std::filesystem::path& path) {
    // A path stored by canonical_slash_path is still used here; a new one is not added, so a long
    // list does not grow paths_.
    if (auto found = paths_.find(path.native()); found != paths_.end()) return found->second;
    return resolve(path);
}

bool CanonicalPathCache::same(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.native() == b.native() || canonical_slash_path(a) == canonical_slash_path(b);
}

std::string CanonicalPathCache::resolve(const std::filesystem::path& path) {
    // base:: selects the free function. The unqualified name would be the member, which calls
    // resolve again without end.
    if (!plain_absolute_path(path)) return base::canonical_slash_path(path);
    struct stat info {};
    // A path that is not there (or not reachable) does not resolve: it stands as it is.
    if (::lstat(path.c_str(), &info) != 0) return to_forward_slash_path(path);
    // A link's target may lie in another folder, so the folder's resolved form plus the link's
    // name would be wrong.
    if (S_ISLNK(info.st_mode)) return base::canonical_slash_path(path);
    const std::filesystem::path folder = path.parent_path();
    // A new entry starts as none and stays so if resolving fails; the folder is then not tried
    // again, and its later paths resolve one by one.
    auto [entry, added] = folders_.try_emplace(folder.native());
    if (added) {
        std::error_code error;
        auto resolved = std::filesystem::canonical(folder, error);
        if (!error) entry->second = std::move(resolved);
    }
    // The folder was there a moment ago; one that went since resolves the path on its own.
    if (!entry->second) return base::canonical_slash_path(path);
    // With /lib a link to /data/lib, "/lib/a.png" becomes "/data/lib/a.png".
    return to_forward_slash_path(*entry->second / path.filename());
}

std::string canonical_path_key(const std::filesystem::path& path) {
    // An unresolved path keeps its trailing slashes until the loop below, which turns "/gone/a//"
    // into "/gone/a".
    std::string key = canonical_slash_path(path);
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

std::string relative_path_key(std::string_view path_text, const std::filesystem::path& base) {
    const std::string trimmed(trim_unicode_whitespace(path_text));
    const auto parts = path_component_texts(trimmed);
    const auto base_parts = path_component_texts(base);

    std::string chosen = trimmed;
    // The size test must come first: std::equal reads as many parts as the base has.
    if (base_parts.size() <= parts.size() && std::equal(base_parts.begin(), base_parts.end(), parts.begin())) {
        chosen.clear();
        for (std::size_t i = base_parts.size(); i < parts.size(); ++i) {
            // For base /data/lib, "/data/lib/tex/a.png" gives "tex/a.png". The test for "/" avoids
            // a doubled slash when the first part kept is the root itself.
            if (!chosen.empty() && chosen.back() != '/') chosen.push_back('/');
            chosen += parts[i];
        }
    }
    return canonical_slash_path(chosen);
}

// The name must be relative: operator/ drops the folder when its right side is absolute.
std::filesystem::path join_owned_component(const std::filesystem::path& folder, const std::filesystem::path& name) {
    return folder / name;
}

}  // namespace vantorel::base
