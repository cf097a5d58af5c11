// The rollback journal of a file written in place: before the first byte changes, the old
// bytes of every block the run writes, the old and new sizes and a checksum of the new bytes of
// each piece of a block (its part within one 512-byte sector, split once more where the old
// file ended) go to a file of this user's own, found by the written file's identity (the
// volume's serial number and the 128-bit file id, and where the volume has no serial, as Wine's
// drive Z:, the file's final path too), so that any name of the file leads to it. A run that
// ends before its commit leaves the journal, and the next run that opens the file puts the old
// bytes back, but only into a state that run could have left: a power loss may keep any of the
// sectors written since the last flush and lose the others, and a growing write's bytes without
// its size, so each piece, as far as it lies below the present size, must be old or new on its
// own, and the size must lie between the old and the new one; a file whose every piece holds
// its new bytes at the new size stays new. A journal that cannot be applied now (damaged, or the
// file held by another program) fails the run, and is kept.
#include "fileio/win32/files_win32.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <vector>

#include "console/failure.h"

namespace byterange::win32 {

namespace {

// What tells the file from any other for good: the volume's serial number and the file's
// 128-bit id (or the 64-bit index where the system gives no more), and a hash of the file's
// final path, which binds the journal where the volume has no serial number.
struct LastingIdentity {
    std::uint64_t volume;
    std::uint8_t id[16];
    std::uint64_t pathHash;
};

// The layout is the same for the 32-bit and the 64-bit program: no field needs padding.
struct JournalHeader {
    char magic[8];
    LastingIdentity identity;
    DWORD blockCount;
    DWORD reserved;
    std::uint64_t oldSize;
    std::uint64_t newSize;
    DWORD bodyChecksum;   // of the block records, the checksums and the old bytes that follow
    DWORD headerChecksum; // of the header up to this field
};
static_assert(sizeof(JournalHeader) == 72);

struct BlockRecord {
    std::uint64_t at;
    std::uint64_t length;
    std::uint64_t oldLength; // the part of it that lay inside the old file
    DWORD pieces;            // how many checksums of its pieces' new bytes it has
    DWORD reserved;
};
static_assert(sizeof(BlockRecord) == 32);

constexpr char journalMagic[8] = {'b', 'r', 'j', 'o', 'u', 'r', '3', '\0'};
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

// FILE_ID_INFO, which the system gives from Windows 8 on (the class FileIdInfo).
struct FileIdInformation {
    ULONGLONG volume;
    BYTE id[16];
};
constexpr int fileIdInformationClass = 18;

std::uint64_t hashOf(const void* bytes, std::size_t length) {
    std::uint64_t hash = 0xcbf29ce484222325; // FNV-1a
    for (std::size_t i = 0; i < length; ++i) {
        hash = (hash ^ static_cast<const std::uint8_t*>(bytes)[i]) * 0x100000001b3;
    }
    return hash;
}

LastingIdentity lastingIdentityOf(HANDLE file, const FileIdentity& basic) {
    LastingIdentity identity{};
    FileIdInformation ids{};
    if (GetFileInformationByHandleEx(file,
                                     static_cast<FILE_INFO_BY_HANDLE_CLASS>(fileIdInformationClass),
                                     &ids, sizeof ids)) {
        identity.volume = ids.volume;
        std::memcpy(identity.id, ids.id, sizeof identity.id);
    } else {
        identity.volume = basic.volume;
        std::memcpy(identity.id, &basic.indexLow, sizeof basic.indexLow);
        std::memcpy(identity.id + 4, &basic.indexHigh, sizeof basic.indexHigh);
    }
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                             FILE_NAME_NORMALIZED);
    if (length >= path.size()) {
        path.resize(length);
        length = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                           FILE_NAME_NORMALIZED);
    }
    if (length > 0 && length < path.size()) {
        identity.pathHash = hashOf(path.data(), length * sizeof(wchar_t)) | 1;
    }
    return identity;
}

// The same file: where the volume has no serial number, also under the same final path.
bool sameFile(const LastingIdentity& recorded, const LastingIdentity& now) {
    return recorded.volume == now.volume && std::memcmp(recorded.id, now.id, sizeof now.id) == 0 &&
           (now.volume != 0 || recorded.pathHash == now.pathHash);
}

std::string utf8Of(const std::wstring& wide) {
    const auto length = static_cast<int>(wide.size());
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, bytes.data(), size, nullptr, nullptr);
    return bytes;
}

