// Windows whole-file access. A read opens the file, takes its size, reads it whole into
// memory and closes it again; a write goes to a new temporary file beside the destination,
// which is flushed and then put in the destination's place, so that a failure at any step
// leaves the old file exactly as it was.

// Makes <stdlib.h> declare rand_s; it must come before anything includes that header.
#define _CRT_RAND_S

#include "fileio/file_access.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <windows.h>

#include "console/failure.h"
#include "console/utf8.h"

namespace byterange {

struct OpenFile {
    std::unique_ptr<char[]> bytes; // the whole file, as read at the open
};

namespace {

constexpr std::uint64_t sizeLimit = 4294967295u;

// Large transfers go in pieces of this size, well inside what one call takes everywhere.
constexpr DWORD transferPiece = DWORD{1} << 30;

// The path as the system takes it: UTF-16 (a pair of surrogates above U+FFFF).
std::wstring toWide(std::string_view path) {
    requireWellFormedUtf8(path);
    std::wstring wide;
    wide.reserve(path.size());
    for (std::size_t pos = 0; pos < path.size();) {
        const DecodedChar decoded = decodeUtf8(path, pos);
        pos += decoded.length;
        if (decoded.codePoint > 0xFFFF) {
            const char32_t v = decoded.codePoint - 0x10000;
            wide += static_cast<wchar_t>(0xD800 + (v >> 10));
            wide += static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
        } else {
            wide += static_cast<wchar_t>(decoded.codePoint);
        }
    }
    return wide;
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct LocalFreer {
    void operator()(char* memory) const noexcept { LocalFree(memory); }
};

// The system's message for an error code in the user's default language, in the ANSI code
// page, without the carriage return and line feed that end it; empty when there is none.
std::string systemMessage(DWORD code) {
    char* buffer = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&buffer),
        0, nullptr);
    const std::unique_ptr<char, LocalFreer> owner(buffer);
    if (length == 0 || buffer == nullptr) {
        return {};
    }
    std::string text(buffer, length);
    if (text.size() >= 2) {
        text.resize(text.size() - 2);
    }
    return text;
}

// ANSI code page to UTF-8, through UTF-16; nothing when either step fails.
std::optional<std::string> ansiToUtf8(const std::string& text) {
    const auto length = static_cast<int>(text.size());
    const int wideLength = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    if (wideLength == 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, text.data(), length, wide.data(), wideLength) == 0) {
        return std::nullopt;
    }
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
    if (size == 0) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, bytes.data(), size, nullptr,
                            nullptr) == 0) {
        return std::nullopt;
    }
    return bytes;
}

std::string systemErrorText(DWORD code) {
    std::string text = systemMessage(code);
    if (isAscii(text)) {
        return text;
    }
    if (std::optional<std::string> converted = ansiToUtf8(text)) {
        return std::move(*converted);
    }
    // The conversion's own error text gets one try; if that cannot be converted either, it
    // is left out rather than tried again and again.
    std::string cause = systemMessage(GetLastError());
    if (!isAscii(cause)) {
        cause = ansiToUtf8(cause).value_or("");
    }
    throw Failure(FailureKind::Plain, "Couldn't convert string: " + cause);
}

[[noreturn]] void raiseFileFailure(std::string_view path, DWORD code,
                                   std::source_location where = std::source_location::current()) {
    std::string message(path);
    const std::string text = systemErrorText(code);
    if (!text.empty()) {
        message += ": ";
        message += text;
    }
    Failure failure(FailureKind::File, std::move(message), where);
    failure.errorCode = static_cast<int>(code);
    throw failure;
}

void closeOrRaise(HANDLE handle, std::string_view path) {
    if (!CloseHandle(handle)) {
        raiseFileFailure(path, GetLastError());
    }
}

// Runs `body` on an open handle and closes it afterwards, also when the body fails; then a
// failed close is chained behind the body's failure.
template <typename Body> void useThenClose(HANDLE handle, std::string_view path, Body body) {
    try {
        body();
    } catch (Failure& failure) {
        if (!CloseHandle(handle)) {
            try {
                raiseFileFailure(path, GetLastError());
            } catch (Failure& closeFailure) {
                failure.chained.push_back(std::move(closeFailure));
            }
        }
        throw;
    } catch (...) {
        CloseHandle(handle);
        throw;
    }
    closeOrRaise(handle, path);
}

