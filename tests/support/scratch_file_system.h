// A file system of a chosen kind for a test's scratch folders: the system's temporary folder,
// or one the test mounts (as root): ext4 and ext2 images on loop devices, a devtmpfs instance,
// or XFS with shared extents. ext2 (whole seconds) and devtmpfs (one clock tick) stamp changes
// coarsely: two changes close together carry the same change time, so there a check that
// compares times alone cannot tell them apart.
#pragma once

#include <optional>
#include <string>

#include "support/scratch_folder.h"
#include "support/xfs_mount.h"

namespace byterange::testing {

enum class FileSystemKind {
    Temporary,     // /dev/shm where it can be written (tmpfs), else /tmp
    Ext4,          // fine-grained times
    Ext2,          // times in whole seconds
    Devtmpfs,      // times to the clock tick
    SharedExtents, // XFS with reflinks
};

const char* nameOf(FileSystemKind kind);

struct ScratchFileSystem {
    // Where scratch folders go; empty when the file system could not be made, and then
    // `unavailable` says why.
    std::string base;
    std::string unavailable;

    explicit ScratchFileSystem(FileSystemKind kind);
    ~ScratchFileSystem();
    ScratchFileSystem(const ScratchFileSystem&) = delete;
    ScratchFileSystem& operator=(const ScratchFileSystem&) = delete;

  private:
    std::optional<ScratchFolder> holder;
    std::optional<XfsMount> xfs;
    std::string mountPoint;
};

} // namespace byterange::testing
