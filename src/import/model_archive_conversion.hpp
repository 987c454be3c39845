// Turning the library's model archives that are not ZIP files (7z, rar, tar and compressed tar)
// into ZIP packages beside them, with an archiver installed on this computer.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "records/import_records.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// A 模型 record (trimmed category) whose trimmed file path names an existing file with an archive
// extension other than zip.
bool is_non_zip_model_archive_record(const LocalResourceFile& record);

// The ZIP name of an archive file name: the name without the first matching suffix of ".tar.gz",
// ".tar.bz2", ".tar.xz", ".7z", ".rar", ".tar", ".gz", ".bz2", ".xz" (ASCII case ignored) and
// ".zip"; none when no suffix matches or the rest is blank.
std::optional<std::string> converted_zip_name(std::string_view archive_name);

// Converts one record's archive: extracts it into a work folder of the active workspace's temp
// folder, packs the files into a staging ZIP beside the archive (sorted, Deflate, 1980-01-01
// 00:00:00), reads the staging ZIP back in full, moves it to the target name, points the record
// at it under the library lock and deletes the archive unless the record is linked. Answers
// whether the source archive was kept (a linked record), or the message of the step that failed.
// The staging file and the work folder never survive.
std::expected<bool, std::string> convert_model_archive_to_zip(const LocalResourceFile& record);

// Converts every candidate record of the active workspace and the shared library, one after the
// other; each failure adds "<title>：<message>" to the errors.
ModelArchiveConversionResult convert_all_non_zip_model_archives();

// Test seam: called right before the record is updated, once the target ZIP is in place.
class ScopedConversionCommitHook {
public:
    explicit ScopedConversionCommitHook(std::function<void()> hook);
    ~ScopedConversionCommitHook();
    ScopedConversionCommitHook(const ScopedConversionCommitHook&) = delete;
    ScopedConversionCommitHook& operator=(const ScopedConversionCommitHook&) = delete;
};

}  // namespace vantorel::library
