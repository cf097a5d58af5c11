// The rollback journal of a file written in place: before the first byte changes, the old
// bytes of every block the run writes, the old and new sizes and a checksum of the new bytes of
// each piece of a block (its part within one 512-byte sector, split once more where the old
// file ended) go to a file of this user's own, found by the written file's identity (volume and
// file index), so that any name of the file leads to it. A run that ends before its commit
// leaves the journal, and the next run that opens the file puts the old bytes back, but only
// into a state that run could have left: a power loss may keep any of the sectors written since
// the last flush and lose the others, and a growing write's bytes without its size, so each
// piece, as far as it lies below the present size, must be old or new on its own, and the size
// must lie between the old and the new one.
#include "fileio/win32/files_win32.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <vector>

namespace byterange::win32 {

namespace {

// The layout is the same for the 32-bit and the 64-bit program: no field needs padding.
struct JournalHeader {
    char magic[8];
    DWORD volume;
    DWORD indexHigh;
    DWORD indexLow;
    DWORD blockCount;
    std::uint64_t oldSize;
    std::uint64_t newSize;
    DWORD bodyChecksum;   // of the block records, the checksums and the old bytes that follow
    DWORD headerChecksum; // of the header up to this field
};
static_assert(sizeof(JournalHeader) == 48);

struct BlockRecord {
    std::uint64_t at;
    std::uint64_t length;
    std::uint64_t oldLength; // the part of it that lay inside the old file
    DWORD pieces;            // how many checksums of its pieces' new bytes it has
    DWORD reserved;
};
static_assert(sizeof(BlockRecord) == 32);

constexpr char journalMagic[8] = {'b', 'r', 'j', 'o', 'u', 'r', '2', '\0'};
// The smallest unit a disk writes whole.
constexpr std::uint64_t sectorSize = 512;

// The end of the piece of a block that starts at `at`: the next sector boundary, the old size
// where the block crosses it, or `end`.
std::uint64_t pieceEnd(std::uint64_t at, std::uint64_t end, std::uint64_t oldSize) {
    const std::uint64_t stop = std::min(end, (at / sectorSize + 1) * sectorSize);
    return at < oldSize ? std::min(stop, oldSize) : stop;
}

DWORD piecesOf(const BlockRecord& block, std::uint64_t oldSize) {
    DWORD pieces = 0;
    for (std::uint64_t at = block.at; at < block.at + block.length;
         at = pieceEnd(at, block.at + block.length, oldSize)) {
        ++pieces;
    }
    return pieces;
}

// CRC-32 as the system computes it (ntdll, since Windows XP).
DWORD checksum(DWORD crc, const void* bytes, std::size_t length) {
    using Compute = DWORD(WINAPI*)(DWORD, const BYTE*, INT);
    static const auto compute = reinterpret_cast<Compute>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlComputeCrc32")));
    if (compute == nullptr) {
        raiseFileFailure("ntdll.dll", ERROR_PROC_NOT_FOUND);
    }
    return compute(crc, static_cast<const BYTE*>(bytes), static_cast<INT>(length));
}

// This user's folder for journals: %LOCALAPPDATA%\byterange, made when a journal is first
// written (a run that only looks for one leaves no folder behind).
std::wstring journalFolder(bool make, std::string_view path) {
    std::wstring base(MAX_PATH, L'\0');
    DWORD length =
        GetEnvironmentVariableW(L"LOCALAPPDATA", base.data(), static_cast<DWORD>(base.size()));
    if (length >= base.size()) {
        base.resize(length);
        length =
            GetEnvironmentVariableW(L"LOCALAPPDATA", base.data(), static_cast<DWORD>(base.size()));
    }
    if (length == 0 || length >= base.size()) {
        // No profile folder (a service, say): the temporary folder is this user's too.
        base.assign(MAX_PATH + 1, L'\0');
        length = GetTempPathW(static_cast<DWORD>(base.size()), base.data());
    }
    base.resize(length);
    if (!base.empty() && base.back() != L'\\') {
        base += L'\\';
    }
    std::wstring folder = longPathOf(base + L"byterange", path);
    if (make && !CreateDirectoryW(folder.c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        raiseFileFailure(path, GetLastError());
    }
    return folder + L'\\';
}

std::wstring journalName(const FileIdentity& file, bool makeFolder, std::string_view path) {
    wchar_t name[64];
    std::swprintf(name, sizeof name / sizeof name[0], L"%08lx-%08lx%08lx.journal",
                  static_cast<unsigned long>(file.volume),
                  static_cast<unsigned long>(file.indexHigh),
                  static_cast<unsigned long>(file.indexLow));
    return journalFolder(makeFolder, path) + name;
}

OVERLAPPED at(std::uint64_t position) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(position);
    where.OffsetHigh = static_cast<DWORD>(position >> 32);
    return where;
}

// Reads up to `length` bytes at `offset`; fewer only where the file ends.
DWORD readAt(HANDLE file, std::uint64_t offset, char* buffer, DWORD length, std::string_view path) {
    DWORD done = 0;
    while (done < length) {
        OVERLAPPED where = at(offset + done);
        DWORD got = 0;
        if (!ReadFile(file, buffer + done, length - done, &got, &where)) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF) {
                break;
            }
            raiseFileFailure(path, error);
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

void writeAt(HANDLE file, std::uint64_t offset, const void* bytes, DWORD length,
             std::string_view path) {
    Output out{file, path, true, offset};
    writeExactly(out, static_cast<const char*>(bytes), length);
}

void setEndOf(HANDLE file, std::uint64_t size, std::string_view path) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end)) {
        raiseFileFailure(path, GetLastError());
    }
}

