// The asset protocol's allow-list: the folders (with everything below them) and single files the
// front end may load. Both shells ask the same checker, so they cannot disagree about a path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace vantorel::platform {

// An allowed file, opened. Its bytes are read through `fd`, never by name again, so a link
// swapped in after the check cannot redirect the read.
struct OpenedAsset {
    UniqueFd fd;
    std::filesystem::path path;  // canonical, as checked
    std::uint64_t size = 0;
};

// How a checked path is opened beneath its allowed folder.
enum class BeneathOpen {
    Automatic,  // openat2 with RESOLVE_BENEATH, or the walk where the kernel lacks it
    Walk,       // one O_NOFOLLOW step per component from the folder's descriptor
};

class AssetScope {
public:
    // Allows an existing folder and everything below it. The entry is stored in canonical form.
    std::expected<void, std::string> allow_directory(const std::filesystem::path& folder);
    // Allows the files directly inside an existing folder, none of its sub-folders. Stored in
    // canonical form.
    std::expected<void, std::string> allow_directory_without_subfolders(const std::filesystem::path& folder);
    // Allows one existing file.
    std::expected<void, std::string> allow_file(const std::filesystem::path& file);

    // True when the path's canonical form is an allowed file, a file inside an allowed folder or
    // a file directly inside a folder allowed without its sub-folders. Folders are never served,
    // and a path that does not resolve is not allowed.
    bool is_allowed(const std::filesystem::path& path) const;

    // Checks the path as is_allowed does, then opens it beneath the allowed folder it lies in (for
    // an allowed single file: beneath that file's folder) without following any link, and
    // answers the descriptor. A path that changed between the check and the open so that it
    // now passes through a link, or is no longer a regular file, is refused. Serve from the
    // descriptor: opening the checked path again by name would undo the check.
    std::expected<OpenedAsset, std::string> open(const std::filesystem::path& path) const;

    // The allowed folders (canonical), in the order they were first allowed.
    std::vector<std::filesystem::path> allowed_directories() const;
    // The folders allowed without their sub-folders (canonical), in the order first allowed.
    std::vector<std::filesystem::path> allowed_directories_without_subfolders() const;

    // Test hook: while a text is set, every allow_directory, allow_directory_without_subfolders
    // and allow_file call fails with it, as a shell would whose protocol refuses to grow.
    void refuse_for_test(std::optional<std::string> text);

    // The allowed single files (canonical), in the order they were first allowed.
    std::vector<std::filesystem::path> allowed_files() const;

    // Test hook: from now on, allowing this one path (as a folder or as a file) fails with
    // `text`; other paths are unaffected. Compared in canonical form.
    void refuse_path_for_test(const std::filesystem::path& path, std::string text);

    // Test hook: `open` runs this between its check and its open, with the checked canonical path.
    void before_open_for_test(std::function<void(const std::filesystem::path&)> hook);
    // Test hook: the way `open` opens (Automatic unless set).
    void open_method_for_test(BeneathOpen method);

private:
    struct Checked {
        std::filesystem::path path;    // canonical
        std::filesystem::path anchor;  // the allowed folder it lies in, or an allowed file's folder
    };
    std::expected<Checked, std::string> check(const std::filesystem::path& path) const;

    mutable std::shared_mutex mutex_;
    std::expected<std::filesystem::path, std::string> checked_folder(const std::filesystem::path& folder) const;

    std::vector<std::filesystem::path> folders_;
    std::vector<std::filesystem::path> shallow_folders_;
    std::vector<std::filesystem::path> files_;
    std::optional<std::string> refusal_;
    std::map<std::filesystem::path, std::string> path_refusals_;
    std::function<void(const std::filesystem::path&)> before_open_;
    BeneathOpen open_method_ = BeneathOpen::Automatic;
};

}  // namespace vantorel::platform