// A handle closed on every way out, its errors not looked at: for a handle that only keeps
// others away from a file while it is replaced.
struct HandleGuard {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~HandleGuard() {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
    HANDLE release() { return std::exchange(handle, INVALID_HANDLE_VALUE); }
};

void readExactly(HANDLE file, char* buffer, std::size_t length, std::string_view path) {
    while (length > 0) {
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(length, transferPiece));
        DWORD got = 0;
        if (!ReadFile(file, buffer, piece, &got, nullptr)) {
            raiseFileFailure(path, GetLastError());
        }
        if (got == 0) {
            // The file ended before the size it had at the open.
            raiseFileFailure(path, ERROR_HANDLE_EOF);
        }
        buffer += got;
        length -= got;
    }
}

void writeExactly(HANDLE file, const char* bytes, std::size_t length, std::string_view path) {
    while (length > 0) {
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(length, transferPiece));
        DWORD put = 0;
        if (!WriteFile(file, bytes, piece, &put, nullptr)) {
            raiseFileFailure(path, GetLastError());
        }
        if (put == 0) {
            // A write that takes nothing and names no error has run out of room.
            raiseFileFailure(path, ERROR_DISK_FULL);
        }
        bytes += put;
        length -= put;
    }
}

void writeSlices(HANDLE file, std::span<const FileSlice> contents, std::string_view path) {
    for (const FileSlice& slice : contents) {
        writeExactly(file, slice.source->file->bytes.get() + slice.offset,
                     static_cast<std::size_t>(slice.length), path);
    }
}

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

// A new file, created exclusively beside `target` under a name nobody can guess.
HANDLE createTemporary(const std::wstring& target, std::wstring& name, std::string_view path) {
    const std::size_t cut = target.find_last_of(L"\\/");
    const std::wstring folder = cut == std::wstring::npos ? L"" : target.substr(0, cut + 1);
    const std::wstring base = cut == std::wstring::npos ? target : target.substr(cut + 1);
    for (int attempt = 0;; ++attempt) {
        name = folder + L"." + base + L"." + randomSuffix();
        const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            return file;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS || attempt == 15) {
            raiseFileFailure(path, error);
        }
    }
}

// The full name of a path: the temporary file goes into the folder it names, and both are
// handed to the replacing call in full.
std::wstring fullPathOf(const std::wstring& path, std::string_view typed) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) {
            raiseFileFailure(typed, GetLastError());
        }
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        full.resize(length);
    }
}

// The file that a symbolic link (or another reparse point) leads to, so that replacing it
// keeps the link; otherwise the destination itself.
std::wstring replacedFile(const std::wstring& destination, HANDLE opened, std::string_view path) {
    const DWORD attributes = GetFileAttributesW(destination.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return fullPathOf(destination, path);
    }
    std::wstring resolved(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(
            opened, resolved.data(), static_cast<DWORD>(resolved.size()), VOLUME_NAME_DOS);
        if (length == 0) {
            raiseFileFailure(path, GetLastError());
        }
        if (length < resolved.size()) {
            resolved.resize(length);
            return resolved;
        }
        resolved.resize(length);
    }
}

// The attributes that a replaced file hands on to its successor. Read-only never gets here:
// such a file fails the open for writing.
constexpr DWORD carriedAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Puts the finished temporary file in the place of `target`. An existing file is replaced
// with ReplaceFileW, which keeps its attributes and its security (owner and access rights,
// where allowed); a new one is renamed into place. `keepTemporary` is set once the temporary
// file must not be deleted any more.
void putInPlace(const std::wstring& temporary, const std::wstring& target, bool exists,
                std::string_view path, bool& keepTemporary) {
    constexpr DWORD moveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (!exists) {
        if (!MoveFileExW(temporary.c_str(), target.c_str(), moveFlags)) {
            raiseFileFailure(path, GetLastError());
        }
        return;
    }
    if (ReplaceFileW(target.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                     nullptr, nullptr)) {
        return;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        // The old file may be gone already, with the new contents left only under the
        // temporary name: they are moved into place if possible, and kept in any case.
        if (MoveFileExW(temporary.c_str(), target.c_str(), moveFlags)) {
            return;
        }
        keepTemporary = true;
    }
    raiseFileFailure(path, error);
}

