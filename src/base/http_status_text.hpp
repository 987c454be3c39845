// How an HTTP status is shown in messages: the code, a space and its standard reason phrase.
#pragma once

#include <string>
#include <string_view>

namespace vantorel::base {

// The standard reason phrase of a status code, or "<unknown status code>" for a code without one.
std::string_view http_reason_phrase(long code);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string http_status_text(long code);

}  // namespace vantorel::base
