// The rollback journal of a file written in place on Windows: the same record as on every
// platform (fileio/undo_record.h, with its rules), kept in a file of this user's own, found by
// the written file's identity (the volume's serial number and the 128-bit file id, and where
// the volume has no serial, as Wine's drive Z:, the file's final path too), so that any name
// of the file leads to it. It is written, judged and played back by the undo core; this file
// says where journals live, what they are called, and how the file and its journal are held.
#include "fileio/win32/files_win32.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <vector>

#include "console/failure.h"
#include "fileio/undo_judge.h"
#include "fileio/undo_writer.h"

namespace byterange::win32 {

using journal::NativeFile;

namespace {

// What tells the file from any other for good: the volume's serial number and the file's
// 128-bit id (or the 64-bit index where the system gives no more), and a hash of the file's
// final path, which binds the journal where the volume has no serial number.
struct LastingIdentity {
    std::uint64_t volume;
    std::uint8_t id[16];
    std::uint64_t pathHash;
};

// FILE_ID_INFO, which the system gives from Windows 8 on (the class FileIdInfo).
struct FileIdInformation {
    ULONGLONG volume;
    BYTE id[16];
};
constexpr int fileIdInformationClass = 18;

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
        identity.pathHash = journal::hashOf(path.data(), length * sizeof(wchar_t)) | 1;
    }
    return identity;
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
    if (!make || (!win32Calls.CreateDirectoryW(folder.c_str(), nullptr) &&
                  GetLastError() != ERROR_ALREADY_EXISTS)) {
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

NativeFile nativeOf(HANDLE handle) {
    return reinterpret_cast<NativeFile>(handle);
}

// The identity in the record's layout: the volume's serial number where the file system's
// identifier goes, the file id where the handle goes. Without a serial number the identity
// does not last (volumes cannot be told apart), and the path the file was opened by binds the
// journal, as the record's rules say for any such identity.
journal::Identity recordIdentityOf(const LastingIdentity& file) {
    journal::Identity identity;
    std::memset(&identity, 0, sizeof identity);
    std::memcpy(identity.system, &file.volume, sizeof file.volume);
    identity.systemKind = journal::systemVolume;
    identity.handleBytes = sizeof file.id;
    std::memcpy(identity.handle, file.id, sizeof file.id);
    std::memcpy(&identity.inode, file.id, sizeof identity.inode);
    identity.lasting = file.volume != 0 ? 1 : 0;
    return identity;
}

journal::FileFacts factsOf(const LastingIdentity& file, std::uint64_t size) {
    journal::FileFacts facts;
    facts.identity = recordIdentityOf(file);
    facts.pathHash = file.volume == 0 ? file.pathHash : 0;
    facts.size = size;
    return facts;
}

[[noreturn]] void refuseDamaged(std::string_view path, const std::string& shownJournal) {
    refuseHalfWritten(path,
                      "its journal " + shownJournal +
                          " is damaged and was kept, so the file cannot be put back: "
                          "restore the file from a copy, then delete that journal",
                      ERROR_FILE_CORRUPT);
}

// Opens the journal at `name` for this run's use, shared with nobody: the lock that tells a
// journal in use. A new one gets a sector of zeros, flushed, under a name of its own first,
// and only then the journal's name: a journal under its name is never empty unless something
// cut it, so an empty one is never taken as void.
HandleGuard openJournal(const std::wstring& name, const std::string& shown) {
    HandleGuard journal(win32Calls.CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_HIDDEN,
                                               nullptr));
    if (journal.valid()) {
        return journal;
    }
    if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        raiseFileFailure(shown, GetLastError());
    }
    const std::wstring fresh = name + L".new";
    {
        HandleGuard made(win32Calls.CreateFileW(fresh.c_str(),
                                                GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                                CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr));
        if (!made.valid()) {
            raiseFileFailure(shown, GetLastError());
        }
        static constexpr char zeros[journal::wholeWrite] = {};
        journal::writeAt(nativeOf(made.handle), zeros, sizeof zeros, 0, shown);
        journal::flushData(nativeOf(made.handle), shown);
    }
    if (!win32Calls.MoveFileExW(fresh.c_str(), name.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        raiseFileFailure(shown, GetLastError());
    }
    journal =
        HandleGuard(win32Calls.CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (!journal.valid()) {
        raiseFileFailure(shown, GetLastError());
    }
    return journal;
}

// Makes the journal void and keeps it, one sector of zeros: a journal under its name is never
// left empty, and the next small journal of the file overwrites it in place.
void voidAndKeep(NativeFile journal, const std::string& shown) {
    journal::voidJournal(journal, shown);
    if (journal::lengthOf(journal, shown) > journal::wholeWrite) {
        journal::cutTo(journal, journal::wholeWrite, shown);
        journal::voidJournal(journal, shown);
    }
}

} // namespace

Journal writeJournal(HANDLE file, const FileState& state, std::uint64_t newSize,
                     std::span<const InPlacePiece> pieces, std::string_view path) {
    const LastingIdentity lasting = lastingIdentityOf(file, state.identity);
    Journal held;
    // A folder that cannot be written is passed over for the next, even where it holds the
    // file's journal already (a void one: recovery went first).
    const std::vector<std::wstring> folders = foldersForWriting(path);
    for (std::size_t folder = 0; folder < folders.size(); ++folder) {
        held.name = folders[folder] + journalName(lasting);
        held.path = utf8Of(held.name);
        try {
            held.file = openJournal(held.name, held.path);
            break;
        } catch (const Failure& failure) {
            if (folder + 1 == folders.size() ||
                !unwritableThere(static_cast<DWORD>(failure.errorCode))) {
                throw;
            }
        }
    }
    const NativeFile journal = nativeOf(held.file.handle);
    // Recovery went first: a journal still there that is not void is another file's, whose
    // name this one shares.
    const std::uint64_t length = journal::lengthOf(journal, held.path);
    if (!journal::voidAlready(journal, length, held.path)) {
        raiseFileFailure(held.path, ERROR_SHARING_VIOLATION);
    }
    std::vector<journal::Stretch> stretches;
    for (const InPlacePiece& piece : pieces) {
        if (piece.bytes.length > 0) {
            stretches.push_back({piece.at, piece.bytes.length, nativeOf(piece.bytes.handle),
                                 piece.bytes.offset, piece.bytes.path});
        }
    }
    journal::Header start{};
    std::memcpy(start.magic, journal::magic, sizeof journal::magic);
    start.identity = recordIdentityOf(lasting);
    start.oldSize = state.size;
    start.newSize = newSize;
    start.pathHash = lasting.volume == 0 ? lasting.pathHash : 0;
    held.own.journalPath = held.path;
    try {
        held.header = journal::writeJournal(journal, nativeOf(file), stretches, start, "", path,
                                            held.path, held.own.chunkSums);
    } catch (...) {
        // Not complete: no byte of the file has changed, and the journal goes void again.
        try {
            voidAndKeep(journal, held.path);
        } catch (...) {
        }
        throw;
    }
    return held;
}

void commitJournal(Journal& journal, std::string_view) {
    // Through the handle held since it was written: the very journal is what goes void.
    voidAndKeep(nativeOf(journal.file.handle), journal.path);
    closeOrRaise(journal.file.release(), journal.path);
}

void rollBackJournal(HANDLE file, Journal& journal, std::string_view path) {
    journal::playBack(nativeOf(journal.file.handle), journal.header, nativeOf(file), path, true,
                      &journal.own);
    commitJournal(journal, path);
}

std::wstring journalNameOf(const std::wstring& wide) {
    HandleGuard look(win32Calls.CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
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
    HandleGuard look(win32Calls.CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
    if (!look.valid()) {
        // Gone, or not this user's to look at: the open that follows reports it. Any other
        // failure of the look (a transient one) would let that open read a file whose
        // recovery was skipped, so it fails the run here.
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
            error != ERROR_ACCESS_DENIED) {
            raiseFileFailure(path, error);
        }
        return;
    }
    if (GetFileType(look.handle) != FILE_TYPE_DISK) {
        return;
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
        HandleGuard journal(win32Calls.CreateFileW(journalPath.c_str(),
                                                   GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                   OPEN_EXISTING, 0, nullptr));
        // A journal this user may read but not change (its folder or the journal made
        // read-only): one that is void is passed over, any other is never acted on.
        bool writable = true;
        if (!journal.valid() && GetLastError() == ERROR_ACCESS_DENIED) {
            const DWORD kind = GetFileAttributesW(journalPath.c_str());
            if (kind != INVALID_FILE_ATTRIBUTES && (kind & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                continue; // no journal: a folder under its name
            }
            journal = HandleGuard(win32Calls.CreateFileW(journalPath.c_str(), GENERIC_READ, 0,
                                                         nullptr, OPEN_EXISTING, 0, nullptr));
            writable = false;
        }
        if (!journal.valid()) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND) {
                continue;
            }
            // Held with the file by the run that writes it: the file is what is held. Held
            // alone (by an indexer, a backup): the journal is, and it is named.
            const bool fileHeld =
                error == ERROR_SHARING_VIOLATION &&
                !HandleGuard(win32Calls.CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr,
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
        const NativeFile record = nativeOf(journal.handle);
        journal::FileFacts facts = factsOf(lasting, 0);
        // A journal under its name is never left empty (see openJournal): one that is was cut.
        facts.pendingMark = true;
        journal::Header header{};
        switch (journal::judgeHeader(record, facts, header, shownJournal)) {
        case journal::Verdict::Void:
            if (writable) {
                voidAndKeep(record, shownJournal);
            }
            continue;
        case journal::Verdict::Foreign:
            continue; // another file's, whose name this one shares
        case journal::Verdict::Older:
            refuseHalfWritten(path,
                              "its journal " + shownJournal +
                                  " was written by an earlier version of byterange, which "
                                  "this one does not apply: run that version once on the "
                                  "file to put it back, or restore the file from a copy, "
                                  "then delete that journal",
                              ERROR_FILE_CORRUPT);
        case journal::Verdict::Ours:
            break;
        default:
            refuseDamaged(path, shownJournal);
        }
        if (!writable) {
            refuseHalfWritten(path,
                              "its journal " + shownJournal +
                                  " cannot be applied while it cannot be written (it or its "
                                  "folder is read-only): make it writable, then run again",
                              ERROR_ACCESS_DENIED);
        }
        HandleGuard file(win32Calls.CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                                nullptr, OPEN_EXISTING, 0, nullptr));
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
        facts.size = state.size;
        std::vector<journal::Changed> changed;
        const journal::Verdict verdict = journal::judgeBody(record, header, nativeOf(file.handle),
                                                            facts, shownJournal, path, &changed);
        if (verdict == journal::Verdict::Damaged) {
            refuseDamaged(path, shownJournal);
        }
        // A file that holds every new byte stays new: its run, or another program since, wrote
        // them all. One in its run's own state is put back; any other was changed since.
        if (verdict != journal::Verdict::Stale) {
            journal::playBack(record, header, nativeOf(file.handle), path,
                              verdict == journal::Verdict::PlayBack, nullptr, &changed);
        }
        voidAndKeep(record, shownJournal);
    }
}

} // namespace byterange::win32
