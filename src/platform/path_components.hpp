// Paths taken apart the way the path functions see them, without looking at the disk.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace vantorel::platform {

struct PathComponent {
    enum class Kind { Root, CurDir, ParentDir, Normal } kind;
    std::string_view text;
};

// The components of a path: "/" for the root, "." only when the path starts with it, ".." and
// the names; repeated and trailing separators are dropped. The texts point into `path`.
std::vector<PathComponent> path_components(std::string_view path);

// Whether `path` is `folder` or lies below it, compared whole component by whole component:
// "/a/b" holds "/a/b" and "/a/b/c" but not "/a/bc". Nothing is resolved, ".." included
// ("/a/b/../c" counts as inside "/a/b"), so a caller that cares where a path leads on disk
// resolves both first.
bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace vantorel::platform
