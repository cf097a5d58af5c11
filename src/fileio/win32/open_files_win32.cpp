// The files a run holds open for reading. A read keeps its handle until the run ends, shared
// for reading only, so that nobody writes or replaces the file meanwhile; a write to one of
// these files must first put the run's own handles out of its way.
#include "fileio/win32/files_win32.h"

#include <algorithm>
#include <vector>

namespace byterange {

namespace win32 {

namespace {

std::vector<OpenFile*> openFiles;

std::uint64_t joined(DWORD high, DWORD low) {
    return (std::uint64_t{high} << 32) | low;
}

} // namespace

FileState stateOf(HANDLE handle, std::string_view path) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        raiseFileFailure(path, GetLastError());
    }
    FileState state;
    state.identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    state.size = joined(info.nFileSizeHigh, info.nFileSizeLow);
    state.lastWrite =
        joined(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
    state.attributes = info.dwFileAttributes;
    state.links = info.nNumberOfLinks;
    return state;
}

void rememberOpenFile(OpenFile* file) {
    openFiles.push_back(file);
}

void forgetOpenFile(OpenFile* file) {
    std::erase(openFiles, file);
}

const FileState* heldStateOf(const FileIdentity& identity) {
    for (const OpenFile* file : openFiles) {
        if (file->onDisk && file->state.identity == identity) {
            return &file->state;
        }
    }
    return nullptr;
}

void releaseHeldHandles(const FileIdentity& identity) {
    for (OpenFile* file : openFiles) {
        if (file->onDisk && file->state.identity == identity &&
            file->handle != INVALID_HANDLE_VALUE) {
            // A handle that was only read through has nothing left to lose at its close.
            win32Calls.CloseHandle(std::exchange(file->handle, INVALID_HANDLE_VALUE));
        }
    }
}

void lendHandle(const FileIdentity& identity, HANDLE handle, std::string_view path) {
    const HANDLE process = GetCurrentProcess();
    for (OpenFile* file : openFiles) {
        if (file->onDisk && file->state.identity == identity &&
            file->handle == INVALID_HANDLE_VALUE &&
            !win32Calls.DuplicateHandle(process, handle, process, &file->handle, 0, FALSE,
                                        DUPLICATE_SAME_ACCESS)) {
            file->handle = INVALID_HANDLE_VALUE;
            raiseFileFailure(path, GetLastError());
        }
    }
}

} // namespace win32

void OpenFileCloser::operator()(OpenFile* file) const noexcept {
    win32::forgetOpenFile(file);
    if (file->handle != INVALID_HANDLE_VALUE) {
        win32Calls.CloseHandle(file->handle);
    }
    delete file;
}

} // namespace byterange
