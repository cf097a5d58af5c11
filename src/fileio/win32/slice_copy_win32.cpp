// Copying slices of open files through bounded buffers: the bytes are read at their offsets
// and written at the output's position, so no file is ever held in memory whole.
#include "fileio/win32/files_win32.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "fileio/read_plan.h"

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
        if (!win32Calls.ReadFile(from.handle, buffer, length, &got, &where)) {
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
        if (!win32Calls.WriteFile(out.handle, bytes, length, &put,
                                  out.positional ? &where : nullptr)) {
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

void copySlices(std::span<const FileSlice> contents, Output& out) {
    // The window holds what a batch reads, the copy buffer what is gathered for one write.
    constexpr ReadLimits limits{copyBufferSize, std::size_t{4} << 20, 8192};
    std::vector<FileSlice> pieces;
    for (const FileSlice& slice : contents) {
        for (std::uint64_t done = 0; done < slice.length; done += copyBufferSize) {
            pieces.push_back({slice.source, slice.offset + done,
                              std::min<std::uint64_t>(copyBufferSize, slice.length - done)});
        }
    }
    const ReadPlan plan = planReads(pieces, limits);
    const auto window =
        std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(plan.windowSize, 1));
    const std::unique_ptr<char[]> gathered = newCopyBuffer();
    DWORD used = 0;
    std::size_t first = 0;
    for (const ReadBatch& batch : plan.batches) {
        for (const ReadStretch& read : batch.reads) {
            readExactly({read.source->file->handle, read.source->path, read.offset, read.length},
                        read.offset, window.get() + read.windowAt, static_cast<DWORD>(read.length));
        }
        for (std::size_t i = first; i < batch.endPiece; ++i) {
            const char* bytes = window.get() + plan.windowAt[i];
            const auto length = static_cast<DWORD>(pieces[i].length);
            if (used + length > copyBufferSize) {
                writeExactly(out, gathered.get(), used);
                used = 0;
            }
            if (used == 0 && length == copyBufferSize) {
                // A whole buffer's worth goes out from the window as it is.
                writeExactly(out, bytes, length);
                continue;
            }
            std::memcpy(gathered.get() + used, bytes, length);
            used += length;
        }
        first = batch.endPiece;
    }
    if (used > 0) {
        writeExactly(out, gathered.get(), used);
    }
}

} // namespace byterange::win32
