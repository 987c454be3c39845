// What the benchmarks that measure themselves beside a peer (another tool doing the same work on
// the same inputs) print with their own figure: the peer's time, the ratio and the machine's load.
#pragma once

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench_env.hpp"

namespace vantorel::bench {

using PeerClock = std::chrono::steady_clock;

inline double milliseconds_since(PeerClock::time_point start) {
    return std::chrono::duration<double, std::milli>(PeerClock::now() - start).count();
}

inline double median_of(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// Runs a shell command line; its wall time in milliseconds, none when it did not exit with 0.
inline std::optional<double> timed_shell_command(const std::string& command) {
    const auto start = PeerClock::now();
    const int status = std::system(command.c_str());
    const double elapsed = milliseconds_since(start);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return elapsed;
}

// The standard output of a shell command line (its first line), none when it failed.
inline std::optional<std::string> shell_output(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    const int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
    return text;
}

// Our median time and the peer's, per iteration, as counters: "<peer>_ms", "ours_ms", "ratio"
// (ours / peer) and "load1". A peer that is not installed shows as -1.
inline void report_beside_peer(benchmark::State& state, const char* peer, const std::vector<double>& ours_ms,
                               const std::vector<double>& peer_ms) {
    const double ours = median_of(ours_ms);
    const double theirs = peer_ms.empty() ? -1.0 : median_of(peer_ms);
    state.counters["ours_ms"] = ours;
    state.counters[std::string(peer) + "_ms"] = theirs;
    state.counters["ratio"] = theirs > 0.0 ? ours / theirs : -1.0;
    state.counters["load1"] = load_average_1min();
}

}  // namespace vantorel::bench
