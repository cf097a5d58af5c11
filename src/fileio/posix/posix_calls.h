// The system calls the POSIX file layer makes, gathered in one table so that tests can put a
// failure (EINTR, a short count, ENOSPC, EIO) into any single call without a real fault, or
// let "another program" act on the files between two steps of a run.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace byterange {

struct PosixCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int folderFd, const char* name, int flags, mode_t mode);
    int (*fstat)(int fd, struct stat* info);
    int (*fstatat)(int folderFd, const char* name, struct stat* info, int flags);
    int (*stat)(const char* path, struct stat* info);
    int (*flock)(int fd, int operation);
    ssize_t (*read)(int fd, void* buffer, size_t count);
    ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
    ssize_t (*write)(int fd, const void* buffer, size_t count);
    ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
    // Writes the pieces one after another at `offset`, or where the file stands when `offset`
    // is -1 (a pipe, a terminal), as pwritev2 does.
    ssize_t (*pwritev)(int fd, const struct iovec* pieces, int count, off_t offset);
    ssize_t (*copyFileRange)(int fdIn, off_t* offsetIn, int fdOut, off_t* offsetOut, size_t length,
                             unsigned flags);
    // Makes the file at `destinationFd` share all the extents of `sourceFd` (FICLONE).
    int (*cloneFile)(int destinationFd, int sourceFd);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*fallocate)(int fd, int mode, off_t offset, off_t length);
    int (*fsync)(int fd);
    int (*syncfs)(int fd);
    int (*fdatasync)(int fd);
    // Writes a stretch of the file to the disk and waits for it, without the file's metadata.
    int (*syncFileRange)(int fd, off_t offset, off_t length, unsigned flags);
    int (*ftruncate)(int fd, off_t length);
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    // Copies the access control list (or the permission bits where there is none).
    int (*copyAccessList)(int fromFd, int toFd);
    // Copies the extended attributes that are not permissions or capabilities.
    int (*copyAttributes)(int fromFd, int toFd);
    ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
    int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
    int (*linkat)(int fromFolderFd, const char* from, int toFolderFd, const char* to, int flags);
    int (*renameat2)(int fromFolderFd, const char* from, int toFolderFd, const char* to,
                     unsigned flags);
    int (*unlinkat)(int folderFd, const char* name, int flags);
    int (*close)(int fd);
};

// The calls in use; the real ones unless a test has replaced some.
extern PosixCalls posixCalls;

// The real system calls.
PosixCalls realPosixCalls();

} // namespace byterange
