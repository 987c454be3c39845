// A stand-in for the desktop program the update helper waits for: `fake_parent <milliseconds>`
// sleeps that long and exits with 0.
#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[1])));
    return 0;
}
