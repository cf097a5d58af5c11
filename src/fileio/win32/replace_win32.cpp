// Replacing a file: the new contents go to a hidden temporary beside it, which is flushed and
// takes the old file's attributes, access list and streams; then, under the file's lock, with
// the old file released and found to be the very file that was held, unchanged, the temporary
// is renamed over it in one step, so that the name never goes missing. A new file is renamed
// into place only if the name is still free. On any failure the old file stays as it was.
#include "fileio/win32/files_win32.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "console/failure.h"

namespace byterange::win32 {

namespace {

// The attributes that a replaced file hands on to its successor. Read-only never gets here:
// such a file is refused before anything is written.
constexpr DWORD carriedAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The rename by handle of Windows 10 (version 1607 and later), which the Vista headers do not
// know: the class, its flags, and its structure with the flags in place of ReplaceIfExists.
constexpr auto fileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD renameReplaceIfExists = 0x1;
constexpr DWORD renamePosixSemantics = 0x2;
struct RenameInfoEx {
    DWORD flags;
    HANDLE rootDirectory;
    DWORD fileNameLength;
    WCHAR fileName[1];
};

// Also takes away the temporary's own hidden attribute.
void setFinalAttributes(HANDLE file, DWORD attributes, std::string_view path) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    if (!win32Calls.SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)) {
        raiseFileFailure(path, GetLastError());
    }
}

// `target`, opened with `access` and every sharing, once it is found to be the held file.
HandleGuard openHeldFile(std::string_view path, const std::wstring& target, DWORD access,
                         DWORD sharing, const FileState& held) {
    HandleGuard file(win32Calls.CreateFileW(target.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                                            0, nullptr));
    if (!file.valid()) {
        raiseFileFailure(path, GetLastError());
    }
    if (!stateOf(file.handle, path).sameFileUnchanged(held)) {
        // Another process wrote or replaced it since the run looked at it.
        raiseFileFailure(path, ERROR_SHARING_VIOLATION);
    }
    return file;
}

// The last check, once the run has let go of the file: the name still leads to the file that
// was held, unchanged. The handle it returns keeps everybody from writing the file until it is
// closed, and fails to open while anybody but a reader that allows its deletion holds it.
HandleGuard confirmUnchanged(std::string_view path, const std::wstring& target,
                             const FileState& held) {
    return openHeldFile(path, target, DELETE | FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_DELETE, held);
}

