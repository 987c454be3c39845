// The benchmarks run the library's listings as the programs do: after the root's layout
// preparation, which the programs install at start-up.
#include "library/root/library_layout.hpp"

namespace {

[[maybe_unused]] const bool library_layout_installed_for_benchmarks = [] {
    vantorel::library::install_library_layout_preparation();
    return true;
}();

}  // namespace
