// Reading on POSIX: a file is opened and share-locked and its bytes stay where they are until
// a write moves them. A source without a size of its own (a pipe, a character device, a file
// in /proc or /sys) is read once into an unnamed temporary file, no further than the caller
// asks, and from then on behaves like a regular file of that size.
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <linux/magic.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "console/utf8.h"
#include "fileio/file_access.h"
#include "fileio/posix/change_watch_posix.h"
#include "fileio/posix/recovery_posix.h"
#include "fileio/posix/posix_calls.h"
#include "fileio/posix/posix_file.h"
#include "fileio/posix/temporary_file_posix.h"

namespace byterange {

namespace {

// Files whose size says nothing about their contents: /proc reports 0 and /sys 4096.
bool sizeIsMeaningless(int fd, const struct stat& info) {
    if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) {
        return true;
    }
    struct statfs system {};
    return S_ISREG(info.st_mode) && ::fstatfs(fd, &system) == 0 &&
           (system.f_type == PROC_SUPER_MAGIC || system.f_type == SYSFS_MAGIC);
}

// A regular file that reports no bytes may still have some (a file system that computes its
// contents on reading); one byte tells.
bool emptyFileHasBytes(int fd, std::string_view path) {
    char probe = 0;
    const ssize_t got = retryOnInterrupt([&] { return posixCalls.pread(fd, &probe, 1, 0); });
    if (got < 0) {
        raiseFileFailure(path, errno);
    }
    return got > 0;
}

constexpr std::size_t chunk = std::size_t{256} << 10;

// Passes over the first `count` bytes of a source without a size. A character device is
// positioned, as `dd skip=` does: one that goes there (a disk's raw device, /dev/mem) or one
// whose bytes do not depend on where it stands (it stays at 0: /dev/zero, /dev/urandom) takes
// no read at all. Anything else is read and dropped in large pieces. Returns the count passed
// over, less than `count` where the source ended first; `streams` tells that the device stayed
// where it was, so its end, if it has one, is not yet known.
std::uint64_t skipSource(int fd, const struct stat& info, std::uint64_t count, char* buffer,
                         std::string_view path, bool& streams) {
    streams = false;
    if (count == 0) {
        return 0;
    }
    if (S_ISCHR(info.st_mode)) {
        const off_t landed = posixCalls.lseek(fd, static_cast<off_t>(count), SEEK_SET);
        if (landed >= 0 && static_cast<std::uint64_t>(landed) == count) {
            return count;
        }
        if (landed == 0) {
            streams = true;
            return count;
        }
    }
    std::uint64_t skipped = 0;
    while (skipped < count) {
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk, count - skipped));
        const ssize_t got = retryOnInterrupt([&] { return posixCalls.read(fd, buffer, wanted); });
        if (got < 0) {
            raiseFileFailure(path, errno);
        }
        if (got == 0) {
            break;
        }
        skipped += static_cast<std::uint64_t>(got);
    }
    return skipped;
}

// Reads `fd` from where it stands into an unnamed temporary file, keeping only the bytes from
// `asked.first` up to its end or `asked.end`, and returns that file; `size` receives the count
// the source gave (kept or not).
int spoolSource(int fd, const struct stat& info, std::string_view path, BytesAsked asked,
                std::uint64_t& size) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunk);
    bool streams = false;
    size = skipSource(fd, info, asked.first, buffer.get(), path, streams);
    std::string folder;
    Descriptor spool(createScratchFile(path, folder));
    std::uint64_t kept = 0;
    while (size == asked.first + kept && size < asked.end) {
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk, asked.end - size));
        const ssize_t got =
            retryOnInterrupt([&] { return posixCalls.read(fd, buffer.get(), wanted); });
        if (got < 0) {
            raiseFileFailure(path, errno);
        }
        if (got == 0) {
            break;
        }
        if (size + static_cast<std::uint64_t>(got) >= sizeLimit) {
            raiseFileFailure(path, EFBIG);
        }
        // The copy is ours: a full disk there is the temporary folder's, not the source's.
        pwriteExactly(spool.fd, buffer.get(), static_cast<std::size_t>(got), kept, folder);
        kept += static_cast<std::uint64_t>(got);
        size += static_cast<std::uint64_t>(got);
    }
    // A device that stays where it is and gives nothing had nothing to skip either: /dev/null.
    if (streams && kept == 0) {
        size = 0;
    }
    return spool.release();
}

} // namespace

void OpenFileCloser::operator()(OpenFile* file) const noexcept {
    std::erase(openFiles(), file);
    if (file->bytesFd >= 0 && file->bytesFd != file->fd) {
        posixCalls.close(file->bytesFd);
    }
    if (file->fd >= 0) {
        posixCalls.close(file->fd);
    }
    delete file;
}

