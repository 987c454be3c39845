// The folder of the update package, where the helper writes its log, the installer's log and the
// result. The folder belongs to the user who downloaded the update while the helper runs as root,
// so every file there is reached through the folder's handle and never through a link: a link
// planted under one of these names must not make the helper empty, write or delete another file.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace vantorel::updater {

class UpdateFolder {
public:
    // Opens the folder holding `package` (its last component is not followed when it is a link).
    static std::expected<UpdateFolder, std::string> open_for(const std::filesystem::path& package);

    // The name of `path` when it names an entry directly inside this folder (its parent, however
    // spelled, is this very folder and its last component is a plain name); none otherwise.
    std::optional<std::string> name_in_folder(const std::filesystem::path& path) const;

    // Whether `name` is a regular file (a link is not).
    bool is_regular_file(const std::string& name) const;
    // Creates `name` or empties the regular file of that name.
    std::expected<void, std::string> empty_file(const std::string& name) const;
    // Appends to `name`, creating it; false when that failed.
    bool append(const std::string& name, std::string_view text) const;
    // Deletes `name` when it is a regular file; false when nothing was deleted.
    bool remove_regular_file(const std::string& name) const;
    // Writes the bytes to a new sibling and renames it over `name` (a link there is replaced,
    // never followed).
    std::expected<void, std::string> replace_file(const std::string& name, std::string_view bytes) const;
    // Opens the regular file `name` for reading.
    std::expected<platform::UniqueFd, std::string> open_regular_for_reading(const std::string& name) const;

    int fd() const { return folder_.get(); }

private:
    explicit UpdateFolder(platform::UniqueFd folder) : folder_(std::move(folder)) {}
    platform::UniqueFd folder_;
};

// The text of a system error number.
std::string system_error_text(int error_number);

}  // namespace vantorel::updater
