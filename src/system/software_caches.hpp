// The caches of common programs: measuring them and emptying the ones the user picks.
//
// On this system the two application-data bases are the XDG folders: the local one is
// XDG_CACHE_HOME (else $HOME/.cache), the roaming one XDG_CONFIG_HOME (else $HOME/.config); a base
// that cannot be found gives no folders, never the current folder. Links are never followed
// inside a cache folder: they are neither counted nor touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "records/system_records.hpp"

namespace vantorel::system {

struct CacheTarget {
    std::string key;
    std::string name;
    std::string detail;
    std::vector<std::filesystem::path> paths;  // need not exist
    // Sockets and FIFOs are left in place and counted as skipped (the temporary folder, where
    // running programs keep them).
    bool keep_special_files = false;
};

// The ten targets, rebuilt from the environment, the disk and comfyui.json at every call.
std::vector<CacheTarget> known_cache_targets();

// The seven cache folders of each profile ("Default", "Guest Profile", "Profile <digits>") of a
// Chromium-style user data folder, profiles in ascending path order.
std::vector<std::filesystem::path> chromium_profile_cache_folders(const std::filesystem::path& user_data);

// Appends the folders named "cache" (any ASCII case) at most `depth` levels below `base`; a cache
// folder is not looked into, other folders are, in ascending path order.
void find_cache_folders(const std::filesystem::path& base, int depth, std::vector<std::filesystem::path>& out);

struct FolderMeasure {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
};
FolderMeasure measure_folder(const std::filesystem::path& folder);

struct CleanCounters {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t skipped = 0;
};

// Deletes one file; false when it could not. Tests replace it to make a deletion fail.
using FileRemover = std::function<bool(const std::filesystem::path&)>;
bool remove_file(const std::filesystem::path& file);

// Empties the folder and keeps it: files deleted and counted, subfolders emptied in ascending
// path order and removed, links left alone, failures counted as skipped.
void empty_folder(const std::filesystem::path& folder, CleanCounters& counters, const FileRemover& remover = remove_file,
                  bool keep_special_files = false);

// The command bodies; `at` is the command's start in Unix seconds.
SoftwareCacheScan scan_software_caches(std::uint64_t at);
SoftwareCacheCleanResult clean_software_caches(const std::vector<std::string>& keys, std::uint64_t at,
                                               const FileRemover& remover = remove_file);

}  // namespace vantorel::system
