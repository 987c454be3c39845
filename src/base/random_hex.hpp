// Random identifiers from the system's cryptographic random source.
#pragma once

#include <expected>
#include <string>

namespace vantorel::base {

// 32 bytes of the system's cryptographic random source as 64 lower-case hexadecimal digits; the
// system's text when the source fails.
std::expected<std::string, std::string> random_hex_32();
// The same with 16 bytes (32 digits).
std::expected<std::string, std::string> random_hex_16();

}  // namespace vantorel::base
