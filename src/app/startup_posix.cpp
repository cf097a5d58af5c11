// POSIX entry point: the argument list is argv exactly as received, a closed pipe on standard
// output or a file size limit must not kill the run, and a process under a debugger lets
// failures reach it.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "app/app.h"

namespace {

// A tracer shows as a non-zero TracerPid. Read with plain system calls, and only by a run that
// can fail: start-up time is part of every run.
bool debuggerAttached() {
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char status[4096];
    const ssize_t got = read(fd, status, sizeof status - 1);
    close(fd);
    if (got <= 0) {
        return false;
    }
    status[got] = '\0';
    const char* field = std::strstr(status, "TracerPid:");
    return field != nullptr && std::strtol(field + 10, nullptr, 10) != 0;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit (ulimit -f) becomes a failed write with EFBIG and a failure report,
    // instead of a silent kill that leaves the run half done.
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string_view> arguments(argv, argv + argc);
    if (arguments.empty()) {
        // Entry 0 is always present, even when the caller passed no name at all.
        arguments.emplace_back();
    }
    // The platform keeps the low 8 bits of the status: -1 exits 255.
    return byterange::runProgram(arguments, debuggerAttached);
}
