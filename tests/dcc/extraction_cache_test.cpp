#include "dcc/extraction_cache.hpp"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace vantorel::dcc {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

std::string hex_name(int i) { return std::string(19, 'a') + std::to_string(i); }

TEST(TrimExtractionCache, KeepsTheEntryInUseAndTheFourNewestOthers) {
    ScratchDir cache;
    // Written out of order, so that neither creation nor name order decides.
    for (const int i : {5, 1, 8, 3, 6, 2, 7, 4}) cache.write(hex_name(i) + "/.last-used", std::to_string(i * 1000));
    cache.write("not-a-cache-entry/.last-used", "0");
    cache.write(std::string(19, 'a') + "g/.last-used", "0");  // 20 characters, not all hexadecimal
    cache.write(std::string(21, 'a') + "/.last-used", "0");
    cache.write("aaaaaaaaaaaaaaaaaaaa", "a file, not a folder");

    trim_extraction_cache(cache.root(), cache / (hex_name(1) + "/"));

    std::set<std::string> expected{hex_name(1), hex_name(5), hex_name(6), hex_name(7), hex_name(8),
                                   "not-a-cache-entry", std::string(19, 'a') + "g", std::string(21, 'a'),
                                   "aaaaaaaaaaaaaaaaaaaa"};
    EXPECT_EQ(ScratchDir::names_in(cache.root()), expected);
    trim_extraction_cache(cache / "missing", {});  // nothing happens
}

TEST(LastUsedTime, MarkerTextElseModificationTime) {
    ScratchDir dir;
    const auto entry = dir / "entry";
    struct Case {
        const char* marker;
        bool parsed;
        unsigned __int128 value;
    };
    const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
    const std::vector<Case> cases{{"+17", true, 17},
                                  {" 42\n", true, 42},
                                  {"340282366920938463463374607431768211455", true, max},
                                  {"340282366920938463463374607431768211456", false, 0},
                                  {"abc", false, 0},
                                  {"+", false, 0},
                                  {"-5", false, 0}};
    for (const auto& c : cases) {
        ScratchDir::write_at(entry / ".last-used", c.marker);
        const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
        fs::last_write_time(entry / ".last-used", when);
        const auto marker_nanos = static_cast<unsigned __int128>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::file_clock::to_sys(when).time_since_epoch())
                .count());
        EXPECT_TRUE(last_used_time(entry) == (c.parsed ? c.value : marker_nanos)) << c.marker;
    }
    fs::remove(entry / ".last-used");
    EXPECT_GT(last_used_time(entry), 0u);  // the entry's own time
    EXPECT_EQ(last_used_time(dir / "missing"), 0u);
}

}  // namespace
}  // namespace vantorel::dcc
