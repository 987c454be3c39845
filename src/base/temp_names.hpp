// Names for temporary files: one process-wide sequence numbers them, so that two writes of this
// process never pick the same name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vantorel::base {

class TempFileSequence {
public:
    // The next number; the first one a process hands out is 0.
    static std::uint64_t next();
};

// `<folder>/.<name>.<pid>.<n>.tmp`, n the next number of the sequence.
std::filesystem::path numbered_temp_path(const std::filesystem::path& folder, std::string_view name);

}  // namespace vantorel::base
