// POSIX entry point: the argument list is argv exactly as received, a closed pipe on standard
// output must not kill the run, and a process under a debugger lets failures reach it.
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.h"

namespace {

bool debuggerAttached() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("TracerPid:", 0) == 0) {
            return std::stol(line.substr(10)) != 0;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string_view> arguments(argv, argv + argc);
    if (arguments.empty()) {
        // Entry 0 is always present, even when the caller passed no name at all.
        arguments.emplace_back();
    }
    // The platform keeps the low 8 bits of the status: -1 exits 255.
    return byterange::runProgram(arguments, !debuggerAttached());
}
