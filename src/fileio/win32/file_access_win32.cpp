// Windows whole-file access. A read first completes the recovery of a run that was killed
// while it wrote the file, then opens it and keeps it open, shared for reading only, until the
// run ends; its bytes stay in the file (a pipe's are kept in a temporary). A write decides
// here, in one place, how the destination is written: replaced through a temporary (the usual
// way), or written where it is under a journal (a file with several names, one whose owner a
// new file cannot have, a small change of a large file) or plainly (a device); the parts live
// in the other files of this folder.
#include "fileio/file_access.h"

#include "fileio/win32/files_win32.h"
#include "fileio/write_way.h"

#include <algorithm>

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
    held.own.handle = win32Calls.CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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

// Reads a source without a size of its own (a pipe, a console, a device) from where it stands
// into a hidden temporary file that disappears when it is closed, up to its end or
// `bytesWanted`, and returns that file; `size` receives the count read.
HANDLE spoolSource(HANDLE source, std::string_view path, std::uint64_t bytesWanted,
                   std::uint64_t& size) {
    std::wstring folder(MAX_PATH + 1, L'\0');
    folder.resize(GetTempPathW(static_cast<DWORD>(folder.size()), folder.data()));
    if (folder.empty()) {
        raiseFileFailure(path, GetLastError());
    }
    Temporary spool = createTemporary(longPathOf(folder, path), path);
    Output out{spool.file.handle, path};
    const std::unique_ptr<char[]> buffer = newCopyBuffer();
    size = 0;
    while (size < bytesWanted) {
        const auto wanted =
            static_cast<DWORD>(std::min<std::uint64_t>(copyBufferSize, bytesWanted - size));
        DWORD got = 0;
        if (!win32Calls.ReadFile(source, buffer.get(), wanted, &got, nullptr)) {
            const DWORD error = GetLastError();
            // The writer closed its end, or a message longer than the buffer goes on.
            if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
                error == ERROR_HANDLE_EOF) {
                break;
            }
            if (error != ERROR_MORE_DATA) {
                raiseFileFailure(path, error);
            }
        }
        if (got == 0) {
            break;
        }
        if (size + got >= sizeLimit) {
            raiseFileFailure(path, ERROR_FILE_TOO_LARGE);
        }
        writeExactly(out, buffer.get(), got);
        size += got;
    }
    return spool.file.release();
}

} // namespace

bool fileExists(std::string_view path) {
    const std::wstring wide = toWide(path);
    if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    // A named pipe has no attributes; it exists while an end of it waits for a reader (a look
    // that opened it would take that end away).
    const std::wstring_view pipes = LR"(\\.\pipe\)";
    return wide.size() > pipes.size() && _wcsnicmp(wide.c_str(), pipes.data(), pipes.size()) == 0 &&
           WaitNamedPipeW(wide.c_str(), 1);
}

// A source without a size of its own is read ahead into a temporary up to the last byte the
// ranges ask for; the bytes before the first one asked for are kept too, since a pipe cannot
// skip them.
FileContents readWholeFile(std::string_view path, BytesAsked asked) {
    const std::uint64_t bytesWanted = asked.end;
    const std::wstring wide = toWide(path);
    FileContents contents;
    contents.path = path;
    contents.file.reset(new OpenFile);
    OpenFile& file = *contents.file;
    rememberOpenFile(&file);
    recoverInterruptedWrite(wide, path);
    file.handle =
        win32Calls.CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file.handle == INVALID_HANDLE_VALUE) {
        raiseFileFailure(path, GetLastError());
    }
    if (GetFileType(file.handle) != FILE_TYPE_DISK) {
        // Its bytes can be read once only, and in order: they are kept in a file of ours.
        std::uint64_t size = 0;
        const HandleGuard source(std::exchange(file.handle, INVALID_HANDLE_VALUE));
        file.handle = spoolSource(source.handle, path, bytesWanted, size);
        contents.size = static_cast<std::uint32_t>(size);
        return contents;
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
    file.onDisk = true;
    file.state = stateOf(file.handle, path);
    return contents;
}

void writeWholeFile(std::string_view path, std::span<const FileSlice> contents) {
    const std::wstring wide = toWide(path);
    // A look that needs no access and so conflicts with no holder, the run's own read handles
    // included: what is there, and which file it is.
    HandleGuard look(win32Calls.CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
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
    if (heldStateOf(held.state.identity) == nullptr) {
        // Not read by this run, so not recovered yet.
        recoverInterruptedWrite(wide, path);
        held.state = stateOf(look.handle, path);
    }
    const std::wstring target = openedFile(wide, look.handle, path);
    look.reset();
    holdDestination(path, target, held);
    // The decision is the one both platforms make (fileio/write_way.cpp), from Windows's facts:
    // a file on a volume, in a folder this run may replace it in, with its journal folder at hand.
    WriteFacts facts;
    facts.platform = WritePlatform::Windows;
    facts.exists = true;
    facts.regular = true;
    facts.severalNames = held.state.links > 1;
    facts.folderKnown = facts.folderWritable = facts.mayRename = true;
    facts.journalAvailable = true;
    facts.size = held.state.size;
    facts.changedBytes = bytesChangedInPlace(contents, held.state);
    if (chooseWriteWay(facts) == WriteWay::Replace && replaceFile(path, target, &held, contents)) {
        return;
    }
    // A journal, or a new file that could not have the old one's owner (the table's first row).
    writeLinkedFileInPlace(path, target, held, contents);
}

} // namespace byterange
