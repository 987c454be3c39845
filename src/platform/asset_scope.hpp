// The asset protocol's allow-list: the folders (with everything below them) and single files the
// front end may load. Both shells ask the same checker, so they cannot disagree about a path.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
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

    // The allowed folders (canonical), in the order they were first allowed.
    std::vector<std::filesystem::path> allowed_directories() const;

    // Test hook: while a text is set, every allow_directory and allow_file call fails with it,
    // as a shell would whose protocol refuses to grow.
    void refuse_for_test(std::optional<std::string> text);

    // The allowed single files (canonical), in the order they were first allowed.
    std::vector<std::filesystem::path> allowed_files() const;

    // Test hook: from now on, allowing this one path (as a folder or as a file) fails with
    // `text`; other paths are unaffected. Compared in canonical form.
    void refuse_path_for_test(const std::filesystem::path& path, std::string text);

private:
    mutable std::shared_mutex mutex_;
    std::vector<std::filesystem::path> folders_;
    std::vector<std::filesystem::path> files_;
    std::optional<std::string> refusal_;
    std::map<std::filesystem::path, std::string> path_refusals_;
};

}  // namespace vantorel::platform
