/*
 * Resamples interleaved pixels one axis at a time: a weight table is built for each axis, the
 * source rows a target row needs are filtered along x into floats, and those rows are then summed
 * along y and stored in the output type. The tables and the source are only read while bands are
 * being made, and each worker writes its own target rows, so the bands need no locks. The byte and
 * float entry points run the same code and differ only in how a sample is loaded and a sum is
 * stored.
 */
#include "preview/files/pixel_resize.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace vantorel::preview {

namespace {

// The taps of one axis: for every target index, `taps` source indices (clamped to the picture,
// so an edge index may repeat) and their weights, which add up to one.
struct AxisTaps {
    int taps = 0;
    std::vector<int> index;
    std::vector<float> weight;
};

// The triangle of half-width one, evaluated in target pixels.
float triangle(float x) {
    x = std::fabs(x);
    return x < 1.0f ? 1.0f - x : 0.0f;
}

// Source 4 and target 2 give ratio 0.5, radius 2 and 5 taps. Target 0 sits at position 1.0, so its
// taps want the indices -1 to 3, clamped to 0, 0, 1, 2, 3. Their triangle values 0.25, 0.75, 0.75,
// 0.25, 0 add up to 2 and become the weights 0.125, 0.375, 0.375, 0.125, 0.
AxisTaps axis_taps(int source, int target) {
    // All in single precision, as the sampling positions and weights have always been computed.
    const float ratio = static_cast<float>(target) / static_cast<float>(source);
    const float target_pixel = 1.0f / static_cast<float>(target);
    // The triangle reaches 1 / ratio source pixels to each side. Rounding up keeps every source
    // pixel with a weight above zero inside the taps, at the price of some taps that weigh
    // nothing.
    const int radius = static_cast<int>(std::ceil(1.0f / ratio));
    AxisTaps axis;
    axis.taps = 2 * radius + 1;
    axis.index.resize(static_cast<std::size_t>(target) * static_cast<std::size_t>(axis.taps));
    axis.weight.resize(axis.index.size());
    for (int k = 0; k < target; ++k) {
        const float position = (static_cast<float>(k) + 0.5f) * target_pixel * static_cast<float>(source);
        const float floor_position = std::floor(position);
        const int base = static_cast<int>(floor_position);
        const float fraction = position - floor_position;
        int* index = &axis.index[static_cast<std::size_t>(k) * static_cast<std::size_t>(axis.taps)];
        float* weight = &axis.weight[static_cast<std::size_t>(k) * static_cast<std::size_t>(axis.taps)];
        float total = 0.0f;
        for (int i = 0; i < axis.taps; ++i) {
            // Positions count from the picture's edge, so the centre of a source pixel lies half a
            // pixel past its index. That is the 0.5 here; the ratio turns the distance into target
            // pixels.
            weight[i] = triangle(ratio * (static_cast<float>(i - radius) - (fraction - 0.5f)));
            total += weight[i];
            index[i] = std::clamp(base + i - radius, 0, source - 1);
        }
        // Dividing by the total keeps a flat area at its own value. A total of zero would turn the
        // weights into NaN, so they are then left as they are.
        if (total != 0.0f)
            for (int i = 0; i < axis.taps; ++i) weight[i] /= total;
    }
    return axis;
}

inline float to_float(std::uint8_t value) { return static_cast<float>(value); }
inline float to_float(float value) { return value; }

inline void store(float sum, std::uint8_t& out) {
    // Adding 0.5 before the cast cuts off the fraction rounds to nearest: 99.5 becomes 100. The
    // clamp comes first because casting a float outside the byte's range is undefined.
    out = static_cast<std::uint8_t>(std::clamp(sum + 0.5f, 0.0f, 255.0f));
}
inline void store(float sum, float& out) { out = sum; }

// Filters source row `row` along x into `sums` (target_width × channels values).
template <class In>
void filter_row(const In* pixels, int width, int channels, int row, const AxisTaps& columns, int target_width,
                float* sums) {
    const In* line = pixels + static_cast<std::size_t>(row) * static_cast<std::size_t>(width) * channels;
    const int taps = columns.taps;
    for (int k = 0; k < target_width; ++k) {
        const int* index = &columns.index[static_cast<std::size_t>(k) * taps];
        const float* weight = &columns.weight[static_cast<std::size_t>(k) * taps];
        float* out = sums + static_cast<std::size_t>(k) * channels;
        // Three channels are summed in local variables; the result matches the general loop below.
        if (channels == 3) {
            float r = 0.0f, g = 0.0f, b = 0.0f;
            for (int i = 0; i < taps; ++i) {
                const In* p = line + static_cast<std::size_t>(index[i]) * 3;
                r += weight[i] * to_float(p[0]);
                g += weight[i] * to_float(p[1]);
                b += weight[i] * to_float(p[2]);
            }
            out[0] = r;
            out[1] = g;
            out[2] = b;
        } else {
            for (int c = 0; c < channels; ++c) out[c] = 0.0f;
            for (int i = 0; i < taps; ++i) {
                const In* p = line + static_cast<std::size_t>(index[i]) * channels;
                for (int c = 0; c < channels; ++c) out[c] += weight[i] * to_float(p[c]);
            }
        }
    }
}

// Target rows [first, last): the source rows each needs are filtered along x into a ring of
// `taps` rows (the rows a target row needs only move forward), then combined along y.
template <class In, class Out>
void resize_band(const In* pixels, int width, int channels, const AxisTaps& columns, const AxisTaps& rows,
                 int target_width, int first, int last, Out* out) {
    const std::size_t row_values = static_cast<std::size_t>(target_width) * channels;
    const int ring_size = rows.taps;
    std::vector<float> ring(row_values * static_cast<std::size_t>(ring_size));
    // Records which source row each ring slot holds; -1 matches no row, so every slot is filled on
    // first use. The table is local to the band, so rows near a band border may be filtered by two
    // workers.
    std::vector<int> held(static_cast<std::size_t>(ring_size), -1);
    std::vector<float> sums(row_values);
    for (int j = first; j < last; ++j) {
        const int* index = &rows.index[static_cast<std::size_t>(j) * rows.taps];
        const float* weight = &rows.weight[static_cast<std::size_t>(j) * rows.taps];
        std::fill(sums.begin(), sums.end(), 0.0f);
        for (int t = 0; t < rows.taps; ++t) {
            const int source_row = index[t];
            // The rows of one target row lie within `taps` consecutive indices, so no two
            // different ones share a slot. With 8 rows shrunk to 4 the ring has 5 slots: target
            // row 0 uses rows 0 to 3, target row 1 uses 1 to 5, so only 4 and 5 are filtered anew,
            // and row 5 replaces row 0.
            const auto slot = static_cast<std::size_t>(source_row % ring_size);
            float* filtered = &ring[slot * row_values];
            if (held[slot] != source_row) {
                filter_row(pixels, width, channels, source_row, columns, target_width, filtered);
                held[slot] = source_row;
            }
            const float w = weight[t];
            // Checked only after the row is in the ring, where a later target row may find it.
            if (w == 0.0f) continue;
            float* __restrict s = sums.data();
            const float* __restrict f = filtered;
            for (std::size_t x = 0; x < row_values; ++x) s[x] += w * f[x];
        }
        Out* line = out + static_cast<std::size_t>(j) * row_values;
        for (std::size_t x = 0; x < row_values; ++x) store(sums[x], line[x]);
    }
}

template <class In, class Out>
std::vector<Out> resize_pixels(const In* pixels, int width, int height, int channels, int target_width,
                               int target_height, unsigned threads) {
    std::vector<Out> out(static_cast<std::size_t>(target_width) * static_cast<std::size_t>(target_height) *
                         static_cast<std::size_t>(channels));
    const AxisTaps columns = axis_taps(width, target_width);
    const AxisTaps rows = axis_taps(height, target_height);
    if (threads == 0) threads = resize_thread_count(target_height);
    if (threads <= 1) {
        resize_band(pixels, width, channels, columns, rows, target_width, 0, target_height, out.data());
        return out;
    }
    // Declared after the output and the tables, so if starting a thread throws, the running ones
    // are joined before the data they refer to is destroyed.
    std::vector<std::jthread> workers;
    // Rounded up so the bands cover all rows: 100 rows on 3 threads make bands of 34, 34 and 32.
    const int band = (target_height + static_cast<int>(threads) - 1) / static_cast<int>(threads);
    for (int first = 0; first < target_height; first += band) {
        const int last = std::min(target_height, first + band);
        // `first` and `last` are captured by value because the loop moves on while the worker
        // runs.
        workers.emplace_back([&, first, last] {
            resize_band(pixels, width, channels, columns, rows, target_width, first, last, out.data());
        });
    }
    workers.clear();  // joins
    return out;
}

}  // namespace

// A height of 200 allows 3 threads if there are as many cores; below 128 rows the answer is 1, and
// the resize runs on the calling thread.
unsigned resize_thread_count(int target_height) {
    // Bands of fewer than 64 rows are not worth a thread; eight threads are as many as help.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned bands = static_cast<unsigned>(std::max(1, target_height / 64));
    return std::min({cores, bands, 8u});
}

std::vector<std::uint8_t> resize_pixels_u8(const std::uint8_t* pixels, int width, int height, int channels,
                                           int target_width, int target_height, unsigned threads) {
    return resize_pixels<std::uint8_t, std::uint8_t>(pixels, width, height, channels, target_width, target_height,
                                                     threads);
}

std::vector<float> resize_pixels_float(const float* pixels, int width, int height, int channels, int target_width,
                                       int target_height, unsigned threads) {
    return resize_pixels<float, float>(pixels, width, height, channels, target_width, target_height, threads);
}

}  // namespace vantorel::preview
