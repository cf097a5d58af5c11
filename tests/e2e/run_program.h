// Runs the built byterange program as a user would: a chosen argument list (argument 0
// included, raw bytes allowed), a chosen environment, standard output on a pipe or on a
// terminal, in a given folder. Returns what it printed and its exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace byterange::testing {

struct Invocation {
    std::vector<std::string> arguments; // argument 0 first
    std::vector<std::string> environment = {"LC_ALL=C.UTF-8"};
    bool terminal = false;    // standard output on a pseudo-terminal
    std::string folder = "."; // working folder
    // A program that runs this one, with its options first (setpriv, to run as another user).
    std::vector<std::string> wrapper = {};
    // A limit on the size of the files the run writes (RLIMIT_FSIZE); none when zero.
    std::uint64_t fileSizeLimit = 0;
};

struct Outcome {
    std::string output; // standard output, byte for byte
    std::string errors; // standard error
    int status = -1;    // exit status, or 128 + signal number
};

Outcome runByterange(const Invocation& invocation);

// A run that was started and not yet waited for, so that a test can act on it meanwhile.
struct StartedRun {
    int pid = -1;    // the process, as POSIX numbers it
    int output = -1; // read end of standard output
    int errors = -1; // read end of standard error
};

StartedRun startByterange(const Invocation& invocation);

// Reads what the run printed until it ends, and waits for it.
Outcome finishByterange(StartedRun& run);

// The program's exit status for a command status: the low 8 bits, as POSIX keeps them.
constexpr int exitStatusOf(int status) {
    return status & 0xFF;
}

// Whether this machine gives pseudo-terminals (devpts mounted on /dev/pts) and has /proc: a
// chroot or a small container may have neither. Cases that need one skip without it, giving
// these reasons.
bool havePseudoTerminal();
bool haveProcFileSystem();
inline constexpr const char* noPseudoTerminal =
    "no pseudo-terminal here: openpty failed (mount devpts on /dev/pts)";
inline constexpr const char* noProcFileSystem = "no /proc here (mount proc on /proc)";

// The lines of a command, each ended by a line feed.
std::string lines(std::initializer_list<std::string> texts);

} // namespace byterange::testing
