/*
 * Prints a usage line to standard error and exits with 2.
 */
#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    std::fprintf(stderr, "usage: %s --msi-path PATH --install-dir DIR --app-path PATH --result-path PATH ...\n",
                 argv[0]);
    return 2;
}
