// The link status of linked records: every listing checks again whether the outside file or
// folder of a linked record is still there.
#pragma once

#include "records/library_records.hpp"

namespace vantorel::library {

// The issue text of a linked record whose source is gone.
inline constexpr const char* missing_link_issue = "外部链接路径已经失效，请重新定位、复制入库或移除链接。";

// Looks only at a record whose trimmed `importMode` is "link". When the metadata of its trimmed
// `filePath` cannot be read (links followed), the record becomes "missing" with the issue text;
// otherwise a record that was exactly "missing" becomes "ready" with an empty issue, and any
// other status stays. Changes the record in place only; never fails.
void refresh_link_status(LocalResourceFile& record);

}  // namespace vantorel::library
