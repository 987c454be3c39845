// The folders one walk has entered, by device and inode, so that a walk that follows links
// enters each folder once and a link to an ancestor ends there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <set>
#include <utility>

namespace vantorel::base {

class VisitedFolders {
public:
    // True when the folder (links followed) was not entered before; it is remembered now. False
    // for a repeat or a folder that cannot be looked at.
    bool enter(const std::filesystem::path& folder) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0) return false;
        return entered_.emplace(info.st_dev, info.st_ino).second;
    }

private:
    std::set<std::pair<dev_t, ino_t>> entered_;
};

}  // namespace vantorel::base
