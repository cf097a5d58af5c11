// Windows entry point: the argument list comes from the process's UTF-16 command line, split
// by the system's rules and converted to UTF-8, and the process ends with the whole 32-bit
// pattern of the status as its exit code (-1 exits 4294967295).
#include <cwchar>
#include <string>
#include <vector>

#include <windows.h>

// Needs <windows.h> before it.
#include <shellapi.h>

#include "app/app.h"

namespace {

// Flags 0 and no default character: a lone surrogate becomes U+FFFD instead of failing, so
// every argument is well-formed UTF-8.
std::string toUtf8(const wchar_t* text) {
    const auto length = static_cast<int>(std::wcslen(text));
    if (length == 0) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, bytes.data(), size, nullptr, nullptr);
    return bytes;
}

} // namespace

int main() {
    // The texts stay in place until the process ends (main never returns): the commands keep
    // views into them.
    std::vector<std::string> texts;
    int count = 0;
    if (wchar_t** pieces = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) {
            texts.push_back(toUtf8(pieces[i]));
        }
        LocalFree(pieces);
    }
    std::vector<std::string_view> arguments(texts.begin(), texts.end());
    if (arguments.empty()) {
        // Entry 0 is always present, even when the command line could not be split.
        arguments.emplace_back();
    }
    const int status =
        byterange::runProgram(arguments, [] { return IsDebuggerPresent() != FALSE; });
    ExitProcess(static_cast<UINT>(status));
}
