// File systems of chosen kinds for scratch folders.
#include "support/scratch_file_system.h"

#include <cstdlib>
#include <sys/mount.h>
#include <unistd.h>

namespace byterange::testing {

namespace {

std::string temporaryBase() {
    return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

} // namespace

const char* nameOf(FileSystemKind kind) {
    switch (kind) {
    case FileSystemKind::Temporary:
        return "the temporary folder";
    case FileSystemKind::Ext4:
        return "ext4";
    case FileSystemKind::Ext2:
        return "ext2";
    case FileSystemKind::Devtmpfs:
        return "devtmpfs";
    case FileSystemKind::SharedExtents:
        return "XFS with shared extents";
    }
    return "?";
}

ScratchFileSystem::ScratchFileSystem(FileSystemKind kind) {
    if (kind == FileSystemKind::Temporary) {
        base = temporaryBase();
        return;
    }
    if (kind == FileSystemKind::SharedExtents) {
        xfs.emplace();
        if (xfs->mounted) {
            base = xfs->mountPoint;
        } else {
            unavailable = "cannot make an XFS file system with shared extents here";
        }
        return;
    }
    if (::geteuid() != 0) {
        unavailable = std::string("mounting ") + nameOf(kind) + " needs root";
        return;
    }
    // The image lives in memory where it can: the tests flush often.
    holder.emplace(temporaryBase());
    mountPoint = holder->pathOf("mnt");
    if (kind == FileSystemKind::Devtmpfs) {
        // A new mount of devtmpfs shows the one instance behind /dev; the scratch folders
        // made in it are removed again with the test.
        if (std::system(("mkdir " + mountPoint).c_str()) != 0 ||
            ::mount("devtmpfs", mountPoint.c_str(), "devtmpfs", 0, nullptr) != 0) {
            unavailable = "cannot mount devtmpfs here";
            mountPoint.clear();
            return;
        }
        base = mountPoint;
        return;
    }
    if (::access("/dev/loop-control", F_OK) != 0) {
        unavailable = "no loop devices here (/dev/loop-control)";
        mountPoint.clear();
        return;
    }
    // ext4 with inodes large enough for times finer than a second; ext2 with the small inodes
    // mkfs gives a small file system, whose times are whole seconds.
    const std::string image = holder->pathOf("image");
    const std::string make =
        kind == FileSystemKind::Ext4 ? "mkfs.ext4 -q -F -I 256 " : "mkfs.ext2 -q -F -I 128 ";
    if (std::system(("truncate -s 64M " + image + " && " + make + image +
                     " >/dev/null 2>&1 && mkdir " + mountPoint + " && mount -o loop " + image +
                     " " + mountPoint + " >/dev/null 2>&1")
                        .c_str()) != 0) {
        unavailable =
            std::string("cannot mount an ") + nameOf(kind) + " image on a loop device here";
        mountPoint.clear();
        return;
    }
    base = mountPoint;
}

ScratchFileSystem::~ScratchFileSystem() {
    // Detached at once even while busy. Should it stay mounted, the folder that holds it is
    // left behind: removing it would reach into the mount (for devtmpfs, into /dev).
    if (!mountPoint.empty() && !base.empty() && ::umount2(mountPoint.c_str(), MNT_DETACH) != 0) {
        holder->path.clear();
    }
}

} // namespace byterange::testing
