// The compiled-in front end: pages, scripts and style sheets by request path.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/shell_types.hpp"

namespace vantorel::app {

// The table the build generates from frontend/.
platform::FileTable embedded_frontend_files();

struct FrontendFile {
    std::string media_type;
    std::string bytes;
};

// The decompressed file at `path` ("/index.html"), or a message when there is none.
std::expected<FrontendFile, std::string> read_frontend_file(platform::FileTable table, std::string_view path);

}  // namespace vantorel::app
