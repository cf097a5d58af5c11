// Starting byterange.exe for tests that watch it while it runs (see running_program_win32.h).
#include "running_program_win32.h"

#include <psapi.h>
#include <stdexcept>

#include "run_program_win32.h"
#include "support_win32.h"

namespace byterange::testing {

RunningProgram::RunningProgram(const std::wstring& commandLine, const std::string& folder,
                               bool held) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE write = nullptr;
    // One byte: the system makes the pipe as small as it goes, so that a write of the
    // program's buffered lines waits for the test to read them.
    if (!CreatePipe(&output, &write, &inheritable, 1)) {
        throw std::runtime_error("CreatePipe failed");
    }
    SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
    const HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = write;
    startup.hStdError = write;
    std::wstring line = commandLine;
    const std::wstring program = programPath();
    const std::wstring where = toUtf16(folder).value();
    PROCESS_INFORMATION started{};
    // Wine, starting hundreds of processes a few at a time, now and then refuses one with
    // ERROR_INTERNAL_ERROR; a moment later the same start succeeds. Only that error is retried.
    BOOL ok = FALSE;
    DWORD error = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                            held ? CREATE_SUSPENDED : 0, nullptr, where.c_str(), &startup,
                            &started);
        error = GetLastError();
        if (ok || error != ERROR_INTERNAL_ERROR) {
            break;
        }
        Sleep(100 * slowdown());
    }
    CloseHandle(input);
    CloseHandle(write);
    if (!ok) {
        CloseHandle(output);
        throw std::runtime_error("cannot start byterange.exe: " + systemMessage(error));
    }
    process = started.hProcess;
    thread = started.hThread;
    if (!held) {
        letRun();
    }
}

void RunningProgram::letRun() {
    if (thread != nullptr) {
        ResumeThread(thread);
        CloseHandle(thread);
        thread = nullptr;
    }
}

RunningProgram::~RunningProgram() {
    if (thread != nullptr) {
        CloseHandle(thread);
    }
    if (running()) {
        kill(99);
    }
    CloseHandle(output);
    CloseHandle(process);
}

bool RunningProgram::running() const {
    return WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

bool RunningProgram::hasWritten() const {
    DWORD available = 0;
    return PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr) && available > 0;
}

void RunningProgram::sampleMemory() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    // An ended program reports nothing (Wine) or its final peak (Windows); both are fine.
    if (GetProcessMemoryInfo(process, &counters, sizeof counters)) {
        peak.workingSet = std::max<std::uint64_t>(peak.workingSet, counters.PeakWorkingSetSize);
        peak.committed = std::max<std::uint64_t>(peak.committed, counters.PeakPagefileUsage);
    }
}

std::string RunningProgram::finish(DWORD& exitCode) {
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(output, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        bytes.append(buffer, got);
    }
    WaitForSingleObject(process, INFINITE);
    GetExitCodeProcess(process, &exitCode);
    return bytes;
}

void RunningProgram::kill(DWORD exitCode) {
    TerminateProcess(process, exitCode);
    WaitForSingleObject(process, INFINITE);
}

MemoryPeak peakMemoryOf(const std::wstring& commandLine, const std::string& folder,
                        DWORD& exitCode) {
    RunningProgram program(commandLine, folder);
    while (program.running() && !program.hasWritten()) {
        program.sampleMemory();
        Sleep(1);
    }
    // Its lines stay buffered until the end, so output in the pipe means the work is done.
    program.sampleMemory();
    program.finish(exitCode);
    return program.peak;
}

} // namespace byterange::testing
