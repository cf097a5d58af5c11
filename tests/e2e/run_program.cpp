// Starting the program under test with fork and execve, reading its output from a pipe or
// from the master side of a pseudo-terminal.
#include "e2e/run_program.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace byterange::testing {

namespace {

std::vector<char*> pointersTo(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (const std::string& text : texts) {
        pointers.push_back(const_cast<char*>(text.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Reads until end of file; a pseudo-terminal's master reports EIO once the child is gone.
std::string readAll(int fd) {
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace

StartedRun startByterange(const Invocation& invocation) {
    int outRead = -1;
    int outWrite = -1;
    if (invocation.terminal) {
        struct termios raw {};
        cfmakeraw(&raw);
        // Raw mode: the terminal passes line feeds through as they are.
        if (openpty(&outRead, &outWrite, nullptr, &raw, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
    } else {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        outRead = fds[0];
        outWrite = fds[1];
    }
    int errFds[2];
    if (pipe(errFds) != 0) {
        throw std::runtime_error("pipe failed");
    }

    std::vector<std::string> arguments = invocation.arguments;
    if (!invocation.wrapper.empty()) {
        arguments.erase(arguments.begin());
        arguments.insert(arguments.begin(), BYTERANGE_PROGRAM);
        arguments.insert(arguments.begin(), invocation.wrapper.begin(), invocation.wrapper.end());
    }
    const std::string program = invocation.wrapper.empty() ? BYTERANGE_PROGRAM : arguments[0];
    const auto argv = pointersTo(arguments);
    // A run as this test's own user keeps its journals in the test program's state folder,
    // unless the case names one: no test leaves anything in the real user's state folder.
    std::vector<std::string> environment = invocation.environment;
    const char* stateHome = std::getenv("XDG_STATE_HOME");
    const bool namesState =
        std::any_of(environment.begin(), environment.end(),
                    [](const std::string& entry) { return entry.starts_with("XDG_STATE_HOME="); });
    const bool asAnotherUser =
        std::any_of(invocation.wrapper.begin(), invocation.wrapper.end(),
                    [](const std::string& part) { return part.ends_with("setpriv"); });
    if (!asAnotherUser && stateHome != nullptr && !namesState) {
        environment.push_back(std::string("XDG_STATE_HOME=") + stateHome);
    }
    const auto envp = pointersTo(environment);
    const pid_t child = fork();
    if (child == 0) {
        dup2(outWrite, STDOUT_FILENO);
        dup2(errFds[1], STDERR_FILENO);
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, STDIN_FILENO);
        close(outRead);
        close(errFds[0]);
        if (chdir(invocation.folder.c_str()) != 0) {
            _exit(126);
        }
        if (invocation.fileSizeLimit != 0) {
            const struct rlimit limit = {static_cast<rlim_t>(invocation.fileSizeLimit),
                                         static_cast<rlim_t>(invocation.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(outWrite);
    close(errFds[1]);
    return StartedRun{child, outRead, errFds[0]};
}

Outcome finishByterange(StartedRun& run) {
    Outcome outcome;
    // The program writes little to standard error (nothing, if it is right), so reading the
    // two one after the other cannot stall it.
    outcome.output = readAll(run.output);
    outcome.errors = readAll(run.errors);
    close(run.output);
    close(run.errors);
    int status = 0;
    while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

bool havePseudoTerminal() {
    static const bool there = [] {
        int master = -1;
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            return false;
        }
        close(master);
        close(slave);
        return true;
    }();
    return there;
}

bool haveProcFileSystem() {
    return access("/proc/self/status", R_OK) == 0;
}

Outcome runByterange(const Invocation& invocation) {
    StartedRun run = startByterange(invocation);
    return finishByterange(run);
}

std::string lines(std::initializer_list<std::string> texts) {
    std::string joined;
    for (const std::string& text : texts) {
        joined += text;
        joined += '\n';
    }
    return joined;
}

} // namespace byterange::testing
