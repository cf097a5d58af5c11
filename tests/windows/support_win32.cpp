// Helpers of the Windows tests.
#include "support_win32.h"

#include <cwchar>
#include <stdexcept>

namespace byterange::testing {

// Converts text between UTF-8 and UTF-16, reads and writes whole files, holds files open, lists
// folders and adapts waits and rounds to slow runs. The file helpers take UTF-16 paths and turn
// them into UTF-8 for their exceptions. Malformed UTF-8 gives nullopt, and a folder that cannot be
// searched gives an empty set.
std::optional<std::wstring> toUtf16(std::string_view text) {
    // MultiByteToWideChar fails on length 0, which would pass for malformed text below.
    if (text.empty()) {
        return std::wstring();
    }
    const auto length = static_cast<int>(text.size());
    // This call only measures. With an explicit length no terminator is counted: the two bytes of
    // U+00E9 give size 1.
    const int size =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), size);
    return wide;
}

std::string toUtf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const auto length = static_cast<int>(text.size());
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, bytes.data(), size, nullptr, nullptr);
    return bytes;
}

std::string systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer),
        0, nullptr);
    // Copied before LocalFree releases the buffer the system allocated; a code without a message
    // gives empty text.
    std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
    LocalFree(buffer);
    if (text.size() >= 2 && text.ends_with(L"\r\n")) {
        text.resize(text.size() - 2);
    }
    return toUtf8(text);
}

void writeBytes(const std::wstring& path, std::string_view bytes) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot create " + toUtf8(path));
    }
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    // The handle is closed by now, so throwing leaks nothing; a short write counts as failure too.
    if (!ok || written != bytes.size()) {
        throw std::runtime_error("cannot write " + toUtf8(path));
    }
}

std::string readBytes(const std::wstring& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot open " + toUtf8(path));
    }
    std::string bytes;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        bytes.append(buffer, got);
    }
    CloseHandle(file);
    return bytes;
}

HeldFile::HeldFile(const std::wstring& path, DWORD access, DWORD sharing)
    : handle_(CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr)) {
    // Throwing here skips the destructor, so CloseHandle never gets the invalid handle.
    if (handle_ == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot hold " + toUtf8(path) + " open");
    }
}

HeldFile::~HeldFile() {
    CloseHandle(handle_);
}

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(toUtf16(folder + "/*").value().c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    // FindFirstFileW has already filled in the first entry, so it is handled before asking for the
    // next.
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.insert(toUtf8(name));
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

DWORD slowdown() {
    wchar_t text[16];
    const DWORD length = GetEnvironmentVariableW(L"BYTERANGE_TEST_SLOWDOWN", text, 16);
    // 0 means unset or empty; 16 or more means the value did not fit and `text` is unusable.
    if (length == 0 || length >= 16) {
        return 1;
    }
    const unsigned long factor = std::wcstoul(text, nullptr, 10);
    // Text that is no number parses as 0 and gives 1; "3" turns a Sleep(100 * slowdown()) into 300
    // ms.
    return factor > 1 ? static_cast<DWORD>(factor) : 1;
}

// The factor's size does not matter: roundsHere(200, 20) gives 20 at factor 2 and at 10.
int roundsHere(int full, int slowed) {
    return slowdown() > 1 ? slowed : full;
}

} // namespace byterange::testing
