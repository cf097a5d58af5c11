// Temporary files beside a destination: hidden, under a short name that fits wherever the
// destination's own name fits, and marked for deletion until they are complete, so that a
// run killed at any moment before that leaves nothing behind.
// Makes <stdlib.h> declare rand_s; it must come before anything includes that header.
#define _CRT_RAND_S

#include "fileio/win32/files_win32.h"

#include <cstdlib>

namespace byterange::win32 {

namespace {

std::wstring randomSuffix() {
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    std::wstring suffix;
    for (int word = 0; word < 2; ++word) {
        unsigned int value = 0;
        if (rand_s(&value) != 0) {
            // Not expected to happen; the exclusive create still keeps the name from clashing.
            value = GetTickCount() ^ (GetCurrentProcessId() << 16);
        }
        for (int digit = 0; digit < 8; ++digit, value >>= 4) {
            suffix += digits[value & 0xF];
        }
    }
    return suffix;
}

bool startsWith(const std::wstring& text, std::wstring_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

std::wstring longPathOf(const std::wstring& path, std::string_view typed) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) {
            raiseFileFailure(typed, GetLastError());
        }
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.resize(length);
    }
    // The prefix turns off the system's own reworking of the path, which the full path has
    // already had, and with it the limit of MAX_PATH characters.
    if (startsWith(full, LR"(\\?\)") || startsWith(full, LR"(\\.\)")) {
        return full;
    }
    if (startsWith(full, LR"(\\)")) {
        return LR"(\\?\UNC\)" + full.substr(2);
    }
    return LR"(\\?\)" + full;
}

std::wstring folderOf(const std::wstring& fullPath) {
    return fullPath.substr(0, fullPath.find_last_of(L"\\/") + 1);
}

void markForDeletion(HANDLE file, bool deleteOnClose, std::string_view path) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleteOnClose ? TRUE : FALSE;
    if (!win32Calls.SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                               sizeof disposition)) {
        raiseFileFailure(path, GetLastError());
    }
}

Temporary createTemporary(const std::wstring& folder, std::string_view path) {
    Temporary temporary;
    for (int attempt = 0;; ++attempt) {
        // 30 characters, far inside the 255 that a name may have.
        temporary.name = folder + L"~byterange." + randomSuffix() + L".tmp";
        temporary.file.handle = win32Calls.CreateFileW(
            temporary.name.c_str(),
            GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER, 0,
            nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
            nullptr);
        if (temporary.file.valid()) {
            break;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS || attempt == 15) {
            raiseFileFailure(path, error);
        }
    }
    try {
        markForDeletion(temporary.file.handle, true, path);
    } catch (...) {
        temporary.file.reset();
        win32Calls.DeleteFileW(temporary.name.c_str());
        throw;
    }
    return temporary;
}

} // namespace byterange::win32
