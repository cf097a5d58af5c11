// Starting the program under test with CreateProcessW and reading its output from pipes.
// Each run gets the console code page it asks for; a run without a console is started
// detached from ours.
#include "run_program_win32.h"

#include <optional>
#include <regex>
#include <stdexcept>
#include <utility>

#include "support_win32.h"

namespace byterange::testing {

namespace {

std::wstring utf16Of(std::string_view text) {
    std::optional<std::wstring> wide = toUtf16(text);
    if (!wide) {
        throw std::invalid_argument("not UTF-8, so not for a Windows command line");
    }
    return *wide;
}

// Argument 0 ends at the first blank, or at the closing quote when it starts with one; it
// knows no escapes.
std::wstring quoteArgumentZero(const std::wstring& argument) {
    if (argument.find(L'"') != std::wstring::npos) {
        throw std::invalid_argument("argument 0 cannot hold a double quote");
    }
    if (!argument.empty() && argument.find_first_of(L" \t") == std::wstring::npos) {
        return argument;
    }
    return L"\"" + argument + L"\"";
}

// Backslashes are taken literally except before a double quote, where each pair gives one
// backslash and an odd one makes the quote literal.
std::wstring quoteArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

std::string readAll(HANDLE pipe) {
    std::string bytes;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        bytes.append(buffer, got);
    }
    return bytes;
}

struct Pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;

    Pipe() {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        if (!CreatePipe(&read, &write, &inheritable, 0)) {
            throw std::runtime_error("CreatePipe failed");
        }
        // Only the writing end goes to the child.
        SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read != nullptr) {
            CloseHandle(std::exchange(read, nullptr));
        }
    }
    void closeWrite() {
        if (write != nullptr) {
            CloseHandle(std::exchange(write, nullptr));
        }
    }
};

// Sets the console's output code page for one run and puts the old one back afterwards.
class ConsoleCodePage {
  public:
    explicit ConsoleCodePage(unsigned codePage) : previous_(GetConsoleOutputCP()) {
        if (previous_ == 0) {
            throw std::runtime_error("this test program has no console; under Wine, run it "
                                     "through cmake/run-under-wine");
        }
        if (!SetConsoleOutputCP(codePage)) {
            throw std::runtime_error("the console does not take code page " +
                                     std::to_string(codePage));
        }
    }
    ~ConsoleCodePage() { SetConsoleOutputCP(previous_); }
    ConsoleCodePage(const ConsoleCodePage&) = delete;
    ConsoleCodePage& operator=(const ConsoleCodePage&) = delete;

  private:
    UINT previous_;
};

std::wstring systemFolder() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    return std::wstring(folder, length);
}

} // namespace

std::wstring programPath() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"byterange.exe";
}

std::wstring commandLineOf(const std::vector<std::string>& arguments) {
    std::wstring line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::wstring argument = utf16Of(arguments[i]);
        line += i == 0 ? quoteArgumentZero(argument) : L" " + quoteArgument(argument);
    }
    return line;
}

Outcome runWindows(const WindowsInvocation& invocation) {
    Pipe output;
    Pipe errors;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, OPEN_EXISTING, 0, nullptr);
    if (invocation.outputClosed) {
        output.closeRead();
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output.write;
    startup.hStdError = errors.write;

    std::optional<ConsoleCodePage> codePage;
    DWORD flags = 0;
    if (invocation.codePage == 0) {
        flags |= DETACHED_PROCESS;
    } else {
        codePage.emplace(invocation.codePage);
    }
    const std::wstring program = invocation.program.empty() ? programPath() : invocation.program;
    std::wstring commandLine = invocation.commandLine;
    const std::wstring folder = utf16Of(invocation.folder);
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        flags, nullptr, folder.c_str(), &startup, &process);
    CloseHandle(input);
    output.closeWrite();
    errors.closeWrite();
    if (!started) {
        throw std::runtime_error("cannot start " + toUtf8(program) + ": " +
                                 systemMessage(GetLastError()));
    }
    Outcome outcome;
    // The program writes nothing to standard error (if it is right), so reading the two one
    // after the other cannot stall it.
    if (output.read != nullptr) {
        outcome.output = readAll(output.read);
    }
    outcome.errors = readAll(errors.read);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    outcome.status = static_cast<int>(exitCode);
    return outcome;
}

long long errorLevelThroughCmd(const std::vector<std::string>& arguments,
                               const std::string& folder) {
    for (const std::string& argument : arguments) {
        if (argument.find_first_of("%&|<>^\"") != std::string::npos) {
            throw std::invalid_argument("an argument that cmd would interpret: " + argument);
        }
    }
    // A batch file expands %ERRORLEVEL% line by line, so the second line sees the first's.
    std::vector<std::string> line = {toUtf8(programPath())};
    line.insert(line.end(), arguments.begin(), arguments.end());
    std::string script = "@";
    script += toUtf8(commandLineOf(line));
    script += " >NUL 2>&1\r\n@echo %ERRORLEVEL%\r\n";
    writeBytes(utf16Of(folder + "/status.cmd"), script);
    WindowsInvocation invocation{L"cmd /c status.cmd"};
    invocation.folder = folder;
    invocation.program = systemFolder() + L"\\cmd.exe";
    const Outcome outcome = runWindows(invocation);
    DeleteFileW(utf16Of(folder + "/status.cmd").c_str());
    return std::stoll(outcome.output);
}

std::string windowsLineEnds(std::string_view expected) {
    // The head line of a failure report: a kind, the source position, and the message.
    static const std::regex reportLine(R"([a-z ]+@src/[a-z0-9_/]+\.cpp\((N|[0-9]+)\)(: .*)?)");
    std::string result;
    while (!expected.empty()) {
        const std::size_t end = expected.find('\n');
        if (end == std::string_view::npos) {
            result += expected;
            break;
        }
        const std::string line(expected.substr(0, end));
        result += line;
        result += std::regex_match(line, reportLine) ? "\n" : "\r\n";
        expected.remove_prefix(end + 1);
    }
    return result;
}

Outcome runByterange(const Invocation& invocation) {
    if (invocation.terminal) {
        throw std::invalid_argument("output to a console cannot be captured byte for byte");
    }
    // The environment names a POSIX locale; here the console's code page stands for it, and
    // UTF-8 as the tests' default locale is.
    WindowsInvocation windows{commandLineOf(invocation.arguments)};
    windows.folder = invocation.folder;
    return runWindows(windows);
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
