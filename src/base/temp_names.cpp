/*
 * Builds hidden temporary file names from the process id and a counter.
 */
#include "base/temp_names.hpp"

#include <atomic>

#include <unistd.h>

#include <fmt/format.h>

namespace vantorel::base {

namespace {

std::atomic<std::uint64_t> sequence{0};

}  // namespace

// Relaxed order is enough: the atomic add alone keeps the numbers distinct, and no other data
// depends on it.
std::uint64_t TempFileSequence::next() { return sequence.fetch_add(1, std::memory_order_relaxed); }

std::filesystem::path numbered_temp_path(const std::filesystem::path& folder, std::string_view name) {
    return folder / fmt::format(".{}.{}.{}.tmp", name, static_cast<long>(::getpid()), TempFileSequence::next());
}

}  // namespace vantorel::base
