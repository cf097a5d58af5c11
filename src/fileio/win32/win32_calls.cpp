// The real system calls behind the Windows file layer's table.
#include "fileio/win32/win32_calls.h"

namespace byterange {

namespace {

// Built when the program is linked, not when it starts: the system's own functions are
// imported from its libraries and have no address until then, so each is called from a
// function of ours.
constexpr Win32Calls realCalls{
    [](LPCWSTR name, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES security, DWORD disposition,
       DWORD flags, HANDLE model) {
        return ::CreateFileW(name, access, sharing, security, disposition, flags, model);
    },
    [](HANDLE file, LPVOID buffer, DWORD length, LPDWORD got, LPOVERLAPPED at) {
        return ::ReadFile(file, buffer, length, got, at);
    },
    [](HANDLE file, LPCVOID bytes, DWORD length, LPDWORD put, LPOVERLAPPED at) {
        return ::WriteFile(file, bytes, length, put, at);
    },
    [](HANDLE file) { return ::FlushFileBuffers(file); },
    [](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
        return ::SetFileInformationByHandle(file, kind, info, size);
    },
    [](LPCWSTR from, LPCWSTR to, DWORD flags) { return ::MoveFileExW(from, to, flags); },
    [](LPCWSTR name) { return ::DeleteFileW(name); },
    [](LPCWSTR name, LPSECURITY_ATTRIBUTES security) { return ::CreateDirectoryW(name, security); },
    [](HANDLE file, SE_OBJECT_TYPE kind, SECURITY_INFORMATION what, PSID owner, PSID group,
       PACL accessList, PACL auditList) {
        return ::SetSecurityInfo(file, kind, what, owner, group, accessList, auditList);
    },
    [](HANDLE fromProcess, HANDLE handle, HANDLE toProcess, LPHANDLE copy, DWORD access,
       BOOL inherit, DWORD options) {
        return ::DuplicateHandle(fromProcess, handle, toProcess, copy, access, inherit, options);
    },
    [](LPSECURITY_ATTRIBUTES security, BOOL owned, LPCWSTR name) {
        return ::CreateMutexW(security, owned, name);
    },
    [](HANDLE handle) { return ::CloseHandle(handle); },
};

} // namespace

Win32Calls realWin32Calls() {
    return realCalls;
}

constinit Win32Calls win32Calls = realCalls;

} // namespace byterange
