// Failures, descriptors and locks shared by the POSIX file layer.
#include "fileio/posix/posix_file.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>

#include "console/failure.h"
#include "fileio/posix/posix_calls.h"

namespace byterange {

std::vector<OpenFile*>& openFiles() {
    static std::vector<OpenFile*> files;
    return files;
}

bool sameFile(const OpenFile& file, const struct stat& info) {
    return file.device == info.st_dev && file.inode == info.st_ino;
}

bool sameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool sameChangeTime(const struct stat& one, const struct timespec& other) {
    return one.st_ctim.tv_sec == other.tv_sec && one.st_ctim.tv_nsec == other.tv_nsec;
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) {
            posixCalls.close(fd);
        }
        fd = other.release();
    }
    return *this;
}

Descriptor::~Descriptor() {
    if (fd >= 0) {
        posixCalls.close(fd);
    }
}

void closeOrRaise(Descriptor& descriptor, std::string_view path) {
    if (posixCalls.close(descriptor.release()) != 0) {
        raiseFileFailure(path, errno);
    }
}

void lockForWriting(int fd, const struct stat& info, std::string_view path) {
    if (!isLocked(info)) {
        return;
    }
    OpenFile* holder = nullptr;
    for (OpenFile* file : openFiles()) {
        if (!sameFile(*file, info)) {
            continue;
        }
        if (holder == nullptr) {
            holder = file;
        } else {
            retryOnInterrupt([&] { return posixCalls.flock(file->fd, LOCK_UN); });
        }
    }
    const int lockFd = holder != nullptr ? holder->fd : fd;
    if (retryOnInterrupt([&] { return posixCalls.flock(lockFd, LOCK_EX | LOCK_NB); }) != 0) {
        raiseFileFailure(path, errno);
    }
}

bool isLocked(const struct stat& info) {
    return S_ISREG(info.st_mode) || S_ISBLK(info.st_mode);
}

void preadExactly(int fd, void* buffer, std::size_t length, std::uint64_t offset,
                  std::string_view path) {
    auto* bytes = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t got = retryOnInterrupt(
            [&] { return posixCalls.pread(fd, bytes, length, static_cast<off_t>(offset)); });
        if (got < 0) {
            raiseFileFailure(path, errno);
        }
        if (got == 0) {
            raiseFileFailure(path, "file ended before the size it had when it was opened");
        }
        bytes += got;
        length -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
}

void writeAll(int fd, const void* buffer, std::size_t length, const std::uint64_t* offset,
              std::string_view path) {
    auto* bytes = static_cast<const char*>(buffer);
    std::uint64_t at = offset != nullptr ? *offset : 0;
    while (length > 0) {
        const ssize_t put = retryOnInterrupt([&] {
            return offset == nullptr ? posixCalls.write(fd, bytes, length)
                                     : posixCalls.pwrite(fd, bytes, length, static_cast<off_t>(at));
        });
        if (put < 0) {
            raiseFileFailure(path, errno);
        }
        if (put == 0) {
            // A write that takes nothing and names no error has run out of room.
            raiseFileFailure(path, ENOSPC);
        }
        bytes += put;
        length -= static_cast<std::size_t>(put);
        at += static_cast<std::uint64_t>(put);
    }
}

void flushFolder(int folderFd, int onSameSystemFd, std::string_view path) {
    // Folders are held by path handles, which cannot be flushed themselves (EBADF). The
    // folder is opened for reading to flush it; where the run may only search it (a 0711 home
    // folder, a 1733 drop box), the whole file system that holds it is flushed instead, which
    // makes its names durable too.
    Descriptor readable(retryOnInterrupt(
        [&] { return posixCalls.openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); }));
    if (readable.fd >= 0) {
        flushOrRaise(readable.fd, path);
        return;
    }
    if (errno != EACCES) {
        raiseFileFailure(path, errno);
    }
    if (retryOnInterrupt([&] { return posixCalls.syncfs(onSameSystemFd); }) != 0) {
        raiseFileFailure(path, errno);
    }
}

void flushRange(int fd, std::uint64_t from, std::uint64_t to, std::string_view path) {
    // Well under a tenth of a second of writing on a slow disk. Two pieces are on their way at
    // a time: the next one starts before the run waits for the one before it.
    constexpr std::uint64_t piece = std::uint64_t{4} << 20;
    auto sync = [&](std::uint64_t at, unsigned flags) {
        if (retryOnInterrupt([&] {
                return posixCalls.syncFileRange(fd, static_cast<off_t>(at),
                                                static_cast<off_t>(std::min(piece, to - at)),
                                                flags);
            }) == 0) {
            return true;
        }
        // A write error is reported once, here: it fails the run as the flush would.
        if (errno != EINVAL && errno != ESPIPE && errno != ENOSYS) {
            raiseFileFailure(path, errno);
        }
        return false; // not a file this call can flush: the whole flush does it
    };
    for (std::uint64_t at = from; to - from > piece && at < to; at += piece) {
        requireNotInterrupted(path);
        if (!sync(at, SYNC_FILE_RANGE_WRITE) ||
            (at > from && !sync(at - piece, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                SYNC_FILE_RANGE_WAIT_AFTER))) {
            return;
        }
    }
}

void flushInPieces(int fd, std::uint64_t size, std::string_view path) {
    flushRange(fd, 0, size, path);
    requireNotInterrupted(path);
    flushOrRaise(fd, path);
}

void flushOrRaise(int fd, std::string_view path) {
    if (retryOnInterrupt([&] { return posixCalls.fsync(fd); }) != 0) {
        raiseFileFailure(path, errno);
    }
}

} // namespace byterange
