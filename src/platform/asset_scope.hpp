// The asset protocol's allow-list: the folders (with everything below them) and single files the
// front end may load. Both shells ask the same checker, so they cannot disagree about a path.
#pragma once

#include <expected>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vantorel::platform {

class AssetScope {
public:
    // Allows an existing folder and everything below it. The entry is stored in canonical form.
    std::expected<void, std::string> allow_directory(const std::filesystem::path& folder);
    // Allows one existing file.
    std::expected<void, std::string> allow_file(const std::filesystem::path& file);

    // True when the path's canonical form is an allowed file or a file inside an allowed folder.
    // Folders are never served, and a path that does not resolve is not allowed.
    bool is_allowed(const std::filesystem::path& path) const;

    // The canonical path of an allowed file, or a message.
    std::expected<std::filesystem::path, std::string> resolve(const std::filesystem::path& path) const;

private:
    mutable std::shared_mutex mutex_;
    std::vector<std::filesystem::path> folders_;
    std::vector<std::filesystem::path> files_;
};

}  // namespace vantorel::platform
