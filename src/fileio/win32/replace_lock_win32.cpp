// The lock that makes a run's last check of a file and its write of it one step for every run
// of byterange: a named mutex per file, keyed by the volume and the file's index, so that it
// is the same whichever name a run reached the file by.
#include "fileio/win32/files_win32.h"

#include <cwchar>

namespace byterange::win32 {

namespace {

std::wstring lockName(const FileIdentity& file, const wchar_t* space) {
    wchar_t name[80];
    std::swprintf(name, sizeof name / sizeof name[0], L"%ls\\byterange.%08lx.%08lx%08lx", space,
                  static_cast<unsigned long>(file.volume),
                  static_cast<unsigned long>(file.indexHigh),
                  static_cast<unsigned long>(file.indexLow));
    return name;
}

} // namespace

FileLock::~FileLock() {
    if (mutex.valid()) {
        ReleaseMutex(mutex.handle);
    }
}

FileLock lockFile(const FileIdentity& file, std::string_view path) {
    FileLock lock;
    // The global space reaches runs in other sessions too; where the run may not use it (an
    // app container), its own session's space is the best there is.
    lock.mutex.handle = CreateMutexW(nullptr, FALSE, lockName(file, L"Global").c_str());
    if (!lock.mutex.valid()) {
        lock.mutex.handle = CreateMutexW(nullptr, FALSE, lockName(file, L"Local").c_str());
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
