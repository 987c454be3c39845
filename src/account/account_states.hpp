// The account's process-wide objects: the client access token in memory.//
// Each is created empty by whichever thread uses it first (threads that arrive meanwhile wait),
// lives until the process ends and is never replaced; each accessor answers a reference to it. A
// poisoned lock is never repaired: its user reports its own failure text or skips its work, and
// `poison_for_test()` of each lock makes those paths reachable in tests.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/guarded.hpp"

namespace vantorel::account {

// client_access_token_cache(): the client access token in memory.
Guarded<std::string>& client_access_token_cache();

}  // namespace vantorel::account
