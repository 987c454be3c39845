// Checks that the folders of src/ keep their layers: every include of one of our own headers stays
// within what the including folder links, as listed in src/layers.txt, and only the GTK shell
// includes GTK, WebKit and X headers.
//
// The table has one line per folder, `#` comments and blank lines ignored:
//
//   <folder> <cmake-target> [<folder it links> ...]
//
// A folder may include its own headers and those of every folder it reaches through its links.
// Folders that build into the same target are one layer and may include each other. A folder
// covers its subfolders unless a subfolder has a line of its own.
#pragma once

#include <expected>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::layers {

// Every finding for the tree under `source_dir`, one report line each: problems of the table
// first, then the findings of each source file by path and line. Paths are printed as
// `source_dir / <path in the tree>`. The error is for a table or a folder that cannot be read.
std::expected<std::vector<std::string>, std::string> check_layers(const std::filesystem::path& source_dir,
                                                                  const std::filesystem::path& table_file);

// The command line `layer_check <src-dir> <table-file>`: findings on `out`, exit status 0 when
// there are none, 1 when there are, 2 when the check could not run.
int run_layer_check(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace vantorel::layers
