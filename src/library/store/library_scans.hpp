// The folder scans of the library refresh: each walks a library folder and adds the resources it
// finds to a record list, or refreshes the records already there, in place. A folder that cannot
// be listed contributes nothing, an entry that cannot be read is skipped and a folder that
// cannot be created is left alone; nothing is reported. Scans that follow links to folders enter
// each folder once per walk (known by device and inode), so a link back up a tree ends the walk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/library_records.hpp"

namespace vantorel::library {

// The first of `relative_path_segments(root, parent of file)`; "" when there is none or the file
// has no parent.
std::string first_folder_below(const std::filesystem::path& root, const std::filesystem::path& file);

// Records every visible file of the tree that is not a side preview with `local_file_record`:
// the first folder below `root` is its category (else `default_category`), the second its
// subcategory. Links to folders are not entered.
void scan_resource_folder_into(std::vector<LocalResourceFile>& records, const std::filesystem::path& root,
                               const std::filesystem::path& folder, std::string_view default_category);

// Creates the folder and scans its asset folders with the category of the kind.
void scan_category_folder_into(std::vector<LocalResourceFile>& records, const std::filesystem::path& folder,
                               std::string_view kind);

// Walks the subfolders of `folder` (links followed; files directly in a folder are not looked
// at). A folder with a meta.json file is an asset folder, whose subfolders are not scanned: its
// record, built from the manifest with the section and subcategory of its place below the
// category folder `category_folder`, is merged into the list.
void scan_asset_folders_into(std::vector<LocalResourceFile>& records, const std::filesystem::path& category_folder,
                             const std::filesystem::path& folder, std::string_view kind, std::string_view category);

// Merges the record of every JSON file of the tree other than meta.json (a geometry-node
// manifest, with the .blend and .webp of its stem) into the list; links followed.
void scan_geometry_node_manifests(std::vector<LocalResourceFile>& records, const std::filesystem::path& category_folder,
                                  const std::filesystem::path& folder);

// Records the material files of the tree that lie outside asset folders and material texture
// folders: .mat and .zip files only with a preview image beside them, the other material files
// always.
void scan_loose_material_files(std::vector<LocalResourceFile>& records, const std::filesystem::path& category_folder,
                               const std::filesystem::path& folder);

// Adds or refreshes the record of every archive with a preview image beside it in the folder
// tree (links followed) as a managed model file of `category_folder`.
void scan_model_archives(std::vector<LocalResourceFile>& records, const std::filesystem::path& category_folder,
                         const std::filesystem::path& folder);

// The same walk for a linked model folder: each archive becomes a linked model record below
// `root` with the subcategory and origin given.
void scan_linked_model_archives(std::vector<LocalResourceFile>& records, const std::filesystem::path& root,
                                const std::filesystem::path& folder, std::string_view subcategory,
                                std::string_view origin);

// Rescans every folder that a record of the list names (a texture or HDR folder, or a linked
// model folder; collected before anything is added): new files get records with the folder
// record's subcategory, import mode and origin.
void rescan_linked_folders(std::vector<LocalResourceFile>& records);

}  // namespace vantorel::library