// A journal's header and block records, read back and checked; the checksums of the pieces'
// new bytes stay in it from `sumsAt` on, its old bytes from `oldBytesAt` on, in the order of
// the blocks.
struct ReadJournal {
    JournalHeader header{};
    std::vector<BlockRecord> blocks;
    std::uint64_t sumsAt = 0;
    std::uint64_t oldBytesAt = 0;
};

// False when the journal is torn, cut or not a journal at all.
bool readJournal(HANDLE journal, ReadJournal& read, char* buffer, std::string_view path) {
    if (readAt(journal, 0, reinterpret_cast<char*>(&read.header), sizeof read.header, path) !=
            sizeof read.header ||
        std::memcmp(read.header.magic, journalMagic, sizeof journalMagic) != 0 ||
        checksum(0, &read.header, offsetof(JournalHeader, headerChecksum)) !=
            read.header.headerChecksum) {
        return false;
    }
    read.blocks.resize(read.header.blockCount);
    const auto recordBytes = static_cast<DWORD>(read.blocks.size() * sizeof(BlockRecord));
    if (readAt(journal, sizeof read.header, reinterpret_cast<char*>(read.blocks.data()),
               recordBytes, path) != recordBytes) {
        return false;
    }
    read.sumsAt = sizeof read.header + recordBytes;
    DWORD body = checksum(0, read.blocks.data(), recordBytes);
    std::uint64_t position = read.sumsAt;
    for (const BlockRecord& block : read.blocks) {
        if (block.oldLength > block.length || block.length > copyBufferSize ||
            block.pieces != piecesOf(block, read.header.oldSize)) {
            return false;
        }
        const DWORD length = block.pieces * 4;
        if (readAt(journal, position, buffer, length, path) != length) {
            return false;
        }
        body = checksum(body, buffer, length);
        position += length;
    }
    read.oldBytesAt = position;
    for (const BlockRecord& block : read.blocks) {
        const auto length = static_cast<DWORD>(block.oldLength);
        if (readAt(journal, position, buffer, length, path) != length) {
            return false;
        }
        body = checksum(body, buffer, length);
        position += length;
    }
    return body == read.header.bodyChecksum;
}

// Puts the old bytes and the old size back and flushes the file.
void restore(HANDLE file, HANDLE journal, const ReadJournal& read, char* buffer,
             std::string_view path) {
    std::uint64_t position = read.oldBytesAt;
    for (const BlockRecord& block : read.blocks) {
        const auto length = static_cast<DWORD>(block.oldLength);
        if (readAt(journal, position, buffer, length, path) != length) {
            raiseFileFailure(path, ERROR_HANDLE_EOF);
        }
        writeAt(file, block.at, buffer, length, path);
        position += length;
    }
    setEndOf(file, read.header.oldSize, path);
    if (!FlushFileBuffers(file)) {
        raiseFileFailure(path, GetLastError());
    }
}

