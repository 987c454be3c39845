/*
 * A function-local static hands every caller the same lock and token text.
 */
#include "account/account_states.hpp"

#include <utility>

namespace vantorel::account {

Guarded<std::string>& client_access_token_cache() {
    static Guarded<std::string> value;
    return value;
}

}  // namespace vantorel::account
