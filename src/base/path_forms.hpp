// Text forms of paths. The front end receives paths in these forms and keys are built from them;
// they are texts only and are never turned back into paths (a "\" inside a Linux file name
// becomes "/" here too).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantorel::base {

// The path as text (invalid UTF-8 replaced by U+FFFD) with every "\" turned into "/".
std::string to_forward_slash_path(const std::filesystem::path& path);

// The resolved absolute path (links followed) in forward-slash form; the path unchanged, in
// forward-slash form, when it cannot be resolved (for example when it does not exist).
std::string canonical_slash_path(const std::filesystem::path& path);

// The canonical slash forms of many paths within one operation (a page of records): each folder is
// resolved once, and a path in a folder resolved before costs one `lstat`. Every form equals what
// `canonical_slash_path` gives for the file system as it stood when the path's folder was first
// resolved; keep one only for the length of an operation.
class CanonicalPathCache {
public:
    std::string canonical_slash_path(const std::filesystem::path& path);
    // The same for a path asked about once (an entry of a whole list): its folder is remembered,
    // the path itself is not.
    std::string canonical_slash_path_once(const std::filesystem::path& path);

    // Whether both paths have the same canonical slash form; equal texts need no file system.
    bool same(const std::filesystem::path& a, const std::filesystem::path& b);

private:
    std::string resolve(const std::filesystem::path& path);

    std::unordered_map<std::string, std::optional<std::filesystem::path>> folders_;  // resolved, none when not
    std::unordered_map<std::string, std::string> paths_;
};

// The canonical slash form without trailing "/"; the root stays "/".
std::string canonical_path_key(const std::filesystem::path& path);

// The trimmed text; when it lies under `base` (whole components), the part below the base ("" for
// the base itself), else the whole text; then its canonical slash form.
std::string relative_path_key(std::string_view path_text, const std::filesystem::path& base);

// The folder joined with the name.
std::filesystem::path join_owned_component(const std::filesystem::path& folder, const std::filesystem::path& name);

}  // namespace vantorel::base
