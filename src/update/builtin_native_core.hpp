// The native material core this program carries (the shared library built from
// dcc/material_core), embedded at build time.
#pragma once

#include <string_view>

namespace vantorel::update {

std::string_view builtin_native_core_bytes();

}  // namespace vantorel::update