// True when `name` is a symbolic link (or another name surrogate) that leads to no file.
bool linkToNothing(const std::wstring& name) {
    // A name that exists yet leads to no file (Wine shows a Unix link so), or a reparse point
    // whose target cannot be opened.
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return false;
    }
    HandleGuard target(win32Calls.CreateFileW(
        name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const DWORD error = target.valid() ? ERROR_SUCCESS : GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Fails unless the name is free. A link that leads nowhere takes the name without a file to
// open, and MoveFileExW, which refuses an existing name, replaces such a link under Wine: the
// name is tried by making a file under it that disappears at once. Such a link is named for
// what it is: the system's "file exists" would say nothing of it.
void requireFreeName(const std::wstring& name, std::string_view path) {
    HandleGuard probe(win32Calls.CreateFileW(name.c_str(), DELETE, 0, nullptr, CREATE_NEW,
                                             FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE,
                                             nullptr));
    if (!probe.valid()) {
        const DWORD error = GetLastError();
        if ((error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) && linkToNothing(name)) {
            throw Failure(FailureKind::File,
                          std::string(path) +
                              ": a symbolic link to a file that does not exist; nothing was "
                              "written (create the file it leads to, or remove the link)");
        }
        raiseFileFailure(path, error);
    }
}

// True when a replacement of `name` that the system refused with "access denied" was refused
// for another program's handle, not for want of permission: the name cannot be opened for
// deletion with nothing shared because another program holds it, or it can be now (the other
// program let go of it in between), so this run may delete it and only a handle stood in the
// way. A file made read-only meanwhile is refused for what it is.
bool deniedForAnotherHandle(const std::wstring& name) {
    HandleGuard probe(win32Calls.CreateFileW(name.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe.valid()) {
        return GetLastError() == ERROR_SHARING_VIOLATION;
    }
    FILE_BASIC_INFO basic{};
    return GetFileInformationByHandleEx(probe.handle, FileBasicInfo, &basic, sizeof basic) &&
           (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
}

// The rename over the old file with POSIX semantics, which also works while the old file is
// open (by `confirmUnchanged`'s handle); false where the system or the file system lacks it.
bool renameOver(HANDLE temporary, const std::wstring& target, HANDLE check,
                std::string_view path) {
    const std::size_t nameBytes = target.size() * sizeof(WCHAR);
    std::vector<std::byte> buffer(offsetof(RenameInfoEx, fileName) + nameBytes + sizeof(WCHAR));
    auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
    info->flags = renameReplaceIfExists | renamePosixSemantics;
    info->rootDirectory = nullptr;
    info->fileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(info->fileName, target.c_str(), nameBytes + sizeof(WCHAR));
    if (win32Calls.SetFileInformationByHandle(temporary, fileRenameInfoEx, info,
                                              static_cast<DWORD>(buffer.size()))) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
        error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED) {
        return false;
    }
    // The old file is held open for deletion by this run (`check`), so it may be replaced: a
    // refusal is another program's handle, a sharing conflict.
    raiseFileFailure(path, error == ERROR_ACCESS_DENIED && check != INVALID_HANDLE_VALUE
                               ? static_cast<DWORD>(ERROR_SHARING_VIOLATION)
                               : error);
}

} // namespace

bool replaceFile(std::string_view path, const std::wstring& target, HeldDestination* held,
                 std::span<const FileSlice> contents) {
    Temporary temporary = createTemporary(folderOf(target), path);
    HandleGuard old;
    if (held != nullptr) {
        old = openHeldFile(path, target, READ_CONTROL,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, held->state);
        if (!carryOwner(old.handle, temporary.file.handle)) {
            return false;
        }
    }
    {
        Output out{temporary.file.handle, path};
        copySlices(contents, out);
    }
    setFinalAttributes(temporary.file.handle,
                       held != nullptr ? held->state.attributes & carriedAttributes : 0, path);
    if (held != nullptr) {
        carryAccessList(old.handle, temporary.file.handle, path);
        old.reset();
    }
    if (!win32Calls.FlushFileBuffers(temporary.file.handle)) {
        raiseFileFailure(path, GetLastError());
    }

    FileLock lock;
    HandleGuard check;
    bool marked = true; // the temporary still disappears by itself when it is closed
    try {
        if (held != nullptr) {
            lock = lockFile(held->state.identity, target, path);
            if (hasNamedStreams(target)) {
                // A stream of a file marked for deletion cannot be opened: the temporary is
                // removed by name from here on if anything fails.
                markForDeletion(temporary.file.handle, false, path);
                marked = false;
                carryNamedStreams(target, temporary.name, path);
            }
            held->release();
            check = confirmUnchanged(path, target, held->state);
            if (beforeReplacing != nullptr) {
                beforeReplacing();
            }
        }
        if (marked) {
            markForDeletion(temporary.file.handle, false, path);
            marked = false;
        }
        if (held != nullptr && renameOver(temporary.file.handle, target, check.handle, path)) {
            closeOrRaise(temporary.file.release(), path);
            return true;
        }
        // The rename by name needs both files closed: the old file cannot be replaced while
        // it is open, and the other runs are kept away by the lock alone until it is done.
        check.reset();
        closeOrRaise(temporary.file.release(), path);
        // A new file replaces nothing: a file that appeared under the name meanwhile stays.
        if (held == nullptr) {
            requireFreeName(target, path);
        }
        const DWORD replacing = held != nullptr ? MOVEFILE_REPLACE_EXISTING : 0;
        if (!win32Calls.MoveFileExW(temporary.name.c_str(), target.c_str(),
                                    replacing | MOVEFILE_WRITE_THROUGH)) {
            // Without POSIX renames, a file that another program holds open, whatever it
            // shares, cannot be replaced, and the system says "access denied": it is the
            // sharing conflict it is, also where that program let go of it since.
            DWORD error = GetLastError();
            if (error == ERROR_ACCESS_DENIED && held != nullptr &&
                deniedForAnotherHandle(target)) {
                error = ERROR_SHARING_VIOLATION;
            }
            raiseFileFailure(path, error);
        }
        return true;
    } catch (...) {
        if (!marked && temporary.file.valid()) {
            // Disappears when the handle closes, also if this mark fails: then by name.
            try {
                markForDeletion(temporary.file.handle, true, path);
                marked = true;
            } catch (...) {
            }
        }
        temporary.file.reset();
        if (!marked) {
            win32Calls.DeleteFileW(temporary.name.c_str());
        }
        throw;
    }
}

} // namespace byterange::win32
