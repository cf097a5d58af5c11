// POSIX whole-file access. Reads open and share-lock the file and leave the bytes where they
// are; a write moves them straight from the files they come from (copy_file_range keeps them
// in the kernel) into a temporary file beside the destination, flushes it and renames it over
// the destination, so that a failure at any step leaves the old file exactly as it was.
#include "fileio/file_access.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "console/failure.h"
#include "console/utf8.h"
#include "fileio/posix_calls.h"

namespace byterange {

struct OpenFile {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

namespace {

// Files this process holds open and share-locked; a write to one of them must turn our own
// shared lock into the exclusive one instead of conflicting with it.
std::vector<OpenFile*> openFiles;

constexpr std::uint64_t sizeLimit = 4294967295u;
constexpr char endedEarly[] = "file ended before the size it had when it was opened";

[[noreturn]] void raiseFileFailure(std::string_view path, int code,
                                   std::source_location where = std::source_location::current()) {
    std::string message(path);
    const char* text = std::strerror(code);
    if (text != nullptr && *text != '\0') {
        message += ": ";
        message += text;
    }
    Failure failure(FailureKind::File, std::move(message), where);
    failure.errorCode = code;
    throw failure;
}

[[noreturn]] void raiseFileFailure(std::string_view path, const char* cause,
                                   std::source_location where = std::source_location::current()) {
    throw Failure(FailureKind::File, std::string(path) + ": " + cause, where);
}

// Repeats a call that a signal interrupted. Never used for close: the descriptor may already
// be gone when close reports EINTR.
template <typename Call> auto retryOnInterrupt(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

bool sameFile(const OpenFile& file, const struct stat& info) {
    return file.device == info.st_dev && file.inode == info.st_ino;
}

// Locks `fd` exclusively for writing the file `info` describes. Where this process already
// holds the file open for reading, that shared lock is the one converted.
void lockForWriting(int fd, const struct stat& info, std::string_view path) {
    OpenFile* holder = nullptr;
    for (OpenFile* file : openFiles) {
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

// Reads exactly `length` bytes at `offset`; a file that ends first is a failure.
void readExactly(const FileContents& source, std::uint64_t offset, char* buffer,
                 std::size_t length) {
    while (length > 0) {
        const ssize_t got = retryOnInterrupt([&] {
            return posixCalls.pread(source.file->fd, buffer, length, static_cast<off_t>(offset));
        });
        if (got < 0) {
            raiseFileFailure(source.path, errno);
        }
        if (got == 0) {
            raiseFileFailure(source.path, endedEarly);
        }
        buffer += got;
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::size_t>(got);
    }
}

// Where written bytes go: the file's own position, or an explicit one that moves on with
// every write (for bytes laid into a file that keeps the rest of its contents).
struct Output {
    int fd;
    std::string_view path;
    bool positional = false;
    std::uint64_t position = 0;
};

void writeExactly(Output& out, const char* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t put = retryOnInterrupt([&] {
            return out.positional
                       ? posixCalls.pwrite(out.fd, bytes, length, static_cast<off_t>(out.position))
                       : posixCalls.write(out.fd, bytes, length);
        });
        if (put < 0) {
            raiseFileFailure(out.path, errno);
        }
        if (put == 0) {
            // A write that takes nothing and names no error has run out of room.
            raiseFileFailure(out.path, ENOSPC);
        }
        bytes += put;
        length -= static_cast<std::size_t>(put);
        out.position += static_cast<std::uint64_t>(put);
    }
}

// Moves one slice through a bounded buffer: the way that works for every kind of file, and
// the one that tells which side a fault is on.
void copyThroughBuffer(const FileSlice& slice, std::uint64_t done, Output& out) {
    constexpr std::size_t chunk = std::size_t{256} << 10;
    const std::size_t capacity =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk, slice.length - done));
    const auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    while (done < slice.length) {
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity, slice.length - done));
        readExactly(*slice.source, slice.offset + done, buffer.get(), length);
        writeExactly(out, buffer.get(), length);
        done += length;
    }
}

void copySlice(const FileSlice& slice, Output& out) {
    std::uint64_t done = 0;
    while (done < slice.length) {
        auto offset = static_cast<off_t>(slice.offset + done);
        auto outOffset = static_cast<off_t>(out.position);
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(slice.length - done, SSIZE_MAX));
        const ssize_t moved = retryOnInterrupt([&] {
            return posixCalls.copyFileRange(slice.source->file->fd, &offset, out.fd,
                                            out.positional ? &outOffset : nullptr, length, 0);
        });
        if (moved <= 0) {
            // Not supported between these files, or a fault: the buffered way either does
            // the job or names the file at fault.
            copyThroughBuffer(slice, done, out);
            return;
        }
        done += static_cast<std::uint64_t>(moved);
        out.position += static_cast<std::uint64_t>(moved);
    }
}

