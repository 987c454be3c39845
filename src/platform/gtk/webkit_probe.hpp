// Asks the WebKitGTK runtime for its version without linking it: the library is loaded at run
// time, so a missing library means no version rather than a program that cannot start.
#pragma once

#include <optional>
#include <string>

namespace vantorel::platform {

// "major.minor.micro" of libwebkit2gtk-4.1, or none when the library or its version functions
// cannot be loaded.
std::optional<std::string> probe_webkit_runtime_version();

}  // namespace vantorel::platform
