// Reports every include that crosses the layers of the source tree:
//
//   layer_check <src-dir> <table-file>
#include "layer_check.hpp"

#include <iostream>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    return vantorel::layers::run_layer_check(args, std::cout, std::cerr);
}