bool fileExists(std::string_view path) {
    requireWellFormedUtf8(path);
    struct stat info {};
    const std::string osPath(path);
    return retryOnInterrupt([&] { return posixCalls.stat(osPath.c_str(), &info); }) == 0;
}

FileContents readWholeFile(std::string_view path, BytesAsked asked) {
    requireWellFormedUtf8(path);
    const std::string osPath(path);
    // A FIFO is opened as cat opens it, waiting for its writer: opened without waiting, it
    // would read as empty until one comes. Anything else is opened without waiting (a serial
    // line would wait for its carrier).
    struct stat named {};
    const int waitFlag =
        retryOnInterrupt([&] { return posixCalls.stat(osPath.c_str(), &named); }) == 0 &&
                S_ISFIFO(named.st_mode)
            ? 0
            : O_NONBLOCK;
    // A writer may replace the file between our open and our lock; then the lock is on a file
    // the path no longer names, and the open is tried again.
    for (int attempt = 0;; ++attempt) {
        FileContents contents;
        contents.path = path;
        contents.file.reset(new OpenFile);
        OpenFile& file = *contents.file;
        file.path = path;
        file.fd = retryOnInterrupt([&] {
            return posixCalls.open(osPath.c_str(), O_RDONLY | waitFlag | O_NOCTTY | O_CLOEXEC, 0);
        });
        if (file.fd < 0) {
            raiseFileFailure(path, errno);
        }
        file.bytesFd = file.fd;
        struct stat info {};
        if (retryOnInterrupt([&] { return posixCalls.fstat(file.fd, &info); }) != 0) {
            raiseFileFailure(path, errno);
        }
        if (S_ISDIR(info.st_mode)) {
            raiseFileFailure(path, EISDIR);
        }
        // Before the shared lock: a rollback needs the exclusive one, which a shared lock
        // held by another reader would keep from it.
        if ((S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) &&
            recoverInterruptedRun(file.fd, info, path)) {
            // Rolled back: the file's change time and size are those of the restored bytes.
            if (retryOnInterrupt([&] { return posixCalls.fstat(file.fd, &info); }) != 0) {
                raiseFileFailure(path, errno);
            }
        }
        // Taken, or turned from the exclusive lock of a rollback.
        if (isLocked(info) &&
            retryOnInterrupt([&] { return posixCalls.flock(file.fd, LOCK_SH | LOCK_NB); }) != 0) {
            raiseFileFailure(path, errno);
        }
        // Watched from before the change time is taken, so that no change falls between.
        if (S_ISREG(info.st_mode)) {
            file.watch = watchFile(file.fd, info, osPath);
        }
        // Taken again under the lock: a run that finished writing the file just before the
        // lock was taken is no change made during this run.
        if (retryOnInterrupt([&] { return posixCalls.fstat(file.fd, &info); }) != 0) {
            raiseFileFailure(path, errno);
        }
        if (attempt < 8 &&
            retryOnInterrupt([&] { return posixCalls.stat(osPath.c_str(), &named); }) == 0 &&
            !sameFile(named, info)) {
            continue;
        }
        ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
        std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
        if (S_ISBLK(info.st_mode)) {
            // A block device reports no size of its own; its end is where a seek lands.
            const off_t end = posixCalls.lseek(file.fd, 0, SEEK_END);
            if (end < 0) {
                raiseFileFailure(path, errno);
            }
            size = static_cast<std::uint64_t>(end);
        } else if (sizeIsMeaningless(file.fd, info) ||
                   (size == 0 && emptyFileHasBytes(file.fd, path))) {
            // Bytes asked for that no file within the size limit can hold are refused before
            // anything is read, with the failure the size step would give.
            if (asked.end != wholeFile && asked.end >= sizeLimit) {
                raiseFileFailure(path, EFBIG);
            }
            file.bytesFd = spoolSource(file.fd, info, path, asked, size);
            file.bytesBase = asked.first;
        }
        if (size >= sizeLimit) {
            raiseFileFailure(path, EFBIG);
        }
        contents.size = static_cast<std::uint32_t>(size);
        file.device = info.st_dev;
        file.inode = info.st_ino;
        file.changed = info.st_ctim;
        file.size = info.st_size;
        file.modified = info.st_mtim;
        file.checked = S_ISREG(info.st_mode) || S_ISBLK(info.st_mode);
        file.mayHaveHoles = S_ISREG(info.st_mode) && file.bytesFd == file.fd &&
                            static_cast<std::uint64_t>(info.st_blocks) * 512 < size;
        openFiles().push_back(contents.file.get());
        return contents;
    }
}

} // namespace byterange
