// A byterange.exe started and left running while the test watches it: its standard output on
// a pipe of the smallest size, read only when the test says so, so that the program stalls on
// a write until then; its peak memory sampled while it lives; killed if the test says so.
#pragma once

#include <cstdint>
#include <string>
#include <windows.h>

namespace byterange::testing {

struct MemoryPeak {
    std::uint64_t workingSet = 0; // the most memory it had in use at once
    std::uint64_t committed = 0;  // the most memory it had reserved as its own (page file)
};

struct RunningProgram {
    HANDLE process = nullptr;
    HANDLE thread = nullptr; // its first thread, until it is let run
    HANDLE output = nullptr; // the reading end of its standard output
    MemoryPeak peak;

    // Starts byterange.exe with the command line (argument 0 first) in `folder`; a program
    // started `held` waits before its first instruction until `letRun`.
    RunningProgram(const std::wstring& commandLine, const std::string& folder, bool held = false);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    void letRun();
    bool running() const;
    // True once some output waits in the pipe: the program got at least that far.
    bool hasWritten() const;
    // Takes a sample of the program's memory into `peak`; nothing once it has ended.
    void sampleMemory();
    // Reads its output to the end and waits for it; returns the whole exit code.
    std::string finish(DWORD& exitCode);
    // Ends it at once with the given exit code and waits until it is gone.
    void kill(DWORD exitCode);
};

// Runs the command line to its end, sampling memory all the while and once more when the
// program has done its work and waits on its final output, and returns the peak.
MemoryPeak peakMemoryOf(const std::wstring& commandLine, const std::string& folder,
                        DWORD& exitCode);

} // namespace byterange::testing
