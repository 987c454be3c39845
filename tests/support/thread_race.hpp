// Eight threads released together on one body, for the process-wide accessors and cells that
// must hand every caller the same object.
#pragma once

#include <deque>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel::test {

// Runs `body` on eight threads released together; answers what each returned.
template <class Body>
auto race8(Body body) {
    std::latch start(8);
    std::deque<decltype(body())> results(8);  // not vector<bool>: each thread writes its own element
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = body();
        });
    }
    for (auto& t : threads) t.join();
    return std::vector<decltype(body())>(results.begin(), results.end());
}

template <class T>
void expect_all_same(const std::vector<T>& values) {
    for (const auto& v : values) EXPECT_EQ(v, values.front());
}

}  // namespace vantorel::test