// Writes the new contents to a temporary file beside `target` and puts it in its place.
// `attributes` are those of the file replaced, 0 for a new one.
void replaceAtomically(std::string_view path, const std::wstring& target, DWORD attributes,
                       HandleGuard& existing, std::span<const FileSlice> contents) {
    std::wstring temporary;
    const HANDLE out = createTemporary(target, temporary, path);
    bool keepTemporary = false;
    try {
        useThenClose(out, path, [&] {
            writeSlices(out, contents, path);
            // ReplaceFileW carries the attributes too, but not everywhere (Wine does not).
            FILE_BASIC_INFO basic{};
            basic.FileAttributes = attributes & carriedAttributes;
            if (basic.FileAttributes != 0 &&
                !SetFileInformationByHandle(out, FileBasicInfo, &basic, sizeof basic)) {
                raiseFileFailure(path, GetLastError());
            }
            if (!FlushFileBuffers(out)) {
                raiseFileFailure(path, GetLastError());
            }
        });
        const bool exists = existing.handle != INVALID_HANDLE_VALUE;
        if (exists) {
            // The destination stayed locked against others until now; the swap needs it closed.
            closeOrRaise(existing.release(), path);
        }
        putInPlace(temporary, target, exists, path, keepTemporary);
    } catch (...) {
        if (!keepTemporary) {
            DeleteFileW(temporary.c_str());
        }
        throw;
    }
}

// Devices, pipes and files with several names are written where they are, with the plain
// open: a rename would replace a device's name or split the names apart.
void writeInPlace(std::string_view path, const std::wstring& wide,
                  std::span<const FileSlice> contents) {
    const HANDLE out = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        raiseFileFailure(path, GetLastError());
    }
    useThenClose(out, path, [&] {
        writeSlices(out, contents, path);
        if (GetFileType(out) == FILE_TYPE_DISK && !FlushFileBuffers(out)) {
            raiseFileFailure(path, GetLastError());
        }
    });
}

} // namespace

void OpenFileCloser::operator()(OpenFile* file) const noexcept {
    delete file;
}

bool fileExists(std::string_view path) {
    return GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

FileContents readWholeFile(std::string_view path) {
    const std::wstring wide = toWide(path);
    const HANDLE file =
        CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        raiseFileFailure(path, GetLastError());
    }
    FileContents contents;
    contents.path = path;
    useThenClose(file, path, [&] {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file, &size)) {
            raiseFileFailure(path, GetLastError());
        }
        // The whole 64-bit size, so that a file of 4 GiB and more is refused, not read short.
        if (static_cast<std::uint64_t>(size.QuadPart) >= sizeLimit) {
            raiseFileFailure(path, ERROR_FILE_TOO_LARGE);
        }
        contents.size = static_cast<std::uint32_t>(size.QuadPart);
        contents.file.reset(new OpenFile);
        contents.file->bytes = std::make_unique_for_overwrite<char[]>(contents.size);
        readExactly(file, contents.file->bytes.get(), contents.size, path);
    });
    return contents;
}

void writeWholeFile(std::string_view path, std::span<const FileSlice> contents) {
    const std::wstring wide = toWide(path);
    // The open a direct write would make, short of creating or emptying the file: it fails as
    // that open would (no access, read-only, a sharing conflict, no such folder) and keeps
    // everybody else away from the file until it is replaced.
    HandleGuard existing;
    existing.handle = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing.handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            raiseFileFailure(path, error);
        }
        replaceAtomically(path, fullPathOf(wide, path), 0, existing, contents);
        return;
    }
    if (GetFileType(existing.handle) != FILE_TYPE_DISK) {
        closeOrRaise(existing.release(), path);
        writeInPlace(path, wide, contents);
        return;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(existing.handle, &info)) {
        raiseFileFailure(path, GetLastError());
    }
    if (info.nNumberOfLinks > 1) {
        closeOrRaise(existing.release(), path);
        writeInPlace(path, wide, contents);
        return;
    }
    replaceAtomically(path, replacedFile(wide, existing.handle, path), info.dwFileAttributes,
                      existing, contents);
}

} // namespace byterange
