#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    std::fprintf(stderr, "usage: %s [--autostart] [--verify-installed-version VERSION] [--verify-webview2]\n",
                 argv[0]);
    return 2;
}
