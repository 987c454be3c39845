// Download targets: the safe file name of a download and the folder of the update packages.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/download_reservation.hpp"

namespace vantorel::update {

// The folder of the update packages and of the update helper's logs and result: `updates` in the
// `vantorel` folder of the library root. Only the path; nothing is created.
std::filesystem::path update_download_directory();

// The file name a download is saved under: the suggested name when it is not blank after
// trimming, else the last segment of the URL's path as it is written (percent escapes kept; a
// URL without a hierarchical path, or one that does not parse, gives none). Quotes, * / : < > ?
// \ | and control characters become "_", white space and then dots are trimmed from both ends,
// and "vantorel-manager.msi" stands for a name with nothing left.
std::string safe_download_file_name(std::string_view suggested_name, std::string_view url);

// The safe file name, with ".msi" appended unless its extension already is "msi" in any case.
std::string update_package_file_name(std::string_view suggested_name, std::string_view url);

// The reservation of a download target lives in base/download_reservation.hpp; these names keep
// the update's callers as they were.
using base::commit_reserved_download;
using base::DownloadMarker;
using base::DownloadReservation;
using base::reserve_unique_download_target;

}  // namespace vantorel::update
