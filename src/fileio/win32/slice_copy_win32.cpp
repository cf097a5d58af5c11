// Copying slices of open files through one bounded buffer: the bytes are read at their
// offsets and written at the output's position, so no file is ever held in memory whole.
#include "fileio/win32/files_win32.h"

#include <algorithm>

namespace byterange::win32 {

namespace {

OVERLAPPED at(std::uint64_t position) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(position);
    where.OffsetHigh = static_cast<DWORD>(position >> 32);
    return where;
}

// Reads exactly `length` bytes at `offset`; a file that ends first is a failure.
void readExactly(const ByteSource& from, std::uint64_t offset, char* buffer, DWORD length) {
    while (length > 0) {
        OVERLAPPED where = at(offset);
        DWORD got = 0;
        if (!ReadFile(from.handle, buffer, length, &got, &where)) {
            const DWORD error = GetLastError();
            raiseFileFailure(from.path, error);
        }
        if (got == 0) {
            // The file ended before the size it had at the open.
            raiseFileFailure(from.path, ERROR_HANDLE_EOF);
        }
        buffer += got;
        offset += got;
        length -= got;
    }
}

} // namespace

void writeExactly(Output& out, const char* bytes, DWORD length) {
    while (length > 0) {
        OVERLAPPED where = at(out.position);
        DWORD put = 0;
        if (!WriteFile(out.handle, bytes, length, &put, out.positional ? &where : nullptr)) {
            raiseFileFailure(out.path, GetLastError());
        }
        if (put == 0) {
            // A write that takes nothing and names no error has run out of room.
            raiseFileFailure(out.path, ERROR_DISK_FULL);
        }
        bytes += put;
        length -= put;
        out.position += put;
    }
}

std::unique_ptr<char[]> newCopyBuffer() {
    return std::make_unique_for_overwrite<char[]>(copyBufferSize);
}

ByteSource bytesOf(const FileSlice& slice) {
    return {slice.source->file->handle, slice.source->path, slice.offset, slice.length};
}

void copyBytes(const ByteSource& from, Output& out, char* buffer) {
    for (std::uint64_t done = 0; done < from.length;) {
        const auto length =
            static_cast<DWORD>(std::min<std::uint64_t>(copyBufferSize, from.length - done));
        readExactly(from, from.offset + done, buffer, length);
        writeExactly(out, buffer, length);
        done += length;
    }
}

} // namespace byterange::win32
