// Folding the files of an older library folder, one by one, into the folder of the current
// layout (the layout upgrade moves whole older folders with it and removes them afterwards).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vantorel::library {

// Brings one file of an older library folder to `destination`; succeeds at once for anything
// that is not a regular file (links are not followed).
// - records/library.db onto an existing database: the source rows whose id and whose path (below
//   its library folder) the target does not hold are written into the target in one transaction
//   ("源资源数据库路径无效" / "目标资源数据库路径无效" without a library folder; "开始合并资源数据库失败：" /
//   "提交资源数据库合并失败：" + SQLite's text; the open's, the read's and the row writer's
//   messages). Its -wal and -shm companions are never copied.
// - a library.db copied as a file is checkpointed first, so that what its write-ahead log holds
//   is in the copy ("整理旧版资源数据库失败：" + SQLite's text).
// - a state file (installed.json, resource-files.json, resource-categories.json,
//   resource-render-queue.json) that both sides hold as files is merged entry by entry
//   (`merge_state_file`; its messages answer).
// - any other file: nothing when the destination is the same content; else a copy at the
//   destination, or beside it under a free name when something is there already (a folder
//   included).
// Nothing at the source is changed except the checkpoint; copying errors answer the system's text.
std::expected<void, std::string> merge_legacy_library_file(const std::filesystem::path& source,
                                                           const std::filesystem::path& destination);

}  // namespace vantorel::library
