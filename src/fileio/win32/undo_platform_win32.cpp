// What the undo core asks of Windows: reads and writes at an offset through a handle, the
// size, flushes, and the CRC-32 that the system computes. Windows keeps no set-id bits or
// capabilities, and a run there is not stopped by signals between its pieces of work.
#include "fileio/undo_platform.h"

#include <algorithm>

#include "fileio/win32/files_win32.h"

namespace byterange::journal {

namespace {

HANDLE handleOf(NativeFile file) {
    return reinterpret_cast<HANDLE>(file);
}

// Windows takes the 64-bit position as two 32-bit halves: 0x100000010 becomes Offset 0x10 and
// OffsetHigh 1. The other fields stay zero, so no event is attached.
OVERLAPPED at(std::uint64_t position) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(position);
    where.OffsetHigh = static_cast<DWORD>(position >> 32);
    return where;
}

} // namespace

// CRC-32 as the system computes it (ntdll, since Windows XP).
std::uint32_t addToChecksum(std::uint32_t sum, const void* bytes, std::size_t length) {
    using Compute = DWORD(WINAPI*)(DWORD, const BYTE*, INT);
    // Looked up once, on the first call, and kept for the whole run. A failed lookup is kept too,
    // so every later call raises again.
    static const auto compute = reinterpret_cast<Compute>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlComputeCrc32")));
    if (compute == nullptr) {
        win32::raiseFileFailure("ntdll.dll", ERROR_PROC_NOT_FOUND);
    }
    // The sum so far goes in as the start value, so data can be summed in consecutive pieces.
    return compute(sum, static_cast<const BYTE*>(bytes), static_cast<INT>(length));
}

std::uint64_t lengthOf(NativeFile file, std::string_view path) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handleOf(file), &size)) {
        win32::raiseFileFailure(path, GetLastError());
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

// Returns only with the whole length read; a file that ends sooner raises. A length of zero makes
// no system call.
void readAt(NativeFile file, void* buffer, std::size_t length, std::uint64_t offset,
            std::string_view path) {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        // Built anew each round, since each read takes its position from here and not from where
        // the last one ended.
        OVERLAPPED where = at(offset + done);
        DWORD got = 0;
        // ReadFile counts in 32 bits, so one call asks for at most 1 GiB: 2.5 GiB is read as 1, 1
        // and 0.5.
        const auto part = static_cast<DWORD>(std::min<std::size_t>(length - done, 1u << 30));
        if (!win32Calls.ReadFile(handleOf(file), bytes + done, part, &got, &where)) {
            const DWORD error = GetLastError();
            win32::raiseFileFailure(path, error == ERROR_HANDLE_EOF ? ERROR_HANDLE_EOF : error);
        }
        // Success with no bytes means the end of the file; without this check the loop would never
        // finish.
        if (got == 0) {
            win32::raiseFileFailure(path, ERROR_HANDLE_EOF);
        }
        done += got;
    }
}

void writeAt(NativeFile file, const void* bytes, std::size_t length, std::uint64_t offset,
             std::string_view path) {
    win32::Output out{handleOf(file), path, true, offset};
    win32::writeExactly(out, static_cast<const char*>(bytes), static_cast<DWORD>(length));
}

void startWriteBack(NativeFile, std::uint64_t, std::uint64_t) noexcept {}

void stopIfInterrupted(std::string_view) {}

// FlushFileBuffers takes no range, so flushing is left to flushData, which covers the whole file.
void flushStretch(NativeFile, std::uint64_t, std::uint64_t, std::string_view) {}

void flushData(NativeFile file, std::string_view path) {
    if (!win32Calls.FlushFileBuffers(handleOf(file))) {
        win32::raiseFileFailure(path, GetLastError());
    }
}

// Sets the end directly, without moving the handle's file pointer. A length beyond the current end
// makes the file grow.
void cutTo(NativeFile file, std::uint64_t length, std::string_view path) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (!win32Calls.SetFileInformationByHandle(handleOf(file), FileEndOfFileInfo, &end,
                                               sizeof end)) {
        win32::raiseFileFailure(path, GetLastError());
    }
}

void putBackSizeAndMetadata(NativeFile file, const Header& header, std::string, bool sizeToo,
                            std::string_view path) {
    if (sizeToo && lengthOf(file, path) != header.oldSize) {
        cutTo(file, header.oldSize, path);
    }
    // Comes after the size change so that the flush covers it, and runs even when the size already
    // matched, for bytes written earlier.
    flushData(file, path);
}

} // namespace byterange::journal
