// What a replaced file hands on to its successor beyond its bytes and attributes: its owner,
// its access list and its alternate data streams. A file whose owner a new file cannot have
// is written where it is instead.
#include "fileio/win32/files_win32.h"

#include <aclapi.h>
#include <cstring>

namespace byterange::win32 {

namespace {

struct LocalMemory {
    HLOCAL memory = nullptr;
    ~LocalMemory() { LocalFree(memory); }
};

} // namespace

bool carryOwner(HANDLE from, HANDLE to) {
    PSID owner = nullptr;
    LocalMemory descriptor;
    if (GetSecurityInfo(from, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.memory)) !=
            ERROR_SUCCESS ||
        owner == nullptr) {
        // No owner to be read (a file system without security): nothing a new file could lose.
        return true;
    }
    PSID newOwner = nullptr;
    LocalMemory newDescriptor;
    if (GetSecurityInfo(to, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &newOwner, nullptr, nullptr,
                        nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&newDescriptor.memory)) ==
            ERROR_SUCCESS &&
        newOwner != nullptr && EqualSid(owner, newOwner)) {
        return true;
    }
    // Only an owner this run may give (one of its own groups, or any with the privilege to
    // restore files) can be set.
    return win32Calls.SetSecurityInfo(to, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner,
                                      nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

void carryAccessList(HANDLE from, HANDLE to, std::string_view path) {
    PACL list = nullptr;
    LocalMemory descriptor;
    DWORD error =
        GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
                        nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.memory));
    if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) {
        return; // a file system without security (FAT)
    }
    if (error != ERROR_SUCCESS) {
        raiseFileFailure(path, error);
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(descriptor.memory, &control, &revision)) {
        raiseFileFailure(path, GetLastError());
    }
    // Mostly the new file has the very list already, inherited from the same folder; setting it
    // then would only cost time (and under Wine turn the file's read bits into execute bits).
    PACL newList = nullptr;
    LocalMemory newDescriptor;
    SECURITY_DESCRIPTOR_CONTROL newControl = 0;
    if (GetSecurityInfo(to, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &newList,
                        nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&newDescriptor.memory)) ==
            ERROR_SUCCESS &&
        GetSecurityDescriptorControl(newDescriptor.memory, &newControl, &revision) &&
        (control & SE_DACL_PROTECTED) == (newControl & SE_DACL_PROTECTED) &&
        (list == nullptr) == (newList == nullptr) &&
        (list == nullptr ||
         (list->AclSize == newList->AclSize && std::memcmp(list, newList, list->AclSize) == 0))) {
        return;
    }
    // A list that took nothing from its folder stays so; one that did takes the folder's
    // inherited entries again, which are those the old file had, since it lay in the same
    // folder.
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
    error = win32Calls.SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr, list, nullptr);
    if (error != ERROR_SUCCESS) {
        raiseFileFailure(path, error);
    }
}

bool hasNamedStreams(const std::wstring& file) {
    WIN32_FIND_STREAM_DATA stream{};
    const HANDLE search = FindFirstStreamW(file.c_str(), FindStreamInfoStandard, &stream, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return false; // none at all, or a file system without streams
    }
    bool named = false;
    do {
        named = named || std::wstring_view(stream.cStreamName) != L"::$DATA";
    } while (!named && FindNextStreamW(search, &stream));
    FindClose(search);
    return named;
}

void carryNamedStreams(const std::wstring& from, const std::wstring& to, std::string_view path) {
    WIN32_FIND_STREAM_DATA stream{};
    const HANDLE search = FindFirstStreamW(from.c_str(), FindStreamInfoStandard, &stream, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::unique_ptr<char[]> buffer = newCopyBuffer();
    struct SearchCloser {
        HANDLE search;
        ~SearchCloser() { FindClose(search); }
    } closer{search};
    do {
        // ":name:$DATA", of which ":name" opens the stream.
        std::wstring_view name = stream.cStreamName;
        if (name == L"::$DATA") {
            continue;
        }
        name = name.substr(0, name.rfind(L':'));
        HandleGuard source(win32Calls.CreateFileW((from + std::wstring(name)).c_str(), GENERIC_READ,
                                                  FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!source.valid()) {
            raiseFileFailure(path, GetLastError());
        }
        HandleGuard copy(win32Calls.CreateFileW((to + std::wstring(name)).c_str(), GENERIC_WRITE, 0,
                                                nullptr, CREATE_ALWAYS, 0, nullptr));
        if (!copy.valid()) {
            raiseFileFailure(path, GetLastError());
        }
        Output out{copy.handle, path};
        copyBytes({source.handle, path, 0, static_cast<std::uint64_t>(stream.StreamSize.QuadPart)},
                  out, buffer.get());
        if (!win32Calls.FlushFileBuffers(copy.handle)) {
            raiseFileFailure(path, GetLastError());
        }
        closeOrRaise(copy.release(), path);
    } while (FindNextStreamW(search, &stream));
    const DWORD error = GetLastError();
    if (error != ERROR_HANDLE_EOF) {
        raiseFileFailure(path, error);
    }
}

} // namespace byterange::win32
