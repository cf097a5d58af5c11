// The system calls of the Windows file layer that open, read, write, flush, rename or remove
// a file or name, gathered in one table so that tests can make any single one of them fail
// (a full disk, a write fault) without a real fault, or act on the files between two steps.
#pragma once

#include <aclapi.h>
#include <windows.h>

namespace byterange {

// Plain function pointers with the system's parameters; the real table wraps each call, so
// that a test can put a lambda in its place whatever the system's calling convention.
struct Win32Calls {
    HANDLE (*CreateFileW)
    (LPCWSTR name, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES security, DWORD disposition,
     DWORD flags, HANDLE model);
    BOOL (*ReadFile)(HANDLE file, LPVOID buffer, DWORD length, LPDWORD got, LPOVERLAPPED at);
    BOOL (*WriteFile)(HANDLE file, LPCVOID bytes, DWORD length, LPDWORD put, LPOVERLAPPED at);
    BOOL (*FlushFileBuffers)(HANDLE file);
    BOOL (*SetFileInformationByHandle)
    (HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size);
    BOOL (*MoveFileExW)(LPCWSTR from, LPCWSTR to, DWORD flags);
    BOOL (*DeleteFileW)(LPCWSTR name);
    BOOL (*CreateDirectoryW)(LPCWSTR name, LPSECURITY_ATTRIBUTES security);
    DWORD (*SetSecurityInfo)
    (HANDLE file, SE_OBJECT_TYPE kind, SECURITY_INFORMATION what, PSID owner, PSID group,
     PACL accessList, PACL auditList);
    BOOL (*DuplicateHandle)
    (HANDLE fromProcess, HANDLE handle, HANDLE toProcess, LPHANDLE copy, DWORD access, BOOL inherit,
     DWORD options);
    HANDLE (*CreateMutexW)(LPSECURITY_ATTRIBUTES security, BOOL owned, LPCWSTR name);
    BOOL (*CloseHandle)(HANDLE handle);
};

// The calls in use; the real ones unless a test has replaced some.
extern Win32Calls win32Calls;

// The real system calls.
Win32Calls realWin32Calls();

} // namespace byterange
