// Writing where a file is, for files that a replacement would change (a file with several
// names, whom a new file under one name would split from the others; one whose owner a new
// file cannot have), for small patches of large files, and for devices. A file is opened as
// it is, never emptied, and written under a rollback journal: only the slices that change are
// written, its final size is reserved first, and it is cut to a shorter length only at the
// end.
#include "fileio/win32/files_win32.h"

#include <algorithm>
#include <vector>

#include "fileio/undo_platform.h"

namespace byterange::win32 {

namespace {

// A slice of the file itself that stays where it was: the unchanged part of a patch.
bool staysInPlace(const FileSlice& slice, std::uint64_t at, const FileIdentity& file) {
    const OpenFile& source = *slice.source->file;
    return source.onDisk && source.state.identity == file && slice.offset == at;
}

} // namespace

std::uint64_t bytesChangedInPlace(std::span<const FileSlice> contents, const FileState& held) {
    std::uint64_t total = 0;
    std::uint64_t changed = 0;
    for (const FileSlice& slice : contents) {
        if (!staysInPlace(slice, total, held.identity)) {
            changed += slice.length;
        }
        total += slice.length;
    }
    return changed + (total < held.size ? held.size - total : 0);
}

namespace {

bool comesFrom(const FileSlice& slice, const FileIdentity& file) {
    const OpenFile& source = *slice.source->file;
    return source.onDisk && source.state.identity == file;
}

bool trySetSize(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, std::uint64_t size) {
    LARGE_INTEGER value{};
    value.QuadPart = static_cast<LONGLONG>(size);
    // Both FILE_ALLOCATION_INFO and FILE_END_OF_FILE_INFO are a single 64-bit size.
    return win32Calls.SetFileInformationByHandle(file, kind, &value, sizeof value);
}

void setEnd(HANDLE file, std::uint64_t size, std::string_view path) {
    if (!trySetSize(file, FileEndOfFileInfo, size)) {
        raiseFileFailure(path, GetLastError());
    }
}

// Reserves room for the file's final size, so that a full disk fails before the first byte
// changes. Where the system cannot reserve room alone (Wine), the end is moved out instead.
void reserve(HANDLE file, std::uint64_t size, std::string_view path) {
    if (trySetSize(file, FileAllocationInfo, size)) {
        return;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_CALL_NOT_IMPLEMENTED && error != ERROR_NOT_SUPPORTED &&
        error != ERROR_INVALID_PARAMETER && error != ERROR_INVALID_FUNCTION) {
        raiseFileFailure(path, error);
    }
    setEnd(file, size, path);
}

// The file opened for writing, shared with nobody. A file the run did not read is held so
// already. One it read is held by its read handles, which are let go first; the file must
// then be the one they read, unchanged, and they are given copies of the new handle (which
// may read too) for the bytes still to be read.
HandleGuard openForUpdate(std::string_view path, const std::wstring& wide, HeldDestination& held) {
    if (held.own.valid()) {
        return std::move(held.own);
    }
    held.release();
    HandleGuard file(win32Calls.CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        raiseFileFailure(path, GetLastError());
    }
    if (!stateOf(file.handle, path).sameFileUnchanged(held.state)) {
        // Another process wrote or replaced it in the moment the run let go of it.
        raiseFileFailure(path, ERROR_SHARING_VIOLATION);
    }
    lendHandle(held.state.identity, file.handle, path);
    return file;
}

// Writes a piece in writes that meet only on block boundaries, which are sector boundaries
// too, so that a run stopped between two of them leaves every piece of the journal whole, old
// or new. `reach` follows every write before it is made (the piece is record `record` of the
// journal), for a rollback that puts back only those.
void writePiece(HANDLE file, const InPlacePiece& piece, std::uint64_t record,
                journal::OwnJournal& reach, char* buffer, std::string_view path) {
    constexpr std::uint64_t block = journal::blockSize;
    const std::uint64_t end = piece.at + piece.bytes.length;
    for (std::uint64_t at = piece.at; at < end;) {
        std::uint64_t stop = std::min<std::uint64_t>(end, at + copyBufferSize);
        if (stop < end) {
            stop = stop / block * block;
        }
        const auto length = static_cast<std::size_t>(stop - at);
        journal::readAt(reinterpret_cast<journal::NativeFile>(piece.bytes.handle), buffer,
                        length, piece.bytes.offset + (at - piece.at), piece.bytes.path);
        journal::noteWrite(reach, record, at, stop);
        Output out{file, path, true, at};
        writeExactly(out, buffer, static_cast<DWORD>(length));
        at = stop;
    }
}

} // namespace

void writeLinkedFileInPlace(std::string_view path, const std::wstring& wide, HeldDestination& held,
                            std::span<const FileSlice> contents) {
    // Held by the run's read handles only, the file is let go of before it is opened for
    // writing: the lock keeps other runs from writing it in between.
    const FileLock lock = held.own.valid() ? FileLock{} : lockFile(held.state.identity, wide, path);
    HandleGuard file = openForUpdate(path, wide, held);
    const FileIdentity& self = held.state.identity;
    const std::unique_ptr<char[]> buffer = newCopyBuffer();

    // Bytes of the file itself that move would be overwritten before they are read: they
    // go to a hidden temporary first, which disappears when it is closed.
    std::vector<InPlacePiece> pieces;
    Temporary spool;
    Output spooled{INVALID_HANDLE_VALUE, path};
    std::uint64_t total = 0;
    for (const FileSlice& slice : contents) {
        if (!staysInPlace(slice, total, self)) {
            ByteSource bytes = bytesOf(slice);
            if (comesFrom(slice, self)) {
                if (!spool.file.valid()) {
                    spool = createTemporary(folderOf(longPathOf(wide, path)), path);
                    spooled.handle = spool.file.handle;
                }
                const std::uint64_t start = spooled.position;
                copyBytes(bytes, spooled, buffer.get());
                bytes = {spool.file.handle, path, start, slice.length};
            }
            pieces.push_back({bytes, total});
        }
        total += slice.length;
    }

    Journal journal = writeJournal(file.handle, held.state, total, pieces, path);
    try {
        if (total > held.state.size) {
            reserve(file.handle, total, path);
        }
        std::uint64_t record = 0;
        for (const InPlacePiece& piece : pieces) {
            if (piece.bytes.length > 0) {
                writePiece(file.handle, piece, ++record, journal.own, buffer.get(), path);
            }
        }
        journal.own.all = true; // from here on the size may change too
        if (total < held.state.size) {
            setEnd(file.handle, total, path);
        }
        if (!win32Calls.FlushFileBuffers(file.handle)) {
            raiseFileFailure(path, GetLastError());
        }
    } catch (...) {
        // The first failure is the one reported; a roll-back that fails too leaves the
        // journal for the next run.
        try {
            rollBackJournal(file.handle, journal, path);
        } catch (...) {
        }
        throw;
    }
    commitJournal(journal, path);
    closeOrRaise(file.release(), path);
}

void writeDevice(std::string_view path, const std::wstring& wide,
                 std::span<const FileSlice> contents) {
    HandleGuard device(win32Calls.CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!device.valid()) {
        raiseFileFailure(path, GetLastError());
    }
    // A device has no positions: the slices follow one another.
    Output out{device.handle, path, false};
    copySlices(contents, out);
    closeOrRaise(device.release(), path);
}

} // namespace byterange::win32
