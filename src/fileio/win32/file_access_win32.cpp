// Windows whole-file access. A read opens the file and keeps it open, shared for reading only,
// until the run ends; its bytes stay in the file. A write decides here, in one place, how the
// destination is written: replaced through a temporary (the usual way), or written where it
// is (a file with several names, a device); the parts live in the other *_win32.cpp files.
#include "fileio/file_access.h"

#include "fileio/win32/files_win32.h"

namespace byterange {

using namespace win32;

namespace {

constexpr std::uint64_t sizeLimit = 4294967295u;

// The file the opened handle leads to, by its own full name: a symbolic link is followed and
// stays a link, and a name typed in another case is written in the case the file has. Where
// the system cannot name it so (a volume without a drive letter), the name as typed.
std::wstring openedFile(const std::wstring& destination, HANDLE opened, std::string_view path) {
    std::wstring resolved(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(
            opened, resolved.data(), static_cast<DWORD>(resolved.size()), VOLUME_NAME_DOS);
        if (length == 0) {
            return longPathOf(destination, path);
        }
        if (length < resolved.size()) {
            resolved.resize(length);
            return resolved;
        }
        resolved.resize(length);
    }
}

// Holds the existing destination until it is written. A file this run has read is held by
// those read handles already; any other is opened as a direct write would open it, so that
// it fails as that would (no access, in use) and keeps everybody else away meanwhile.
void holdDestination(std::string_view path, const std::wstring& wide, HeldDestination& held) {
    if (held.state.attributes & FILE_ATTRIBUTE_READONLY) {
        raiseFileFailure(path, ERROR_ACCESS_DENIED);
    }
    if (heldStateOf(held.state.identity) != nullptr) {
        held.state = *heldStateOf(held.state.identity);
        return;
    }
    held.own.handle = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!held.own.valid()) {
        raiseFileFailure(path, GetLastError());
    }
    const FileState state = stateOf(held.own.handle, path);
    if (!(state.identity == held.state.identity)) {
        // Replaced between the look and the open.
        raiseFileFailure(path, ERROR_SHARING_VIOLATION);
    }
    held.state = state;
}

} // namespace

bool fileExists(std::string_view path) {
    return GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A source is taken at the size the system gives for it; Windows does not yet read a source
// without a size of its own (a pipe) ahead into a temporary file, so `bytesWanted` plays no
// part here.
FileContents readWholeFile(std::string_view path, std::uint64_t /*bytesWanted*/) {
    const std::wstring wide = toWide(path);
    FileContents contents;
    contents.path = path;
    contents.file.reset(new OpenFile);
    OpenFile& file = *contents.file;
    rememberOpenFile(&file);
    file.handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file.handle == INVALID_HANDLE_VALUE) {
        raiseFileFailure(path, GetLastError());
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.handle, &size)) {
        raiseFileFailure(path, GetLastError());
    }
    // The whole 64-bit size, so that a file of 4 GiB and more is refused, not read short.
    if (static_cast<std::uint64_t>(size.QuadPart) >= sizeLimit) {
        raiseFileFailure(path, ERROR_FILE_TOO_LARGE);
    }
    contents.size = static_cast<std::uint32_t>(size.QuadPart);
    if (GetFileType(file.handle) == FILE_TYPE_DISK) {
        file.onDisk = true;
        file.state = stateOf(file.handle, path);
    }
    return contents;
}

void writeWholeFile(std::string_view path, std::span<const FileSlice> contents) {
    const std::wstring wide = toWide(path);
    // A look that needs no access and so conflicts with no holder, the run's own read handles
    // included: what is there, and which file it is.
    HandleGuard look(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
    if (!look.valid()) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            raiseFileFailure(path, error);
        }
        replaceFile(path, longPathOf(wide, path), nullptr, contents);
        return;
    }
    if (GetFileType(look.handle) != FILE_TYPE_DISK) {
        // A device: a rename would replace its name.
        look.reset();
        writeDevice(path, wide, contents);
        return;
    }
    HeldDestination held;
    held.state = stateOf(look.handle, path);
    const std::wstring target = openedFile(wide, look.handle, path);
    look.reset();
    holdDestination(path, target, held);
    // A new file under one name would split it from its other names; one that cannot have
    // the old file's owner would change hands.
    if (held.state.links > 1 || !replaceFile(path, target, &held, contents)) {
        writeLinkedFileInPlace(path, target, held, contents);
    }
}

} // namespace byterange
