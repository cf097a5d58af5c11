// The Windows side of the end-to-end runner: byterange.exe started with CreateProcessW from a
// command line of the test's choosing, with standard output on a pipe and the console's
// output code page set for the run, and what the Windows tables share besides.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "e2e/run_program.h"

namespace byterange::testing {

// The console code page that stands for the UTF-8 locale the POSIX tests run under.
constexpr unsigned utf8CodePage = 65001;

struct WindowsInvocation {
    std::wstring commandLine;         // as a command interpreter passes it, argument 0 first
    unsigned codePage = utf8CodePage; // the console's output code page; 0: run without a console
    std::string folder = ".";         // working folder
    bool outputClosed = false;        // standard output a pipe that nobody reads any more
    std::wstring program = {};        // the program to start; byterange.exe when empty
};

// Runs the program and returns its output and its whole 32-bit exit code (as an int).
Outcome runWindows(const WindowsInvocation& invocation);

// The command line that CommandLineToArgvW splits back into exactly these arguments.
std::wstring commandLineOf(const std::vector<std::string>& arguments);

// byterange.exe, which the build puts beside the test program.
std::wstring programPath();

// What cmd.exe shows as %ERRORLEVEL% after running byterange with these arguments (after
// argument 0) in `folder`: the exit code read as a signed 32-bit number.
long long errorLevelThroughCmd(const std::vector<std::string>& arguments,
                               const std::string& folder);

// An expected output written with line feeds, as the Windows program prints it: its own
// lines end with carriage return and line feed, the failure report's with a line feed only.
std::string windowsLineEnds(std::string_view expected);

} // namespace byterange::testing
