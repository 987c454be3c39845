// The application identifier of this build.
#pragma once

#include <string_view>

namespace vantorel::app {

inline constexpr std::string_view release_application_identifier = "app.vantorel.desktop";
// The developer-test build (build option VANTOREL_DEVTEST_BUILD) carries this exact identifier;
// only it switches on the start-up window log and the unconditional re-show at start.
inline constexpr std::string_view devtest_application_identifier = "app.vantorel.desktop.devtest";

std::string_view application_identifier();

// True exactly for the developer-test identifier, compared byte for byte.
bool is_devtest_identifier(std::string_view identifier);

}  // namespace vantorel::app
