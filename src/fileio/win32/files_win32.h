// The parts the Windows file layer is made of: paths in UTF-16, file failures with the
// system's text, the files a run holds open, bounded copies of slices, hidden temporaries,
// and the two ways a file is written (replaced, or written in place).
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <windows.h>

#include "fileio/file_access.h"
#include "fileio/undo_playback.h"
#include "fileio/undo_record.h"
#include "fileio/win32/win32_calls.h"

namespace byterange {

// Which file a handle leads to: the volume and the file's index on it, the same for every
// name of the file.
struct FileIdentity {
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    bool operator==(const FileIdentity&) const = default;
};

// A file as it was seen: which file, how long, when it was last written. Two states that
// differ mean that somebody else wrote or replaced the file in between.
struct FileState {
    FileIdentity identity;
    std::uint64_t size = 0;
    std::uint64_t lastWrite = 0;
    DWORD attributes = 0;
    DWORD links = 1;
    bool sameFileUnchanged(const FileState& other) const {
        return identity == other.identity && size == other.size && lastWrite == other.lastWrite;
    }
};

struct OpenFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool onDisk = false; // a file on a volume, with a state; not a device or a pipe
    FileState state;
};

namespace win32 {

// The path as the system takes it: UTF-16 (a pair of surrogates above U+FFFF). Raises the
// malformed-text failure for text that is not well-formed UTF-8.
std::wstring toWide(std::string_view path);

// The file failure: the path as typed, ": " and the system's text for `code`.
[[noreturn]] void raiseFileFailure(std::string_view path, DWORD code,
                                   std::source_location where = std::source_location::current());

// Closes the handle; a failed close is a file failure.
void closeOrRaise(HANDLE handle, std::string_view path);

// A handle closed on every way out, its errors not looked at.
struct HandleGuard {
    HANDLE handle = INVALID_HANDLE_VALUE;
    HandleGuard() = default;
    explicit HandleGuard(HANDLE h) : handle(h) {}
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    HandleGuard(HandleGuard&& other) noexcept : handle(other.release()) {}
    HandleGuard& operator=(HandleGuard&& other) noexcept {
        if (this != &other) {
            reset();
            handle = other.release();
        }
        return *this;
    }
    ~HandleGuard() { reset(); }
    bool valid() const { return handle != INVALID_HANDLE_VALUE; }
    HANDLE release() { return std::exchange(handle, INVALID_HANDLE_VALUE); }
    void reset() {
        if (valid()) {
            win32Calls.CloseHandle(release());
        }
    }
};

// The state of an open file on a volume.
FileState stateOf(HANDLE handle, std::string_view path);

// The files this run holds open for reading.
void rememberOpenFile(OpenFile* file);
void forgetOpenFile(OpenFile* file);
// The state that this run read the file in, or null when it holds no handle to it.
const FileState* heldStateOf(const FileIdentity& identity);
// Closes this run's read handles to the file, so that it can be written or replaced.
void releaseHeldHandles(const FileIdentity& identity);
// Gives this run's read handles to the file back as copies of `handle`, which has read
// access, so that the bytes still to be read come from the file that is being written.
void lendHandle(const FileIdentity& identity, HANDLE handle, std::string_view path);

// Where copied bytes go: the handle's own position (a device or a pipe), or an explicit
// one that moves on with every write.
struct Output {
    HANDLE handle;
    std::string_view path;
    bool positional = true;
    std::uint64_t position = 0;
};

// Bytes of an open file, named for failures.
struct ByteSource {
    HANDLE handle;
    std::string_view path;
    std::uint64_t offset;
    std::uint64_t length;
};

// Every copy moves its bytes through one buffer of this size, which the caller allocates once
// for all its slices: memory stays the same whatever the size of the files.
constexpr std::size_t copyBufferSize = std::size_t{256} << 10;
std::unique_ptr<char[]> newCopyBuffer();
void copyBytes(const ByteSource& from, Output& out, char* buffer);
// Copies the slices one after another to the output, reading them as the read plan says: nearby
// pieces in one read, a repeated piece once. Takes the copy buffer and a window of its own.
void copySlices(std::span<const FileSlice> contents, Output& out);
// Writes all `length` bytes at the output's position; a write that stops is a failure.
void writeExactly(Output& out, const char* bytes, DWORD length);
ByteSource bytesOf(const FileSlice& slice);

// The full path of `path` in the form that no length limit but the system's largest applies
// to (\\?\C:\... or \\?\UNC\server\share\...).
std::wstring longPathOf(const std::wstring& path, std::string_view typed);
// The folder part of a full path, with its closing separator.
std::wstring folderOf(const std::wstring& fullPath);

// A new, hidden file in `folder` under a short name nobody can guess, marked for deletion,
// so that it disappears when its handle closes, also when the run is killed.
struct Temporary {
    HandleGuard file;
    std::wstring name;
};
Temporary createTemporary(const std::wstring& folder, std::string_view path);
// Sets or clears the mark for deletion.
void markForDeletion(HANDLE file, bool deleteOnClose, std::string_view path);

// The destination held from the look at it until it is written: either by a handle of its
// own (opened for writing, shared with nobody) or by the run's read handles.
struct HeldDestination {
    HandleGuard own;
    FileState state;
    void release() {
        if (own.valid()) {
            own.reset();
        } else {
            releaseHeldHandles(state.identity);
        }
    }
};

// The lock that makes a run's last check of a file and its write one step against every other
// run of byterange. Taken without waiting: a file locked by another run is a sharing violation.
struct FileLock {
    HandleGuard mutex;
    FileLock() = default;
    FileLock(FileLock&&) = default;
    FileLock& operator=(FileLock&&) = default;
    ~FileLock();
};
// `target` is the file's full path, which tells files apart on a volume without a serial number.
FileLock lockFile(const FileIdentity& file, const std::wstring& target, std::string_view path);

// Gives `to` the owner of `from` (both opened with READ_CONTROL, `to` with WRITE_OWNER too);
// false when it has another owner that this run cannot give it.
bool carryOwner(HANDLE from, HANDLE to);
// Gives `to` the access list of `from` (which was opened with READ_CONTROL; `to` with
// WRITE_DAC), inherited or not as it was.
void carryAccessList(HANDLE from, HANDLE to, std::string_view path);
// Alternate data streams: whether the file has any, and copies of them all onto another file.
bool hasNamedStreams(const std::wstring& file);
void carryNamedStreams(const std::wstring& from, const std::wstring& to, std::string_view path);

// A test's hook, called when a replacement has made its last check and holds its lock, just
// before the rename. Null in the program.
inline void (*beforeReplacing)() = nullptr;

// Writes the slices to a temporary beside `target` and puts it in the target's place; an
// absent target (`held` null) is created. On any failure the target is as it was. False,
// before anything is written, when a new file cannot have the target's owner.
bool replaceFile(std::string_view path, const std::wstring& target, HeldDestination* held,
                 std::span<const FileSlice> contents);

// A piece of a file written where it is: its bytes, and where they land.
struct InPlacePiece {
    ByteSource bytes;
    std::uint64_t at;
};

// How many bytes of the file that `held` describes a write of `contents` where it is changes:
// the slices that do not stay where they are, and what is cut off the end.
std::uint64_t bytesChangedInPlace(std::span<const FileSlice> contents, const FileState& held);

// The rollback journal of a file written in place, in this user's own folder, found by the
// file's identity: the undo core's record (fileio/undo_record.h), held by this run, shared with
// nobody. Written and flushed before the first byte of the file changes.
struct Journal {
    HandleGuard file;
    std::wstring name;
    std::string path; // its name, for messages
    journal::Header header{};
    // How far the run's writes got, for a rollback that puts back only those.
    journal::OwnJournal own;
};
Journal writeJournal(HANDLE file, const FileState& state, std::uint64_t newSize,
                     std::span<const InPlacePiece> pieces, std::string_view path);
// The write is done and flushed: the journal is made void, through the handle held since it
// was made, and kept for the file's next journal.
void commitJournal(Journal& journal, std::string_view path);
// The write failed: the old bytes that the run wrote over and the old size go back, and the
// journal is made void.
void rollBackJournal(HANDLE file, Journal& journal, std::string_view path);
// A journal that a run ended before its commit left for the file is applied, where the file is
// in the state that run could have left, and then removed; a file that holds all its new bytes
// stays new. Raises the file failure, naming the file as half-written, where a journal cannot
// be applied now (damaged, and kept; or the file held by another program). Called before the
// file is opened.
void recoverInterruptedWrite(const std::wstring& wide, std::string_view path);
// The name of the journal of the file at `wide` in a folder of journals (empty where the file
// cannot be looked at).
std::wstring journalNameOf(const std::wstring& wide);

// Writes a file with several names where it is: only the bytes that change, its final size
// reserved first, never emptied.
void writeLinkedFileInPlace(std::string_view path, const std::wstring& wide, HeldDestination& held,
                            std::span<const FileSlice> contents);

// Writes a device (NUL, a serial port) one slice after the other.
void writeDevice(std::string_view path, const std::wstring& wide,
                 std::span<const FileSlice> contents);

} // namespace win32
} // namespace byterange
