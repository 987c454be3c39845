#include "search/vector_scan.hpp"

#include <cstring>

namespace vantorel::search {

// Named apart from the rest of the folder's files, which a batch build compiles together.
namespace scan_kernels {
namespace {

constexpr std::size_t dimensions = 512;

using V4 = float __attribute__((vector_size(16)));
using V8 = float __attribute__((vector_size(32)));
using V16 = float __attribute__((vector_size(64)));
// The same read from any float address (unaligned loads); no function passes the wide ones by
// value, so nothing depends on the baseline's calling convention for them.
using V4u = float __attribute__((vector_size(16), aligned(4), may_alias));
using V8u = float __attribute__((vector_size(32), aligned(4), may_alias));
using V16u = float __attribute__((vector_size(64), aligned(4), may_alias));
#define VANTOREL_LOAD(type, pointer) (*reinterpret_cast<const type*>(pointer))

// The four lane totals (m + (m + 4)) + ((m + 8) + (m + 12)) as (0 + 1) + (2 + 3).
inline float finish(V4 s0, V4 s1, V4 s2, V4 s3) {
    const V4 total = (s0 + s1) + (s2 + s3);
    return (total[0] + total[1]) + (total[2] + total[3]);
}

// The total of 8-lane low and high halves (lanes 0-7 and 8-15 of the 16 partial sums), and of
// one 16-lane vector, into `dest`. Macros rather than functions: no function takes the wide
// vectors by value outside the code compiled for their width.
#define VANTOREL_FINISH_HALVES(dest, low, high)        \
    do {                                                \
        V4 s_[4];                                       \
        std::memcpy(&s_[0], &(low), sizeof(V8));        \
        std::memcpy(&s_[2], &(high), sizeof(V8));       \
        (dest) = finish(s_[0], s_[1], s_[2], s_[3]);    \
    } while (false)
#define VANTOREL_FINISH_QUARTERS(dest, sums)            \
    do {                                                \
        V4 s_[4];                                       \
        std::memcpy(s_, &(sums), sizeof(V16));          \
        (dest) = finish(s_[0], s_[1], s_[2], s_[3]);    \
    } while (false)

void dot_rows_128(const float* query, const float* rows, std::size_t count, float* out) {
    for (std::size_t r = 0; r < count; ++r) {
        const float* row = rows + r * dimensions;
        V4 sums[4] = {};
        for (std::size_t i = 0; i < dimensions; i += 16)
            for (std::size_t j = 0; j < 4; ++j) sums[j] += VANTOREL_LOAD(V4u, query + i + 4 * j) * VANTOREL_LOAD(V4u, row + i + 4 * j);
        out[r] = finish(sums[0], sums[1], sums[2], sums[3]);
    }
}

// One row after another: a single stream through memory keeps the hardware prefetcher ahead
// (several rows at a time, for shorter chains of dependent additions, measured slower: the scan
// waits on memory, not on the additions).
__attribute__((target("avx2"))) void dot_rows_256(const float* query, const float* rows, std::size_t count,
                                                  float* out) {
    for (std::size_t r = 0; r < count; ++r) {
        const float* row = rows + r * dimensions;
        V8 low = {};
        V8 high = {};
        for (std::size_t i = 0; i < dimensions; i += 16) {
            low += VANTOREL_LOAD(V8u, query + i) * VANTOREL_LOAD(V8u, row + i);
            high += VANTOREL_LOAD(V8u, query + i + 8) * VANTOREL_LOAD(V8u, row + i + 8);
        }
        VANTOREL_FINISH_HALVES(out[r], low, high);
    }
}

// Products and sums stay separate instructions: the search folder is compiled with
// -ffp-contract=off, so the compiler never fuses them into the multiply-adds that AVX-512F offers
// (the tests compare every width's bits with the baseline's).
__attribute__((target("avx512f"))) void dot_rows_512_lanes(const float* query, const float* rows, std::size_t count,
                                                           float* out) {
    for (std::size_t r = 0; r < count; ++r) {
        const float* row = rows + r * dimensions;
        V16 sums = {};
        for (std::size_t i = 0; i < dimensions; i += 16) sums += VANTOREL_LOAD(V16u, query + i) * VANTOREL_LOAD(V16u, row + i);
        VANTOREL_FINISH_QUARTERS(out[r], sums);
    }
}

VectorWidth detect_width() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return VectorWidth::bits512;
    if (__builtin_cpu_supports("avx2")) return VectorWidth::bits256;
    return VectorWidth::bits128;
}

#undef VANTOREL_LOAD
#undef VANTOREL_FINISH_HALVES
#undef VANTOREL_FINISH_QUARTERS

}  // namespace
}  // namespace scan_kernels

VectorWidth widest_vector_width() {
    static const VectorWidth width = scan_kernels::detect_width();
    return width;
}

bool vector_width_supported(VectorWidth width) {
    return static_cast<int>(width) <= static_cast<int>(widest_vector_width());
}

std::string_view vector_width_name(VectorWidth width) {
    switch (width) {
        case VectorWidth::bits512:
            return "avx512f";
        case VectorWidth::bits256:
            return "avx2";
        case VectorWidth::bits128:
            break;
    }
    return "sse2";
}

void dot_rows_512(VectorWidth width, const float* query, const float* rows, std::size_t count, float* out) {
    switch (width) {
        case VectorWidth::bits512:
            scan_kernels::dot_rows_512_lanes(query, rows, count, out);
            return;
        case VectorWidth::bits256:
            scan_kernels::dot_rows_256(query, rows, count, out);
            return;
        case VectorWidth::bits128:
            break;
    }
    scan_kernels::dot_rows_128(query, rows, count, out);
}

void dot_rows_512(const float* query, const float* rows, std::size_t count, float* out) {
    dot_rows_512(widest_vector_width(), query, rows, count, out);
}

}  // namespace vantorel::search
