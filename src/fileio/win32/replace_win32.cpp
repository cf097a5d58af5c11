// Replacing a file: the new contents go to a hidden temporary beside it, which is flushed and
// takes the old file's attributes; only then, with the old file released and found to be the
// very file that was held, unchanged, does the temporary take its place (ReplaceFileW, which
// keeps its security, or a rename for a new file). On any failure the old file stays as it was.
#include "fileio/win32/files_win32.h"

namespace byterange::win32 {

namespace {

// The attributes that a replaced file hands on to its successor. Read-only never gets here:
// such a file is refused before anything is written.
constexpr DWORD carriedAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// ReplaceFileW carries the attributes too, but not everywhere (Wine does not); this also takes
// away the temporary's own hidden attribute.
void setFinalAttributes(HANDLE file, DWORD attributes, std::string_view path) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)) {
        raiseFileFailure(path, GetLastError());
    }
}

// The held destination, once released, must still be the file that was held, unchanged, and
// nobody else may hold it so that it cannot be replaced (a reader sharing it for reading only).
// Anything else is a failure before the old file is touched.
void confirmUnchanged(std::string_view path, const std::wstring& target, const FileState& held) {
    HandleGuard look(CreateFileW(target.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
    if (!look.valid()) {
        raiseFileFailure(path, GetLastError());
    }
    if (!stateOf(look.handle, path).sameFileUnchanged(held)) {
        // Another process wrote or replaced it in the moment the run let go of it.
        raiseFileFailure(path, ERROR_SHARING_VIOLATION);
    }
}

// Puts the finished temporary in the place of `target`. `keepTemporary` is set once the
// temporary must not be deleted any more: it may hold the only copy of the new contents.
void putInPlace(const std::wstring& temporary, const std::wstring& target, bool exists,
                std::string_view path, bool& keepTemporary) {
    if (!exists) {
        // No replacing: a file that appeared under the name meanwhile is not overwritten.
        if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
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
        if (MoveFileExW(temporary.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return;
        }
        keepTemporary = true;
    }
    raiseFileFailure(path, error);
}

} // namespace

void replaceFile(std::string_view path, const std::wstring& target, HeldDestination* held,
                 std::span<const FileSlice> contents) {
    Temporary temporary = createTemporary(folderOf(target), path);
    {
        Output out{temporary.file.handle, path};
        const std::unique_ptr<char[]> buffer = newCopyBuffer();
        for (const FileSlice& slice : contents) {
            copyBytes(bytesOf(slice), out, buffer.get());
        }
    }
    setFinalAttributes(temporary.file.handle,
                       held != nullptr ? held->state.attributes & carriedAttributes : 0, path);
    if (!FlushFileBuffers(temporary.file.handle)) {
        raiseFileFailure(path, GetLastError());
    }
    // Complete: from here on the temporary must be removed by name if anything fails.
    markForDeletion(temporary.file.handle, false, path);
    bool keepTemporary = false;
    try {
        closeOrRaise(temporary.file.release(), path);
        if (held != nullptr) {
            held->release();
            confirmUnchanged(path, target, held->state);
        }
        putInPlace(temporary.name, target, held != nullptr, path, keepTemporary);
    } catch (...) {
        if (!keepTemporary) {
            DeleteFileW(temporary.name.c_str());
        }
        throw;
    }
}

} // namespace byterange::win32
