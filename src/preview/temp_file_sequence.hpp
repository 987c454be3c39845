// The process-wide counter that numbers temporary files of atomic JSON writes (the render queue
// store and the asset manifest rewrite), so two writes never share a temporary name.
#pragma once

#include <atomic>
#include <cstdint>

namespace vantorel::preview {

class TempFileSequence {
public:
    // The next value; the first value handed out is 1.
    static std::uint64_t next() { return counter_.fetch_add(1, std::memory_order_relaxed) + 1; }

private:
    static inline std::atomic<std::uint64_t> counter_{0};
};

}  // namespace vantorel::preview