// A folder for journals, made where it is missing and `make` says so; empty when it cannot be
// there (a profile folder that names a missing folder, say).
std::wstring usableFolder(std::wstring base, bool make, std::string_view path) {
    if (base.empty()) {
        return L"";
    }
    if (base.back() != L'\\') {
        base += L'\\';
    }
    const std::wstring folder = longPathOf(base + L"byterange", path);
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? folder + L'\\' : L"";
    }
    if (!make ||
        (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)) {
        return L"";
    }
    return folder + L'\\';
}

std::wstring environmentFolder(const wchar_t* name) {
    std::wstring value(MAX_PATH, L'\0');
    DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length >= value.size()) {
        value.resize(length);
        length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    }
    value.resize(length < value.size() ? length : 0);
    return value;
}

std::wstring temporaryFolder() {
    std::wstring value(MAX_PATH + 1, L'\0');
    const DWORD length = GetTempPathW(static_cast<DWORD>(value.size()), value.data());
    value.resize(length < value.size() ? length : 0);
    return value;
}

// This user's folders for journals: %LOCALAPPDATA%\byterange, and for a user without a usable
// profile folder (none, or one that names a missing folder) the temporary folder's, which is
// this user's too. Every run looks in both.
std::vector<std::wstring> journalFolders(std::string_view path) {
    std::vector<std::wstring> folders;
    for (const std::wstring& base : {environmentFolder(L"LOCALAPPDATA"), temporaryFolder()}) {
        const std::wstring folder = usableFolder(base, false, path);
        if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(folder);
        }
    }
    return folders;
}

// The folders a journal may be written to, in the order they are tried, made where they are
// missing: the profile's, then the temporary folder's. Raises the file failure naming the
// folder when neither can be.
std::vector<std::wstring> foldersForWriting(std::string_view path) {
    const std::wstring profile = environmentFolder(L"LOCALAPPDATA");
    std::vector<std::wstring> folders;
    for (const std::wstring& base : {profile, temporaryFolder()}) {
        const std::wstring folder = usableFolder(base, true, path);
        if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(folder);
        }
    }
    if (folders.empty()) {
        const DWORD error = GetLastError();
        raiseFileFailure(utf8Of((profile.empty() ? temporaryFolder() : profile) + L"\\byterange"),
                         error);
    }
    return folders;
}

// A folder that cannot be written (read-only, or its journal's name taken by something that
// is no journal) is passed over for the next.
bool unwritableThere(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT;
}

std::wstring journalName(const LastingIdentity& file) {
    wchar_t name[96];
    std::uint64_t id[2];
    std::memcpy(id, file.id, sizeof id);
    // Without a serial number, volumes cannot be told apart: the final path tells the file.
    std::swprintf(name, sizeof name / sizeof name[0], L"%016llx-%016llx%016llx-%016llx.journal",
                  static_cast<unsigned long long>(file.volume),
                  static_cast<unsigned long long>(id[1]), static_cast<unsigned long long>(id[0]),
                  static_cast<unsigned long long>(file.volume == 0 ? file.pathHash : 0));
    return name;
}

