// The rollback journal's layout on POSIX: reading, checking and applying a journal.
#include "fileio/posix/journal_format_posix.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "console/failure.h"
#include "fileio/file_access.h"
#include "fileio/posix/file_metadata_posix.h"
#include "fileio/posix/posix_calls.h"

namespace byterange::journal {

namespace {

// Reads the body of a journal in order, a chunk at a time from the body's start, summing
// what it reads, or checking each chunk against the sums its run kept.
struct BodyReader {
    int fd;
    std::string_view path;
    std::uint64_t at = sizeof(Header);
    std::uint64_t end;
    std::uint32_t sum;
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(chunk);
    std::size_t have = 0;
    std::size_t used = 0;
    bool summing = true;
    const std::vector<std::uint32_t>* chunkSums = nullptr;

    BodyReader(int journalFd, const Header& header, std::string_view shownAs)
        : fd(journalFd), path(shownAs), end(sizeof(Header) + header.bodyBytes) {
        Header unsummed = header;
        unsummed.checksum = 0;
        unsummed.headerChecksum = 0;
        sum = addToChecksum(0, &unsummed, sizeof unsummed);
    }

    // False when the body ends first.
    bool take(void* out, std::uint64_t length) {
        auto* bytes = static_cast<char*>(out);
        while (length > 0) {
            if (used == have) {
                const auto part =
                    static_cast<std::size_t>(std::min<std::uint64_t>(chunk, end - at));
                if (part == 0) {
                    return false;
                }
                preadExactly(fd, buffer.get(), part, at, path);
                if (summing) {
                    sum = addToChecksum(sum, buffer.get(), part);
                }
                if (chunkSums != nullptr) {
                    const std::uint64_t index = (at - sizeof(Header)) / chunk;
                    if (index >= chunkSums->size() ||
                        addToChecksum(0, buffer.get(), part) != (*chunkSums)[index]) {
                        return false;
                    }
                }
                at += part;
                have = part;
                used = 0;
            }
            const auto part =
                static_cast<std::size_t>(std::min<std::uint64_t>(length, have - used));
            if (bytes != nullptr) {
                std::memcpy(bytes, buffer.get() + used, part);
                bytes += part;
            }
            used += part;
            length -= part;
        }
        return true;
    }

    // Passes over `length` bytes, reading only the chunk it ends in: for a reader that does
    // not sum. False when the body ends first or that chunk fails its check.
    bool skip(std::uint64_t length) {
        const std::uint64_t buffered = std::min<std::uint64_t>(length, have - used);
        used += static_cast<std::size_t>(buffered);
        if (length == buffered) {
            return true;
        }
        const std::uint64_t target = at + (length - buffered);
        if (target > end) {
            return false;
        }
        at = sizeof(Header) + (target - sizeof(Header)) / chunk * chunk;
        have = 0;
        used = 0;
        return take(nullptr, target - at);
    }