void writeSlices(int outFd, std::span<const FileSlice> contents, std::string_view outPath) {
    Output out{outFd, outPath};
    for (const FileSlice& slice : contents) {
        copySlice(slice, out);
    }
}

// A slice of the destination itself that stays where it was: the unchanged part of a patch.
bool staysInPlace(const FileSlice& slice, std::uint64_t at, const struct stat& destination) {
    return sameFile(*slice.source->file, destination) && slice.offset == at;
}

// On a file system whose files can share extents (XFS, Btrfs), a new file that keeps parts of
// the old one starts as a clone of it, and only the slices that change are written: patching
// a few bytes of a large file then costs almost nothing. False where cloning is not possible.
bool writeOverClone(int outFd, std::span<const FileSlice> contents, std::string_view outPath,
                    const struct stat& old) {
    const FileSlice* kept = nullptr;
    std::uint64_t at = 0;
    for (const FileSlice& slice : contents) {
        if (staysInPlace(slice, at, old)) {
            kept = &slice;
            break;
        }
        at += slice.length;
    }
    if (kept == nullptr || retryOnInterrupt([&] {
                               return posixCalls.cloneFile(outFd, kept->source->file->fd);
                           }) != 0) {
        return false;
    }
    Output out{outFd, outPath, true};
    at = 0;
    for (const FileSlice& slice : contents) {
        if (!staysInPlace(slice, at, old)) {
            out.position = at;
            copySlice(slice, out);
        }
        at += slice.length;
    }
    if (retryOnInterrupt([&] { return posixCalls.ftruncate(outFd, static_cast<off_t>(at)); }) !=
        0) {
        raiseFileFailure(outPath, errno);
    }
    return true;
}

// Closes a descriptor whose use already failed; a failed close is chained behind the failure.
void closeAfterFailure(int fd, Failure& failure, std::string_view path) {
    if (posixCalls.close(fd) != 0) {
        try {
            raiseFileFailure(path, errno);
        } catch (Failure& closeFailure) {
            failure.chained.push_back(std::move(closeFailure));
        }
    }
}

void closeOrRaise(int fd, std::string_view path) {
    if (posixCalls.close(fd) != 0) {
        raiseFileFailure(path, errno);
    }
}

// Descriptors closed on every way out; errors are not looked at.
struct DescriptorGuard {
    int fd = -1;
    ~DescriptorGuard() {
        if (fd >= 0) {
            posixCalls.close(fd);
        }
    }
};

