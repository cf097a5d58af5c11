// The start-up baseline for run.sh: about the least a C++ program can do that still writes a
// screen of 25 lines, built static so that it pays for no dynamic loading.
#include <cstdio>

int main() {
    // Plain buffered stdio, one call per line, as a small tool would print its usage screen.
    for (int i = 1; i <= 25; ++i) {
        std::printf("%2d: a line about as long as a line of a usage screen\n", i);
    }
    return 0;
}
