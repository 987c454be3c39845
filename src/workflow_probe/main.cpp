/*
 * Prints a usage line to stderr and exits with 2.
 */
#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    std::fprintf(stderr, "usage: %s [COMFYUI_ROOT] [--report PATH]\n", argv[0]);
    return 2;
}