// True when every piece of every block, as far as it lies below the file's size, holds its old
// bytes (zeros past the old end) or its new ones, and the size lies between the old and the new
// one: a state the journal's run can have left, and no other. A piece that the size cuts can be
// told old but not new; the run's writes end on its blocks' ends, so only another program
// leaves one that is neither.
bool leftByTheJournalsRun(HANDLE file, const FileState& state, HANDLE journal,
                          const ReadJournal& read, char* buffer, char* oldBuffer,
                          std::string_view path) {
    const std::uint64_t oldSize = read.header.oldSize;
    if (state.size < std::min(oldSize, read.header.newSize) ||
        state.size > std::max(oldSize, read.header.newSize)) {
        return false;
    }
    std::uint64_t position = read.oldBytesAt;
    std::uint64_t sumsPosition = read.sumsAt;
    std::vector<DWORD> sums;
    for (const BlockRecord& block : read.blocks) {
        const auto length = static_cast<DWORD>(block.length);
        const auto present = static_cast<DWORD>(
            block.at < state.size ? std::min(block.length, state.size - block.at) : 0);
        sums.resize(block.pieces);
        const auto oldLength = static_cast<DWORD>(block.oldLength);
        if (readAt(file, block.at, buffer, present, path) != present ||
            readAt(journal, sumsPosition, reinterpret_cast<char*>(sums.data()), block.pieces * 4,
                   path) != block.pieces * 4 ||
            readAt(journal, position, oldBuffer, oldLength, path) != oldLength) {
            return false;
        }
        std::memset(oldBuffer + oldLength, 0, length - oldLength);
        sumsPosition += block.pieces * 4;
        position += oldLength;
        std::size_t piece = 0;
        const std::uint64_t end = block.at + block.length;
        for (std::uint64_t from = block.at; from < end; ++piece) {
            const std::uint64_t to = pieceEnd(from, end, oldSize);
            const auto within = static_cast<std::size_t>(from - block.at);
            const auto shown =
                static_cast<std::size_t>(from < state.size ? std::min(to, state.size) - from : 0);
            const bool isOld = std::memcmp(buffer + within, oldBuffer + within, shown) == 0;
            const bool isNew =
                shown == to - from && checksum(0, buffer + within, shown) == sums[piece];
            if (!isOld && !isNew) {
                return false;
            }
            from = to;
        }
    }
    return true;
}

} // namespace