// The failure of a run that finds its file left half-written with a journal that it cannot
// apply now: the file is not read.
[[noreturn]] void refuseHalfWritten(std::string_view path, const std::string& why, DWORD code) {
    Failure failure(FailureKind::File,
                    std::string(path) + ": left half-written by an interrupted run; " + why);
    failure.errorCode = static_cast<int>(code);
    throw failure;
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

// What a journal found for a file is.
enum class Found {
    Void,    // no header: its run was ended before the journal was complete, nothing written
    Damaged, // a header, and something wrong with it or with what follows it
    Whole,
};

// The header is written last, through to the disk: a journal without one was never complete;
// one with a header that does not check out, or whose body does not, is damaged.
Found readJournal(HANDLE journal, ReadJournal& read, char* buffer, std::string_view path) {
    const DWORD got =
        readAt(journal, 0, reinterpret_cast<char*>(&read.header), sizeof read.header, path);
    const char* head = read.header.magic;
    if (got < sizeof read.header.magic ||
        std::all_of(head, head + sizeof read.header.magic, [](char c) { return c == 0; })) {
        return Found::Void;
    }
    if (got != sizeof read.header ||
        std::memcmp(read.header.magic, journalMagic, sizeof journalMagic) != 0 ||
        checksum(0, &read.header, offsetof(JournalHeader, headerChecksum)) !=
            read.header.headerChecksum) {
        return Found::Damaged;
    }
    read.blocks.resize(read.header.blockCount);
    const auto recordBytes = static_cast<DWORD>(read.blocks.size() * sizeof(BlockRecord));
    if (readAt(journal, sizeof read.header, reinterpret_cast<char*>(read.blocks.data()),
               recordBytes, path) != recordBytes) {
        return Found::Damaged;
    }
    read.sumsAt = sizeof read.header + recordBytes;
    DWORD body = checksum(0, read.blocks.data(), recordBytes);
    std::uint64_t position = read.sumsAt;
    for (const BlockRecord& block : read.blocks) {
        if (block.oldLength > block.length || block.length > copyBufferSize ||
            block.pieces != piecesOf(block, read.header.oldSize)) {
            return Found::Damaged;
        }
        const DWORD length = block.pieces * 4;
        if (readAt(journal, position, buffer, length, path) != length) {
            return Found::Damaged;
        }
        body = checksum(body, buffer, length);
        position += length;
    }
    read.oldBytesAt = position;
    for (const BlockRecord& block : read.blocks) {
        const auto length = static_cast<DWORD>(block.oldLength);
        if (readAt(journal, position, buffer, length, path) != length) {
            return Found::Damaged;
        }
        body = checksum(body, buffer, length);
        position += length;
    }
    return body == read.header.bodyChecksum ? Found::Whole : Found::Damaged;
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

// What the file holds, against its journal.
enum class Left {
    Foreign,  // anything else: changed since by another program, and the journal is stale
    Part,     // every block holds its old or its new bytes: the run's own state, rolled back
    Complete, // every block holds its new bytes and the size is the new one: done, kept
};

// Every piece of every block, as far as it lies below the file's size, against its old bytes
// (zeros past the old end) and its new ones, and the size against the old and the new one: a
// state the journal's run can have left, and no other. A piece that the size cuts can be told
// old but not new; the run's writes end on its blocks' ends, so only another program leaves one
// that is neither.
Left leftByTheJournalsRun(HANDLE file, const FileState& state, HANDLE journal,
                          const ReadJournal& read, char* buffer, char* oldBuffer,
                          std::string_view path) {
    const std::uint64_t oldSize = read.header.oldSize;
    if (state.size < std::min(oldSize, read.header.newSize) ||
        state.size > std::max(oldSize, read.header.newSize)) {
        return Left::Foreign;
    }
    bool complete = state.size == read.header.newSize;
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
            return Left::Foreign;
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
                return Left::Foreign;
            }
            complete = complete && isNew;
            from = to;
        }
    }
    return complete ? Left::Complete : Left::Part;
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
    JournalHeader header{};
    header.identity = lastingIdentityOf(file, state.identity);
    DWORD error = ERROR_SUCCESS;
    for (const std::wstring& folder : foldersForWriting(path)) {
        journal.name = folder + journalName(header.identity);
        journal.file.handle =
            CreateFileW(journal.name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_WRITE_THROUGH, nullptr);
        error = journal.file.valid() ? ERROR_SUCCESS : GetLastError();
        if (!unwritableThere(error)) {
            break;
        }
    }
    const std::string journalPath = utf8Of(journal.name);
    if (!journal.file.valid()) {
        raiseFileFailure(journalPath, error);
    }
    // A journal not complete goes again: nothing has changed yet.
    try {
        std::memcpy(header.magic, journalMagic, sizeof journalMagic);
        header.blockCount = static_cast<DWORD>(blocks.size());
        header.oldSize = state.size;
        header.newSize = newSize;
        const auto recordBytes = static_cast<DWORD>(blocks.size() * sizeof(BlockRecord));
        DWORD body = checksum(0, blocks.data(), recordBytes);
        writeAt(journal.file.handle, sizeof header, blocks.data(), recordBytes, journalPath);
        // The checksums of the new bytes, block by block: nothing is written yet, so every
        // source, this file included, still holds them.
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
                writeAt(journal.file.handle, position, sums.data(), sumBytes, journalPath);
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
            writeAt(journal.file.handle, position, buffer, length, journalPath);
            position += length;
        }
        header.bodyChecksum = body;
        header.headerChecksum = checksum(0, &header, offsetof(JournalHeader, headerChecksum));
        // The header last: a journal cut before it is no journal.
        writeAt(journal.file.handle, 0, &header, sizeof header, journalPath);
        if (!FlushFileBuffers(journal.file.handle)) {
            raiseFileFailure(journalPath, GetLastError());
        }
    } catch (...) {
        try {
            markForDeletion(journal.file.handle, true, journalPath);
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
    if (readJournal(journal.file.handle, read, buffer, path) == Found::Whole) {
        restore(file, journal.file.handle, read, buffer, path);
    }
    commitJournal(journal, path);
}

std::wstring journalNameOf(const std::wstring& wide) {
    HandleGuard look(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
    if (!look.valid()) {
        return L"";
    }
    return journalName(lastingIdentityOf(look.handle, stateOf(look.handle, "").identity));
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
    const LastingIdentity lasting = lastingIdentityOf(look.handle, identity);
    look.reset();
    const std::wstring name = journalName(lasting);
    for (const std::wstring& folder : journalFolders(path)) {
        const std::wstring journalPath = folder + name;
        if (GetFileAttributesW(journalPath.c_str()) == INVALID_FILE_ATTRIBUTES) {
            continue;
        }
        const std::string shownJournal = utf8Of(journalPath);
        // Shared with nobody: a run that still writes the file holds it so, and so may another
        // program; either way its bytes may be half-written, and are not read.
        HandleGuard journal(CreateFileW(journalPath.c_str(), GENERIC_READ | DELETE, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
        // In a folder this user may not change (read-only), a journal can be read but not
        // removed: one that is void is passed over, any other is never acted on.
        bool removable = true;
        if (!journal.valid() && GetLastError() == ERROR_ACCESS_DENIED) {
            const DWORD kind = GetFileAttributesW(journalPath.c_str());
            if (kind != INVALID_FILE_ATTRIBUTES && (kind & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                continue; // no journal: a folder under its name
            }
            journal = HandleGuard(CreateFileW(journalPath.c_str(), GENERIC_READ, 0, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
            removable = false;
        }
        if (!journal.valid()) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND) {
                continue;
            }
            // Held with the file by the run that writes it: the file is what is held. Held
            // alone (by an indexer, a backup): the journal is, and it is named.
            const bool fileHeld = error == ERROR_SHARING_VIOLATION &&
                                  !HandleGuard(CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr,
                                                           OPEN_EXISTING, 0, nullptr))
                                       .valid() &&
                                  GetLastError() == ERROR_SHARING_VIOLATION;
            if (fileHeld || (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION)) {
                raiseFileFailure(path, error);
            }
            std::string held;
            try {
                raiseFileFailure(shownJournal, error);
            } catch (const Failure& failure) {
                held = failure.message;
            }
            Failure failure(FailureKind::File,
                            std::string(path) +
                                ": may have been left half-written by an interrupted run, and "
                                "its journal cannot be read now (" +
                                held + "): try again once the program that holds it is done");
            failure.errorCode = static_cast<int>(error);
            throw failure;
        }
        ReadJournal read;
        const std::unique_ptr<char[]> buffer = newCopyBuffer();
        const std::unique_ptr<char[]> oldBuffer = newCopyBuffer();
        const Found found = readJournal(journal.handle, read, buffer.get(), shownJournal);
        if (found == Found::Void) {
            if (removable) {
                markForDeletion(journal.handle, true, shownJournal);
            }
            continue;
        }
        if (found == Found::Damaged) {
            refuseHalfWritten(path,
                              "its journal " + shownJournal +
                                  " is damaged and was kept, so the file cannot be put back: "
                                  "restore the file from a copy, then delete that journal",
                              ERROR_FILE_CORRUPT);
        }
        if (!sameFile(read.header.identity, lasting)) {
            continue; // another file's, whose name this one shares
        }
        if (!removable) {
            refuseHalfWritten(path,
                              "its journal " + shownJournal +
                                  " cannot be applied while it cannot be removed (its folder "
                                  "is read-only): make that folder writable, then run again",
                              ERROR_ACCESS_DENIED);
        }
        HandleGuard file(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr));
        if (!file.valid()) {
            const DWORD error = GetLastError();
            if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) {
                raiseFileFailure(path, error);
            }
            refuseHalfWritten(path,
                              "another program holds it now, so its journal " + shownJournal +
                                  " cannot be applied: try again once that program is done",
                              error);
        }
        const FileState state = stateOf(file.handle, path);
        if (!(state.identity == identity)) {
            raiseFileFailure(path, ERROR_FILE_INVALID);
        }
        const Left left = leftByTheJournalsRun(file.handle, state, journal.handle, read,
                                               buffer.get(), oldBuffer.get(), path);
        // A file that holds every new byte stays new: its run, or another program since, wrote
        // them all. One in its run's own state is put back; any other was changed since.
        if (left == Left::Part) {
            restore(file.handle, journal.handle, read, buffer.get(), path);
        }
        markForDeletion(journal.handle, true, shownJournal);
    }
}

} // namespace byterange::win32
