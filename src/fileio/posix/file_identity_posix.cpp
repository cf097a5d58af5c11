// What tells a file from any other on POSIX, for its undo record.
#include "fileio/posix/file_identity_posix.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "fileio/posix/posix_calls.h"

namespace byterange::journal {

namespace {

// The UUID in the file system's superblock, where the kernel gives it (Linux 6.5 and later).
struct SystemUuid {
    std::uint8_t length;
    std::uint8_t uuid[16];
};
constexpr unsigned long getSystemUuid = _IOR(0x15, 0, SystemUuid);

// XFS gives its UUID on every kernel, in its geometry; its statfs identifier is the device
// number, which another boot may give another disk.
struct XfsGeometry {
    std::uint32_t blockSize, realtimeExtentSize, groupBlocks, groupCount, logBlocks, sectorSize,
        inodeSize, inodePercent;
    std::uint64_t dataBlocks, realtimeBlocks, realtimeExtents, logStart;
    std::uint8_t uuid[16];
    std::uint32_t stripeUnit, stripeWidth, version, flags, logSectorSize, realtimeSectorSize,
        folderBlockSize;
};
constexpr unsigned long getXfsGeometry = _IOR('X', 100, XfsGeometry);
constexpr long xfsMagic = 0x58465342;
// File systems whose statfs identifier is derived from the UUID in their superblock.
constexpr long ext4Magic = 0xEF53;
constexpr long btrfsMagic = 0x9123683E;

bool allZero(const std::uint8_t* bytes, std::size_t length) {
    return std::all_of(bytes, bytes + length, [](std::uint8_t byte) { return byte == 0; });
}

// Handle types that hold the inode's generation (the kernel's FILEID_INO32_GEN and kin, and
// those of Btrfs), which a new file on a reused inode does not share.
bool handleHasGeneration(int type) {
    return type == 1 || type == 2 || type == 0x81 || type == 0x82 || (type >= 0x4d && type <= 0x4f);
}

// Where `system` comes from: the superblock's UUID where the statfs identifier is not already
// derived from it (ext4's and Btrfs's are, on every kernel, so a journal made under one kernel
// is found under another), else that identifier.
void setSystem(int fd, Identity& identity) {
    struct statfs system {};
    if (::fstatfs(fd, &system) != 0) {
        return;
    }
    const long type = static_cast<long>(system.f_type);
    if (type == xfsMagic) {
        XfsGeometry geometry{};
        if (::ioctl(fd, getXfsGeometry, &geometry) == 0 && !allZero(geometry.uuid, 16)) {
            std::memcpy(identity.system, geometry.uuid, 16);
            identity.systemKind = systemUuid;
            return;
        }
    } else if (type != ext4Magic && type != btrfsMagic) {
        SystemUuid uuid{};
        if (::ioctl(fd, getSystemUuid, &uuid) == 0 && uuid.length == 16 &&
            !allZero(uuid.uuid, 16)) {
            std::memcpy(identity.system, uuid.uuid, 16);
            identity.systemKind = systemUuid;
            return;
        }
    }
    std::memcpy(identity.system, &system.f_fsid, sizeof system.f_fsid);
    const auto magicNumber = static_cast<std::uint64_t>(type);
    std::memcpy(identity.system + 8, &magicNumber, sizeof magicNumber);
    identity.systemKind = type == ext4Magic || type == btrfsMagic ? systemDerived : systemNumber;
}
} // namespace

Identity identityOf(int fd, const struct stat& info) {
    Identity identity;
    std::memset(&identity, 0, sizeof identity);
    if (S_ISBLK(info.st_mode)) {
        identity.systemKind = systemDevice;
        identity.inode = static_cast<std::uint64_t>(info.st_rdev);
        return identity;
    }
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    setSystem(fd, identity);
    alignas(
        struct file_handle) unsigned char room[sizeof(struct file_handle) + sizeof identity.handle];
    auto* handle = reinterpret_cast<struct file_handle*>(room);
    handle->handle_bytes = sizeof identity.handle;
    int mount = 0;
    if (::name_to_handle_at(fd, "", handle, &mount, AT_EMPTY_PATH) == 0 &&
        handle->handle_bytes <= sizeof identity.handle) {
        identity.handleType = static_cast<std::uint32_t>(handle->handle_type);
        identity.handleBytes = handle->handle_bytes;
        std::memcpy(identity.handle, room + sizeof(struct file_handle), handle->handle_bytes);
        identity.lasting = handleHasGeneration(handle->handle_type) ? 1 : 0;
    }
    struct statx birth {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &birth) == 0 &&
        (birth.stx_mask & STATX_BTIME) != 0) {
        identity.bornSeconds = birth.stx_btime.tv_sec;
        identity.bornNanoseconds = birth.stx_btime.tv_nsec;
        identity.lasting = 1;
    }
    return identity;
}

std::uint64_t pathHashOf(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    char path[PATH_MAX];
    const ssize_t length = ::readlink(self.c_str(), path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) {
        return 0;
    }
    return hashOf(path, static_cast<std::size_t>(length)) | 1;
}

// The size of a file or a block device.
std::uint64_t sizeOf(int fd, const struct stat& info, std::string_view path) {
    if (!S_ISBLK(info.st_mode)) {
        return static_cast<std::uint64_t>(info.st_size);
    }
    const off_t end = posixCalls.lseek(fd, 0, SEEK_END);
    if (end < 0) {
        raiseFileFailure(path, errno);
    }
    return static_cast<std::uint64_t>(end);
}

// Reopens the file at `fd` with `flags`: through /proc where it is there, else by its path,
// which must still lead to the same file.
Descriptor reopen(int fd, const struct stat& info, int flags, std::string_view path) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    Descriptor opened(retryOnInterrupt(
        [&] { return posixCalls.open(self.c_str(), flags | O_NOCTTY | O_CLOEXEC, 0); }));
    if (opened.fd < 0 && errno == ENOENT) {
        const std::string osPath(path);
        opened = Descriptor(retryOnInterrupt(
            [&] { return posixCalls.open(osPath.c_str(), flags | O_NOCTTY | O_CLOEXEC, 0); }));
    }
    if (opened.fd < 0) {
        raiseFileFailure(path, errno);
    }
    struct stat now {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(opened.fd, &now); }) != 0) {
        raiseFileFailure(path, errno);
    }
    if (!sameFile(now, info)) {
        raiseFileFailure(path, changedMeanwhile);
    }
    return opened;
}

} // namespace byterange::journal

namespace byterange {

std::string identityName(int fd, const struct stat& info) {
    return journal::nameOf(journal::identityOf(fd, info), S_ISBLK(info.st_mode));
}

} // namespace byterange
