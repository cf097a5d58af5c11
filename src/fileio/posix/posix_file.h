// What the files of the POSIX file layer share: the open file behind a FileContents, the
// file failure, descriptors that close themselves, and the locks this process holds.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "fileio/file_access.h"
#include "fileio/posix/change_watch_posix.h"
#include "fileio/posix/file_failure_posix.h"
#include "fileio/posix/interruption_posix.h"

namespace byterange {

// The largest size a file may have: the commands count bytes in 32 bits, and 4294967295
// itself stands for "no size".
constexpr std::uint64_t sizeLimit = 4294967295u;

struct OpenFile {
    std::string path; // as typed; a copy, so that it never outlives the caller's text
    int fd = -1;      // the file itself, share-locked
    // Where its bytes are read: the file, or an unnamed copy of a source without a size of
    // its own (a pipe, a device, a /proc file).
    int bytesFd = -1;
    // The offset in the file of the first byte at `bytesFd`: a copy keeps only the bytes from
    // the first one the ranges ask for.
    std::uint64_t bytesBase = 0;
    dev_t device = 0;
    ino_t inode = 0;
    // Its change time, size and modification time once it was locked; `checked`: a regular
    // file, which the final check compares with what it is then.
    struct timespec changed {};
    off_t size = 0;
    struct timespec modified {};
    bool checked = false;
    bool mayHaveHoles = false;
    // Begun before its change time was taken: what the times cannot tell apart, it sees.
    ChangeWatch watch;
};

// Every file this process holds open for reading.
std::vector<OpenFile*>& openFiles();

bool sameFile(const OpenFile& file, const struct stat& info);
bool sameFile(const struct stat& one, const struct stat& other);
bool sameChangeTime(const struct stat& one, const struct timespec& other);

// Repeats a call that a signal interrupted, unless that signal is one that ends the run: the
// call then fails with EINTR, and the run undoes its work. Never used for close: the
// descriptor may already be gone when close reports EINTR.
template <typename Call> auto retryOnInterrupt(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR && interruptionNoted() == 0);
    return result;
}

// A descriptor closed on every way out; a close whose result matters goes through
// closeOrRaise instead.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    Descriptor(Descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept;
    ~Descriptor();
    int release() {
        const int kept = fd;
        fd = -1;
        return kept;
    }
};

// Closes and raises the file failure when the close reports one (a late write error).
void closeOrRaise(Descriptor& descriptor, std::string_view path);

// Whether runs lock the file at all: regular files and block devices, which hold bytes that two
// runs could tear. A character device (/dev/null, a terminal) has none, and its lock would be
// one lock for everyone on the system: two runs writing /dev/null at once must both succeed.
// A FIFO's bytes pass through once: a run that writes it and one that reads it must meet, not
// lock each other out.
bool isLocked(const struct stat& info);

// Locks `fd` exclusively for writing the file `info` describes, failing at once when another
// run holds it. Where this process already holds the file open for reading, that shared lock
// is the one converted.
void lockForWriting(int fd, const struct stat& info, std::string_view path);

// Reads exactly `length` bytes of `fd` at `offset`; a file that ends first is a failure.
// Failures name `path`.
void preadExactly(int fd, void* buffer, std::size_t length, std::uint64_t offset,
                  std::string_view path);

// Writes all of `bytes` to `fd` at `*offset`, or where the file stands when `offset` is null
// (a pipe, a terminal). Failures name `path`.
void writeAll(int fd, const void* bytes, std::size_t length, const std::uint64_t* offset,
              std::string_view path);

inline void pwriteExactly(int fd, const void* bytes, std::size_t length, std::uint64_t offset,
                          std::string_view path) {
    writeAll(fd, bytes, length, &offset, path);
}

// Flushes the file; every error counts.
void flushOrRaise(int fd, std::string_view path);

// Writes the stretch from `from` to `to` of the file to the disk, in pieces of bounded size,
// looking for a signal that ends the run between them; a stretch of one piece is left to the
// flush of the whole file that follows.
void flushRange(int fd, std::uint64_t from, std::uint64_t to, std::string_view path);

// Flushes the data of a file of `size` bytes that this run wrote, in pieces of bounded size,
// looking for a signal that ends the run between them, and then the whole file: a large flush
// would otherwise keep the run from ending for as long as the disk takes.
void flushInPieces(int fd, std::uint64_t size, std::string_view path);

// Makes the names in the folder held by the path handle `folderFd` durable; `onSameSystemFd`
// is any open file on the same file system (a path handle will not do). Every error counts.
void flushFolder(int folderFd, int onSameSystemFd, std::string_view path);

} // namespace byterange
