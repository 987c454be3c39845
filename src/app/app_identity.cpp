/*
 * Picks the application identifier at compile time and tells whether a given identifier is the
 * developer-test one.
 */
#include "app/app_identity.hpp"

namespace vantorel::app {

std::string_view application_identifier() {
#ifdef VANTOREL_DEVTEST_BUILD
    return devtest_application_identifier;
#else
    return release_application_identifier;
#endif
}

bool is_devtest_identifier(std::string_view identifier) { return identifier == devtest_application_identifier; }

}  // namespace vantorel::app
