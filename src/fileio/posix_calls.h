// The system calls the POSIX file layer makes, gathered in one table so that tests can put a
// failure (EINTR, a short count, ENOSPC, EIO) into any single call without a real fault.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace byterange {

struct PosixCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*mkostemp)(char* pathTemplate, int flags);
    int (*fstat)(int fd, struct stat* info);
    int (*stat)(const char* path, struct stat* info);
    int (*flock)(int fd, int operation);
    ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
    ssize_t (*write)(int fd, const void* buffer, size_t count);
    ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
    ssize_t (*copyFileRange)(int fdIn, off_t* offsetIn, int fdOut, off_t* offsetOut, size_t length,
                             unsigned flags);
    // Makes the file at `destinationFd` share all the extents of `sourceFd` (FICLONE).
    int (*cloneFile)(int destinationFd, int sourceFd);
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, off_t length);
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*close)(int fd);
};

// The calls in use; the real ones unless a test has replaced some.
extern PosixCalls posixCalls;

// The real system calls.
PosixCalls realPosixCalls();

} // namespace byterange
