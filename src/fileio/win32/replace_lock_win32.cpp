// The lock that makes a run's last check of a file and its write of it one step for every run
// of byterange: a named mutex per file, keyed by the volume and the file's index, so that it
// is the same whichever name a run reached the file by. A volume without a serial number (as
// Wine's drives over several Linux file systems) cannot tell two files with one index apart:
// there the file's final path is part of the key, so that two files never share a lock (and a
// file reached through two of its hard links there has two).
#include "fileio/win32/files_win32.h"

#include <cstdint>
#include <cwchar>

namespace byterange::win32 {

namespace {

std::wstring lockName(const FileIdentity& file, std::uint64_t place, const wchar_t* space) {
    wchar_t name[96];
    std::swprintf(name, sizeof name / sizeof name[0], L"%ls\\byterange.%08lx.%08lx%08lx.%016llx",
                  space, static_cast<unsigned long>(file.volume),
                  static_cast<unsigned long>(file.indexHigh),
                  static_cast<unsigned long>(file.indexLow),
                  static_cast<unsigned long long>(place));
    return name;
}

std::uint64_t hashOf(const std::wstring& text) {
    std::uint64_t hash = 0xcbf29ce484222325; // FNV-1a
    for (const wchar_t c : text) {
        hash = (hash ^ static_cast<std::uint16_t>(c)) * 0x100000001b3;
    }
    return hash;
}

// Where the volume has no serial number: a hash of the final path of the file at `target`
// (of `target` itself where the system cannot say); else 0.
std::uint64_t placeOf(const FileIdentity& file, const std::wstring& target) {
    if (file.volume != 0) {
        return 0;
    }
    HandleGuard look(win32Calls.CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = 0;
    if (look.valid()) {
        length = GetFinalPathNameByHandleW(look.handle, path.data(),
                                           static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
        if (length >= path.size()) {
            path.resize(length);
            length = GetFinalPathNameByHandleW(look.handle, path.data(),
                                               static_cast<DWORD>(path.size()),
                                               FILE_NAME_NORMALIZED);
        }
    }
    if (length == 0 || length >= path.size()) {
        return hashOf(target) | 1;
    }
    path.resize(length);
    return hashOf(path) | 1;
}

// The named mutex, made or opened; INVALID_HANDLE_VALUE where it cannot be, with the cause
// left for GetLastError (the system itself says so with a null handle, which a HandleGuard
// would take for a valid one).
HANDLE openMutex(const std::wstring& name) {
    const HANDLE mutex = win32Calls.CreateMutexW(nullptr, FALSE, name.c_str());
    return mutex != nullptr ? mutex : INVALID_HANDLE_VALUE;
}

} // namespace

FileLock::~FileLock() {
    if (mutex.valid()) {
        ReleaseMutex(mutex.handle);
    }
}

FileLock lockFile(const FileIdentity& file, const std::wstring& target, std::string_view path) {
    FileLock lock;
    const std::uint64_t place = placeOf(file, target);
    // The global space reaches runs in other sessions too; where the run may not use it (an
    // app container), its own session's space is the best there is.
    lock.mutex.handle = openMutex(lockName(file, place, L"Global"));
    if (!lock.mutex.valid()) {
        lock.mutex.handle = openMutex(lockName(file, place, L"Local"));
    }
    if (!lock.mutex.valid()) {
        raiseFileFailure(path, GetLastError());
    }
    // Never waits, as a run never waits for a file another holds: the other run is about to
    // change the file, which this run's check would then find changed anyway.
    switch (WaitForSingleObject(lock.mutex.handle, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED: // its last owner was killed; what it did is checked like anything else
        return lock;
    case WAIT_TIMEOUT:
        lock.mutex.reset();
        raiseFileFailure(path, ERROR_SHARING_VIOLATION);
    default: {
        const DWORD error = GetLastError();
        lock.mutex.reset();
        raiseFileFailure(path, error);
    }
    }
}

} // namespace byterange::win32
