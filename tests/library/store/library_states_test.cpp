/*
 * Races eight threads for the shared record cache and checks that they all get the same object's
 * address.
 */
#include "library/store/library_states.hpp"

#include <gtest/gtest.h>

#include "support/thread_race.hpp"

namespace {

using namespace vantorel::library;
using vantorel::test::expect_all_same;
using vantorel::test::race8;

TEST(ProcessState, EightThreadsRacingTheRecordCacheGetOneObject) {
    expect_all_same(race8([] { return static_cast<const void*>(&resource_record_cache()); }));
}

}  // namespace