// Devices, pipes and files with several names are written where they are: a rename would
// replace a device node or split the names apart. Bytes that already stand where they belong
// (the unchanged parts of a patched file) are not written again; bytes that come from this
// very file but move are taken into memory before anything is written.
void writeInPlace(std::string_view path, const std::string& osPath,
                  std::span<const FileSlice> contents) {
    DescriptorGuard guard;
    guard.fd = retryOnInterrupt(
        [&] { return posixCalls.open(osPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666); });
    if (guard.fd < 0) {
        raiseFileFailure(path, errno);
    }
    struct stat info {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(guard.fd, &info); }) != 0) {
        raiseFileFailure(path, errno);
    }
    lockForWriting(guard.fd, info, path);

    struct Piece {
        const FileSlice* slice;
        std::uint64_t at; // where it lands
        std::unique_ptr<char[]> kept;
    };
    std::vector<Piece> pieces;
    std::uint64_t total = 0;
    bool keepsSomething = false;
    for (const FileSlice& slice : contents) {
        const bool ownBytes = sameFile(*slice.source->file, info);
        if (staysInPlace(slice, total, info)) {
            keepsSomething = true;
        } else {
            pieces.push_back({&slice, total, nullptr});
            if (ownBytes) {
                pieces.back().kept = std::make_unique_for_overwrite<char[]>(slice.length);
                readExactly(*slice.source, slice.offset, pieces.back().kept.get(), slice.length);
            }
        }
        total += slice.length;
    }

    const bool regular = S_ISREG(info.st_mode);
    // Only a file that keeps some of its bytes is written at positions; everything else
    // (a pipe, a terminal) is written from the start, one slice after the other.
    Output out{guard.fd, path, keepsSomething};
    if (!keepsSomething && regular &&
        retryOnInterrupt([&] { return posixCalls.ftruncate(guard.fd, 0); }) != 0) {
        raiseFileFailure(path, errno);
    }
    for (Piece& piece : pieces) {
        out.position = piece.at;
        if (piece.kept) {
            writeExactly(out, piece.kept.get(), piece.slice->length);
        } else {
            copySlice(*piece.slice, out);
        }
    }
    if (keepsSomething && regular && retryOnInterrupt([&] {
                                         return posixCalls.ftruncate(guard.fd,
                                                                     static_cast<off_t>(total));
                                     }) != 0) {
        raiseFileFailure(path, errno);
    }
    if (regular && retryOnInterrupt([&] { return posixCalls.fsync(guard.fd); }) != 0) {
        raiseFileFailure(path, errno);
    }
    const int fd = guard.fd;
    guard.fd = -1;
    closeOrRaise(fd, path);
}

void syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // The rename is done; a folder that cannot be flushed does not undo it.
        static_cast<void>(::fsync(fd));
        ::close(fd);
    }
}

// The file a path leads to once symbolic links are followed, so that replacing it keeps the
// link.
std::string resolveLinks(const std::string& osPath) {
    struct stat info {};
    if (::lstat(osPath.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (char* resolved = ::realpath(osPath.c_str(), nullptr)) {
            std::string result(resolved);
            std::free(resolved);
            return result;
        }
    }
    return osPath;
}

bool isDanglingLink(const std::string& osPath) {
    struct stat info {};
    return ::lstat(osPath.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

mode_t creationMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

void replaceAtomically(std::string_view path, const std::string& osPath, bool exists,
                       const struct stat& old, std::span<const FileSlice> contents) {
    const std::string target = exists ? resolveLinks(osPath) : osPath;
    // The temporary file goes beside the target, so that the rename stays in one file system.
    const std::size_t slash = target.rfind('/');
    const std::string prefix = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = target.substr(prefix.size());
    const std::string folder = prefix.empty() ? "." : prefix;

    // The destination must be writable as a direct open would require, and stays locked
    // until it is replaced.
    DescriptorGuard destination;
    if (exists) {
        destination.fd = retryOnInterrupt(
            [&] { return posixCalls.open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0); });
        if (destination.fd < 0) {
            raiseFileFailure(path, errno);
        }
        lockForWriting(destination.fd, old, path);
    }

    // A name of the longest length still leaves room for the temporary's dot and suffix.
    std::string temporary = prefix + "." + base.substr(0, NAME_MAX - 8) + ".XXXXXX";
    int fd = retryOnInterrupt([&] { return posixCalls.mkostemp(temporary.data(), O_CLOEXEC); });
    if (fd < 0) {
        raiseFileFailure(path, errno);
    }
    try {
        if (!exists || !writeOverClone(fd, contents, path, old)) {
            writeSlices(fd, contents, path);
        }
        if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
            retryOnInterrupt([&] { return posixCalls.fchown(fd, old.st_uid, old.st_gid); }) != 0 &&
            errno != EPERM) {
            raiseFileFailure(path, errno);
        }
        // After the owner: a change of owner clears the set-id bits.
        const mode_t mode = exists ? (old.st_mode & 07777) : creationMode();
        if (retryOnInterrupt([&] { return posixCalls.fchmod(fd, mode); }) != 0) {
            raiseFileFailure(path, errno);
        }
        if (retryOnInterrupt([&] { return posixCalls.fsync(fd); }) != 0) {
            raiseFileFailure(path, errno);
        }
        const int closing = fd;
        fd = -1;
        closeOrRaise(closing, path);
        if (retryOnInterrupt(
                [&] { return posixCalls.rename(temporary.c_str(), target.c_str()); }) != 0) {
            raiseFileFailure(path, errno);
        }
    } catch (Failure& failure) {
        if (fd >= 0) {
            closeAfterFailure(fd, failure, path);
        }
        retryOnInterrupt([&] { return posixCalls.unlink(temporary.c_str()); });
        throw;
    } catch (...) {
        if (fd >= 0) {
            posixCalls.close(fd);
        }
        retryOnInterrupt([&] { return posixCalls.unlink(temporary.c_str()); });
        throw;
    }
    syncFolder(folder);
}

} // namespace

