// Where the Windows tests find a file's rollback journal, and whether one waits to be applied.
#include "journal_files_win32.h"

#include <algorithm>
#include <windows.h>

#include "fileio/win32/files_win32.h"

namespace byterange::testing {

// Joins the LOCALAPPDATA folder with the name the file layer derives from a file's path, and
// judges a journal by its size and first 512 bytes.
std::wstring journalOf(const std::wstring& path) {
    wchar_t base[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
    return std::wstring(base, length) + L"\\byterange\\" + win32::journalNameOf(path);
}

bool liveJournal(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // A journal that exists but cannot be opened, say because another handle denies sharing,
        // still counts as live.
        return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    char bytes[512] = {};
    DWORD got = 0;
    const BOOL read = ReadFile(file, bytes, sizeof bytes, &got, nullptr);
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    CloseHandle(file);
    // An empty journal or 512 zeros is void; 513 zeros count as live.
    return !read || size.QuadPart > 512 ||
           std::any_of(bytes, bytes + got, [](char byte) { return byte != 0; });
}

} // namespace byterange::testing