    bool atEnd() const { return used == have && at == end; }
    // Where in the journal the next byte taken lies.
    std::uint64_t position() const { return at - have + used; }
};

// True when the record is one that a run could have written for this header.
bool plausible(const Record& record, const Header& header) {
    const std::uint64_t top = std::max(header.oldSize, header.newSize);
    const std::uint64_t saved = record.offset < header.oldSize
                                    ? std::min(record.length, header.oldSize - record.offset)
                                    : 0;
    return record.length > 0 && record.offset <= top && record.length <= top - record.offset &&
           record.oldLength == saved &&
           (record.newLength == record.length || (record.newLength == 0 && saved == record.length));
}

} // namespace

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

std::uint64_t hashOf(const void* bytes, std::size_t length) {
    std::uint64_t hash = 0xcbf29ce484222325; // FNV-1a
    for (std::size_t i = 0; i < length; ++i) {
        hash = (hash ^ static_cast<const std::uint8_t*>(bytes)[i]) * 0x100000001b3;
    }
    return hash;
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

bool sameIdentity(const Identity& one, const Identity& other) {
    return std::memcmp(&one, &other, sizeof one) == 0;
}

std::string nameOf(const Identity& identity, bool device) {
    char name[128];
    if (device) {
        std::snprintf(name, sizeof name, "device-%llx",
                      static_cast<unsigned long long>(identity.inode));
    } else {
        std::snprintf(name, sizeof name, "%016llx-%llx",
                      static_cast<unsigned long long>(hashOf(&identity, sizeof identity)),
                      static_cast<unsigned long long>(identity.inode));
    }
    return name;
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

std::uint32_t headerChecksumOf(const Header& header) {
    Header unsummed = header;
    unsummed.headerChecksum = 0;
    return addToChecksum(0, &unsummed, sizeof unsummed);
}

std::uint32_t addToChecksum(std::uint32_t sum, const void* bytes, std::size_t length) {
    return static_cast<std::uint32_t>(
        ::crc32_z(sum, static_cast<const Bytef*>(bytes), static_cast<z_size_t>(length)));
}

std::uint64_t pieceEnd(std::uint64_t at, std::uint64_t end, std::uint64_t oldSize) {
    const std::uint64_t stop = std::min(end, (at / sectorSize + 1) * sectorSize);
    return at < oldSize ? std::min(stop, oldSize) : stop;
}

std::uint64_t piecesOf(std::uint64_t offset, std::uint64_t length, std::uint64_t oldSize) {
    if (length == 0) {
        return 0;
    }
    const std::uint64_t end = offset + length;
    const std::uint64_t sectors = (end - 1) / sectorSize - offset / sectorSize + 1;
    const bool split = offset < oldSize && oldSize < end && oldSize % sectorSize != 0;
    return sectors + (split ? 1 : 0);
}

std::uint64_t spanEnd(std::uint64_t at, std::uint64_t end) {
    return std::min(end, (at + chunk) / sectorSize * sectorSize);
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

// Reads the header and checks that the journal is no larger than a run could have made for a
// file of `currentSize` bytes, before reading any more of it. A journal's file may be longer
// than the journal: what follows it is not read.
bool readHeader(int fd, std::uint64_t currentSize, bool device, Header& header,
                std::string_view path) {
    struct stat info {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(fd, &info); }) != 0) {
        raiseFileFailure(path, errno);
    }
    const auto length = static_cast<std::uint64_t>(info.st_size);
    if (length < sizeof(Header)) {
        return false;
    }
    preadExactly(fd, &header, sizeof header, 0, path);
    if (std::memcmp(header.magic, magic, sizeof magic) != 0 ||
        header.bodyBytes > length - sizeof(Header) || header.oldSize >= sizeLimit ||
        header.newSize >= sizeLimit || header.capabilityLength > capabilityLimit) {
        return false;
    }
    // The file's size lies between its old and its new one, or the journal is not its own.
    const std::uint64_t low = std::min(header.oldSize, header.newSize);
    const std::uint64_t top = std::max(header.oldSize, header.newSize);
    if (currentSize < low || currentSize > top || (device && low != top)) {
        return false;
    }
    // At most one record per byte of the file and a tail; each saves at most the old file,
    // and four bytes for each sector it touches, plus one at either end, and one record is
    // split where the old file ended.
    const std::uint64_t records = std::min<std::uint64_t>(header.records, top + 1);
    const std::uint64_t largest = header.capabilityLength + records * (sizeof(Record) + 8) +
                                  header.oldSize + 4 * (top / sectorSize + 2);
    return header.records == records && header.bodyBytes <= largest;
}

// Checks the journal's checksum and the shape of every record.
bool wellFormed(int fd, const Header& header, std::string_view path) {
    BodyReader reader(fd, header, path);
    if (!reader.take(nullptr, header.capabilityLength)) {
        return false;
    }
    for (std::uint64_t i = 0; i < header.records; ++i) {
        Record record{};
        if (!reader.take(&record, sizeof record) || !plausible(record, header) ||
            !reader.take(nullptr, 4 * piecesOf(record.offset, record.newLength, header.oldSize)) ||
            !reader.take(nullptr, record.oldLength)) {
            return false;
        }
    }
    return reader.atEnd() && reader.sum == header.checksum;
}

// Compares every piece of every stretch, as far as it lies below the present size, with its
// old bytes (zeros past the old end) and with the checksum of its new ones. Each piece is
// judged on its own: a power loss may keep any of the sectors written since the last flush,
// and a growing write's bytes without its size. A piece that the present size cuts can be
// told old but not new; the run's writes and the kernel's write-back end on sector boundaries
// or at a stretch's end, so only another program leaves one that is neither.
Left leftByItsRun(int journalFd, const Header& header, int fd, std::uint64_t currentSize,
                  std::string_view path) {
    BodyReader reader(journalFd, header, path);
    reader.take(nullptr, header.capabilityLength);
    const auto old = std::make_unique_for_overwrite<char[]>(chunk);
    const auto now = std::make_unique_for_overwrite<char[]>(chunk);
    // The checksums of one span's pieces, read from where they lie: a span of a chunk holds at
    // most one piece per sector, one more at either end and one where the old file ended.
    std::vector<std::uint32_t> sums(chunk / sectorSize + 3);
    bool complete = currentSize == header.newSize;
    for (std::uint64_t i = 0; i < header.records; ++i) {
        Record record{};
        reader.take(&record, sizeof record);
        const std::uint64_t sumsAt = reader.position();
        const std::uint64_t sumCount = piecesOf(record.offset, record.newLength, header.oldSize);
        reader.take(nullptr, 4 * sumCount);
        const std::uint64_t end = record.offset + record.length;
        const std::uint64_t savedEnd = record.offset + record.oldLength;
        std::uint64_t piece = 0;
        for (std::uint64_t at = record.offset; at < end;) {
            const std::uint64_t stop = spanEnd(at, end);
            const auto length = static_cast<std::size_t>(stop - at);
            const auto savedLength =
                static_cast<std::size_t>(at < savedEnd ? std::min(stop, savedEnd) - at : 0);
            reader.take(old.get(), savedLength);
            std::memset(old.get() + savedLength, 0, length - savedLength);
            const auto present =
                static_cast<std::size_t>(at < currentSize ? std::min(stop, currentSize) - at : 0);
            preadExactly(fd, now.get(), present, at, path);
            const std::uint64_t first = piece;
            if (piece < sumCount) {
                const auto count = static_cast<std::size_t>(
                    std::min(sumCount - piece, piecesOf(at, stop - at, header.oldSize)));
                preadExactly(journalFd, sums.data(), 4 * count, sumsAt + 4 * piece, path);
            }
            for (std::uint64_t from = at; from < stop; ++piece) {
                const std::uint64_t to = pieceEnd(from, stop, header.oldSize);
                const auto within = static_cast<std::size_t>(from - at);
                const char* bytes = now.get() + within;
                const auto shown = static_cast<std::size_t>(
                    from < currentSize ? std::min(to, currentSize) - from : 0);
                const bool isOld = std::memcmp(bytes, old.get() + within, shown) == 0;
                // A tail that was cut off reads as zeros where its sector outlived the cut.
                const bool isNew =
                    piece < sumCount
                        ? shown == to - from && addToChecksum(0, bytes, shown) ==
                                                    sums[static_cast<std::size_t>(piece - first)]
                        : std::all_of(bytes, bytes + shown, [](char c) { return c == 0; });
                if (!isOld && !isNew) {
                    return Left::Foreign;
                }
                complete = complete && isNew;
                from = to;
            }
            at = stop;
        }
    }
    return complete ? Left::Complete : Left::Part;
}

// Writes the old bytes back (unless `bytesToo` is false: the run wrote all of its new ones),
// restores the old size, mode and capabilities, and flushes.
// How many bytes written back are sent to the disk at once.
constexpr std::uint64_t sendPiece = std::uint64_t{4} << 20;

void applyOldState(int journalFd, const Header& header, int fd, const struct stat& info,
                   std::string_view path, bool bytesToo, const OwnJournal* own) {
    BodyReader reader(journalFd, header, path);
    reader.summing = false;
    if (own != nullptr) {
        reader.chunkSums = &own->chunkSums;
    }
    // Only a run's own journal can fail here: one found on disk was checked whole before.
    auto checked = [&](bool read) {
        if (!read) {
            raiseFileFailure(own != nullptr ? std::string_view(own->journalPath) : path,
                             "journal damaged; the file was not wholly rolled back");
        }
    };
    std::string capabilities(header.capabilityLength, '\0');
    checked(reader.take(capabilities.data(), capabilities.size()));
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunk);
    // The old bytes start on their way to the disk as they are written back, so that the
    // flush at the end waits only for the last of them: a stopped run ends sooner. A write
    // error found here is found again by that flush, which reports it.
    std::uint64_t unsentFrom = 0;
    auto sendOn = [&](std::uint64_t to) {
        if (to - unsentFrom >= sendPiece) {
            posixCalls.syncFileRange(fd, static_cast<off_t>(unsentFrom),
                                     static_cast<off_t>(to - unsentFrom), SYNC_FILE_RANGE_WRITE);
            unsentFrom = to;
        }
    };
    const bool all = own == nullptr || own->all;
    const std::uint64_t reached = all ? header.records : own->records;
    for (std::uint64_t i = 0; i < reached && bytesToo; ++i) {
        Record record{};
        checked(reader.take(&record, sizeof record));
        checked(reader.skip(4 * piecesOf(record.offset, record.newLength, header.oldSize)));
        // Of the last record reached, only what the run wrote; the rest still holds old bytes.
        std::uint64_t first = 0;
        std::uint64_t last = record.oldLength;
        if (!all && i + 1 == reached) {
            auto within = [&](std::uint64_t at) {
                return std::clamp(at, record.offset, record.offset + record.oldLength) -
                       record.offset;
            };
            first = within(own->from);
            last = std::max(first, within(own->to));
        }
        checked(reader.skip(first));
        unsentFrom = record.offset + first;
        for (std::uint64_t done = first; done < last;) {
            const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, last - done));
            checked(reader.take(buffer.get(), part));
            pwriteExactly(fd, buffer.get(), part, record.offset + done, path);
            done += part;
            sendOn(record.offset + done);
        }
        if (i + 1 < reached) {
            checked(reader.skip(record.oldLength - last));
        }
    }
    if (S_ISREG(info.st_mode)) {
        struct stat now {};
        if (retryOnInterrupt([&] { return posixCalls.fstat(fd, &now); }) != 0) {
            raiseFileFailure(path, errno);
        }
        if (bytesToo && static_cast<std::uint64_t>(now.st_size) != header.oldSize &&
            retryOnInterrupt([&] {
                return posixCalls.ftruncate(fd, static_cast<off_t>(header.oldSize));
            }) != 0) {
            raiseFileFailure(path, errno);
        }
        // Capabilities first: setting them is a change that clears nothing else, while a
        // write cleared them and perhaps the set-id bits, which only the mode gives back.
        ClearedByWriting cleared;
        cleared.capabilities = std::move(capabilities);
        const mode_t mode = now.st_mode & 07777;
        cleared.mode = (mode | (header.oldMode & 07000)) == header.oldMode ? header.oldMode : 0;
        restoreClearedByWriting(fd, cleared, path);
    }
    flushOrRaise(fd, path);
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
