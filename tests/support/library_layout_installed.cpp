// Linked into the test programs of the folders that reach the library root (but not the program
// folder, whose own start-up installs it): their listings prepare a root's layout first, as they
// do in every program.
#include "library/root/library_layout.hpp"

namespace {

[[maybe_unused]] const bool library_layout_installed_for_tests = [] {
    vantorel::library::install_library_layout_preparation();
    return true;
}();

}  // namespace