void OpenFileCloser::operator()(OpenFile* file) const noexcept {
    std::erase(openFiles, file);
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

FileContents readWholeFile(std::string_view path) {
    requireWellFormedUtf8(path);
    const std::string osPath(path);
    // A writer may replace the file between our open and our lock; then the lock is on a file
    // the path no longer names, and the open is tried again.
    for (int attempt = 0;; ++attempt) {
        FileContents contents;
        contents.path = path;
        contents.file.reset(new OpenFile);
        // Non-blocking, so that a FIFO without a writer does not hang the open.
        contents.file->fd = retryOnInterrupt(
            [&] { return posixCalls.open(osPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0); });
        if (contents.file->fd < 0) {
            raiseFileFailure(path, errno);
        }
        const int fd = contents.file->fd;
        struct stat info {};
        if (retryOnInterrupt([&] { return posixCalls.fstat(fd, &info); }) != 0) {
            raiseFileFailure(path, errno);
        }
        if (S_ISDIR(info.st_mode)) {
            raiseFileFailure(path, EISDIR);
        }
        if (retryOnInterrupt([&] { return posixCalls.flock(fd, LOCK_SH | LOCK_NB); }) != 0) {
            raiseFileFailure(path, errno);
        }
        struct stat named {};
        if (attempt < 8 &&
            retryOnInterrupt([&] { return posixCalls.stat(osPath.c_str(), &named); }) == 0 &&
            (named.st_dev != info.st_dev || named.st_ino != info.st_ino)) {
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
        if (S_ISBLK(info.st_mode)) {
            // A block device reports no size of its own; its end is where a seek lands.
            const off_t end = ::lseek(fd, 0, SEEK_END);
            size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
        }
        if (size >= sizeLimit) {
            raiseFileFailure(path, EFBIG);
        }
        contents.size = static_cast<std::uint32_t>(size);
        contents.file->device = info.st_dev;
        contents.file->inode = info.st_ino;
        openFiles.push_back(contents.file.get());
        return contents;
    }
}

void writeWholeFile(std::string_view path, std::span<const FileSlice> contents) {
    requireWellFormedUtf8(path);
    const std::string osPath(path);
    struct stat info {};
    const bool exists =
        retryOnInterrupt([&] { return posixCalls.stat(osPath.c_str(), &info); }) == 0;
    if (!exists && errno != ENOENT) {
        // A file that may exist but cannot be looked at must not be replaced blindly.
        raiseFileFailure(path, errno);
    }
    if (exists ? (!S_ISREG(info.st_mode) || info.st_nlink > 1) : isDanglingLink(osPath)) {
        writeInPlace(path, osPath, contents);
    } else {
        replaceAtomically(path, osPath, exists, info, contents);
    }
}

} // namespace byterange
