// What tells a file from any other on POSIX, for its undo record: the file system's UUID, the
// file handle, the inode and the birth time; and the descriptors the undo reads and writes a
// file through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "fileio/posix/posix_file.h"
#include "fileio/undo_record.h"

namespace byterange::journal {

Identity identityOf(int fd, const struct stat& info);
// What binds a journal whose identity does not last to its file: a hash of the path that the
// file open at `fd` has now (0 where the kernel cannot say).
std::uint64_t pathHashOf(int fd);
// The size of a file or a block device.
std::uint64_t sizeOf(int fd, const struct stat& info, std::string_view path);

// Reopens the file at `fd` with `flags`: through /proc where it is there, else by its path,
// which must still lead to the same file.
Descriptor reopen(int fd, const struct stat& info, int flags, std::string_view path);

} // namespace byterange::journal

namespace byterange {

// The name that the file open at `fd` has in the state folder, made of its identity: the file
// system's UUID, the file handle, the inode and the birth time (a block device: its device
// number).
std::string identityName(int fd, const struct stat& info);

} // namespace byterange
