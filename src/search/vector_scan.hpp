// Dot products of one 512-value query with the rows of a matrix, on the widest vectors the
// processor offers (chosen once at run time). Every width adds in the same order: 16 partial
// sums, partial sum m taking the products of elements m, m + 16, m + 32 and so on (each product
// rounded, then added; never fused), then lanes m, m + 4, m + 8 and m + 12 as (m + (m + 4)) +
// ((m + 8) + (m + 12)), then the four as (0 + 1) + (2 + 3). So every width gives the same bits.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantorel::search {

enum class VectorWidth { bits128, bits256, bits512 };

// The widest width this processor runs (AVX-512F, AVX2, else the baseline 128 bits).
VectorWidth widest_vector_width();
bool vector_width_supported(VectorWidth width);
std::string_view vector_width_name(VectorWidth width);

// out[i] = dot(query, rows + 512 i) for i below count, at the widest width. `query` and `rows`
// need no particular alignment.
void dot_rows_512(const float* query, const float* rows, std::size_t count, float* out);
// The same at a given width, which the processor must support.
void dot_rows_512(VectorWidth width, const float* query, const float* rows, std::size_t count, float* out);

}  // namespace vantorel::search
