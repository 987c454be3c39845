// Sizes a benchmark reads from the environment, since every benchmark shares one program and its
// command line belongs to Google Benchmark.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include <stdlib.h>

namespace vantorel::bench {

// The whole-number value of `name`, or `fallback` when it is unset or not a number.
inline std::uint64_t size_from_env(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return *end == '\0' ? static_cast<std::uint64_t>(value) : fallback;
}

// The machine's load average over the last minute (-1 when it cannot be read), for a counter
// beside the timings of a machine that others share.
inline double load_average_1min() {
    double loads[1] = {-1};
    return ::getloadavg(loads, 1) == 1 ? loads[0] : -1;
}

}  // namespace vantorel::bench