Journal writeJournal(HANDLE file, const FileState& state, std::uint64_t newSize,
                     std::span<const InPlacePiece> pieces, char* buffer, std::string_view path) {
    // The blocks are cut as the copy cuts its writes, so that a run killed between two writes
    // leaves each piece whole, old or new.
    std::vector<BlockRecord> blocks;
    for (const InPlacePiece& piece : pieces) {
        for (std::uint64_t done = 0; done < piece.bytes.length; done += copyBufferSize) {
            BlockRecord block{};
            block.at = piece.at + done;
            block.length = std::min<std::uint64_t>(copyBufferSize, piece.bytes.length - done);
            block.oldLength =
                block.at < state.size ? std::min(block.length, state.size - block.at) : 0;
            block.pieces = piecesOf(block, state.size);
            blocks.push_back(block);
        }
    }

    Journal journal;
    journal.name = journalName(state.identity, true, path);
    journal.file.handle =
        CreateFileW(journal.name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (!journal.file.valid()) {
        raiseFileFailure(path, GetLastError());
    }
    // A journal not complete goes again: nothing has changed yet.
    try {
        JournalHeader header{};
        std::memcpy(header.magic, journalMagic, sizeof journalMagic);
        header.volume = state.identity.volume;
        header.indexHigh = state.identity.indexHigh;
        header.indexLow = state.identity.indexLow;
        header.blockCount = static_cast<DWORD>(blocks.size());
        header.oldSize = state.size;
        header.newSize = newSize;
        const auto recordBytes = static_cast<DWORD>(blocks.size() * sizeof(BlockRecord));
        DWORD body = checksum(0, blocks.data(), recordBytes);
        writeAt(journal.file.handle, sizeof header, blocks.data(), recordBytes, path);
        // The checksums of the new bytes, block by block: nothing is written yet, so every source,
        // this file included, still holds them.
        std::uint64_t position = sizeof header + recordBytes;
        std::vector<DWORD> sums;
        std::size_t block = 0;
        for (const InPlacePiece& piece : pieces) {
            for (std::uint64_t done = 0; done < piece.bytes.length; done += copyBufferSize) {
                const BlockRecord& record = blocks[block++];
                const auto length = static_cast<DWORD>(record.length);
                if (readAt(piece.bytes.handle, piece.bytes.offset + done, buffer, length,
                           piece.bytes.path) != length) {
                    raiseFileFailure(piece.bytes.path, ERROR_HANDLE_EOF);
                }
                sums.clear();
                const std::uint64_t end = record.at + record.length;
                for (std::uint64_t from = record.at; from < end;) {
                    const std::uint64_t to = pieceEnd(from, end, state.size);
                    sums.push_back(checksum(0, buffer + (from - record.at), to - from));
                    from = to;
                }
                const auto sumBytes = static_cast<DWORD>(sums.size() * sizeof(DWORD));
                body = checksum(body, sums.data(), sumBytes);
                writeAt(journal.file.handle, position, sums.data(), sumBytes, path);
                position += sumBytes;
            }
        }
        for (const BlockRecord& record : blocks) {
            if (record.oldLength == 0) {
                continue;
            }
            const auto length = static_cast<DWORD>(record.oldLength);
            if (readAt(file, record.at, buffer, length, path) != length) {
                raiseFileFailure(path, ERROR_HANDLE_EOF);
            }
            body = checksum(body, buffer, length);
            writeAt(journal.file.handle, position, buffer, length, path);
            position += length;
        }
        header.bodyChecksum = body;
        header.headerChecksum = checksum(0, &header, offsetof(JournalHeader, headerChecksum));
        // The header last: a journal cut before it is no journal.
        writeAt(journal.file.handle, 0, &header, sizeof header, path);
        if (!FlushFileBuffers(journal.file.handle)) {
            raiseFileFailure(path, GetLastError());
        }
    } catch (...) {
        try {
            markForDeletion(journal.file.handle, true, path);
        } catch (...) {
        }
        throw;
    }
    return journal;
}

void commitJournal(Journal& journal, std::string_view path) {
    // Through the handle held since it was written: the very journal is what goes.
    markForDeletion(journal.file.handle, true, path);
    closeOrRaise(journal.file.release(), path);
}

void rollBackJournal(HANDLE file, Journal& journal, char* buffer, std::string_view path) {
    ReadJournal read;
    if (readJournal(journal.file.handle, read, buffer, path)) {
        restore(file, journal.file.handle, read, buffer, path);
    }
    commitJournal(journal, path);
}

void recoverInterruptedWrite(const std::wstring& wide, std::string_view path) {
    // Only files: a look that opened a named pipe would take its waiting end away.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return;
    }
    HandleGuard look(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
    if (!look.valid() || GetFileType(look.handle) != FILE_TYPE_DISK) {
        return; // what is wrong with it is for the open that follows to report
    }
    const FileIdentity identity = stateOf(look.handle, path).identity;
    look.reset();
    const std::wstring name = journalName(identity, false, path);
    if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    // Shared with nobody: a run that still writes the file holds it so, and its journal is
    // left to it.
    HandleGuard file(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
    if (!file.valid()) {
        return;
    }
    const FileState state = stateOf(file.handle, path);
    HandleGuard journal(
        CreateFileW(name.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!(state.identity == identity) || !journal.valid()) {
        return;
    }
    ReadJournal read;
    const std::unique_ptr<char[]> buffer = newCopyBuffer();
    const std::unique_ptr<char[]> oldBuffer = newCopyBuffer();
    if (readJournal(journal.handle, read, buffer.get(), path) &&
        read.header.volume == identity.volume && read.header.indexHigh == identity.indexHigh &&
        read.header.indexLow == identity.indexLow &&
        leftByTheJournalsRun(file.handle, state, journal.handle, read, buffer.get(),
                             oldBuffer.get(), path)) {
        restore(file.handle, journal.handle, read, buffer.get(), path);
    }
    // Applied, or never to be applied: torn, cut, or for a file changed since.
    markForDeletion(journal.handle, true, path);
}

} // namespace byterange::win32
