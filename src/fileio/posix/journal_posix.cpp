// The rollback journal on POSIX. Its layout: a header (magic, the file's identity, its old and
// new size, its old mode, the length of its capability attribute, the number of records, the
// length of what follows, and a CRC-32 of header and body), the capability attribute, then one
// record per stretch that changes or is cut off: its offset and length, how many of its bytes
// had an old value and how many get a new one, a CRC-32 of the new bytes of each 4 KiB block
// it touches, and its old bytes. The file stays exclusively locked from before the journal is
// made until after it is gone, so no other run of byterange ever reads a half-patched file.
#include "fileio/posix/journal_posix.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "console/failure.h"
#include "fileio/posix/file_metadata_posix.h"
#include "fileio/posix/posix_calls.h"
#include "fileio/posix/posix_file.h"
#include "fileio/posix/replacement_record_posix.h"
#include "fileio/posix/slice_writer_posix.h"
#include "fileio/posix/state_folder_posix.h"
#include "fileio/posix/temporary_file_posix.h"
#include "fileio/posix/write_in_place_posix.h"

namespace byterange {

namespace {

constexpr char magic[8] = {'B', 'R', 'J', 'O', 'U', 'R', 'N', '2'};
constexpr std::size_t chunk = std::size_t{256} << 10;
constexpr std::uint64_t blockSize = 4096;
// The kernel keeps a capability attribute far smaller than this.
constexpr std::uint32_t capabilityLimit = 4096;

// What tells this file from any other, whatever its name: the file system (its identifier,
// which unlike the device number stays the same across restarts), the inode and the birth
// time. A block device is told by its device number.
struct Identity {
    std::uint64_t system;
    std::uint64_t inode;
    std::int64_t bornSeconds;
    std::uint64_t bornNanoseconds;
};

struct Header {
    char magic[8];
    Identity identity;
    std::uint64_t oldSize;
    std::uint64_t newSize;
    std::uint32_t oldMode;
    std::uint32_t capabilityLength;
    std::uint64_t records;
    std::uint64_t bodyBytes; // everything after the header
    std::uint32_t checksum;  // of the header with this field zero, then the body
    std::uint32_t unused;
};

struct Record {
    std::uint64_t offset;
    std::uint64_t length;
    std::uint64_t oldLength; // the first bytes of the stretch, those below the old size
    std::uint64_t newLength; // the whole stretch, or none for a tail that was cut off
};

Identity identityOf(int fd, const struct stat& info) {
    if (S_ISBLK(info.st_mode)) {
        return Identity{0, static_cast<std::uint64_t>(info.st_rdev), 0, 0};
    }
    Identity identity{0, static_cast<std::uint64_t>(info.st_ino), 0, 0};
    struct statfs system {};
    if (::fstatfs(fd, &system) == 0) {
        std::uint32_t parts[2];
        std::memcpy(parts, &system.f_fsid, sizeof parts);
        identity.system = (std::uint64_t{parts[0]} << 32) | parts[1];
    }
    struct statx birth {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &birth) == 0 &&
        (birth.stx_mask & STATX_BTIME) != 0) {
        identity.bornSeconds = birth.stx_btime.tv_sec;
        identity.bornNanoseconds = birth.stx_btime.tv_nsec;
    }
    return identity;
}

bool sameIdentity(const Identity& one, const Identity& other) {
    return one.system == other.system && one.inode == other.inode &&
           one.bornSeconds == other.bornSeconds && one.bornNanoseconds == other.bornNanoseconds;
}

std::string nameOf(const Identity& identity, bool device) {
    char name[128];
    if (device) {
        std::snprintf(name, sizeof name, "device-%llx",
                      static_cast<unsigned long long>(identity.inode));
    } else {
        std::snprintf(name, sizeof name, "%016llx-%llx-%llx.%09llx",
                      static_cast<unsigned long long>(identity.system),
                      static_cast<unsigned long long>(identity.inode),
                      static_cast<unsigned long long>(identity.bornSeconds),
                      static_cast<unsigned long long>(identity.bornNanoseconds));
    }
    return name;
}

// Journals are kept in slots, files whose names stay from run to run, so that a run makes no
// name that must be flushed before the file may change: one flush of the slot's bytes is all
// the journal costs. A slot is held by its run's lock; one whose header is not void holds the
// journal of a run that was stopped, for the next run that opens that file.
constexpr int slotLimit = 64;

std::string slotName(int slot) {
    return "slot-" + std::to_string(slot) + ".journal";
}

std::uint32_t addToChecksum(std::uint32_t sum, const void* bytes, std::size_t length) {
    return static_cast<std::uint32_t>(
        ::crc32_z(sum, static_cast<const Bytef*>(bytes), static_cast<z_size_t>(length)));
}

// How many 4 KiB blocks of the file the stretch of `length` bytes at `offset` touches.
std::uint64_t blocksOf(std::uint64_t offset, std::uint64_t length) {
    return length == 0 ? 0 : (offset + length - 1) / blockSize - offset / blockSize + 1;
}

// The end of the piece of a stretch that starts at `at`: the next block boundary, or `end`.
std::uint64_t pieceEnd(std::uint64_t at, std::uint64_t end) {
    return std::min(end, (at / blockSize + 1) * blockSize);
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

// Reads the body of a journal in order, through a bounded buffer, summing what it reads.
struct BodyReader {
    int fd;
    std::string_view path;
    std::uint64_t at = sizeof(Header);
    std::uint64_t end;
    std::uint32_t sum;
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(chunk);
    std::size_t have = 0;
    std::size_t used = 0;

    BodyReader(int journalFd, const Header& header, std::string_view shownAs)
        : fd(journalFd), path(shownAs), end(sizeof(Header) + header.bodyBytes) {
        Header unsummed = header;
        unsummed.checksum = 0;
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
                sum = addToChecksum(sum, buffer.get(), part);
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

    bool atEnd() const { return used == have && at == end; }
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

// Reads the header and checks that the journal is no larger than a run could have made for a
// file of `currentSize` bytes, before reading any more of it. A slot may be longer than its
// journal: what an earlier, larger journal left after it is not read.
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
    // and four bytes for each block it touches, plus one at either end.
    const std::uint64_t records = std::min<std::uint64_t>(header.records, top + 1);
    const std::uint64_t largest = header.capabilityLength + records * (sizeof(Record) + 8) +
                                  header.oldSize + 4 * (top / blockSize + 1);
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
            !reader.take(nullptr, 4 * blocksOf(record.offset, record.newLength)) ||
            !reader.take(nullptr, record.oldLength)) {
            return false;
        }
    }
    return reader.atEnd() && reader.sum == header.checksum;
}

// What the file holds, against its journal.
enum class Left {
    Foreign,  // anything else: the file changed since, and the journal is stale
    Part,     // every changed block holds its old or its new bytes: the run's own state
    Complete, // every changed block holds its new bytes, and the size is the new one
};

// Compares every block of every stretch with its old bytes (zeros past the old end) and with
// the checksum of its new ones.
Left leftByItsRun(int journalFd, const Header& header, int fd, std::uint64_t currentSize,
                  std::string_view path) {
    BodyReader reader(journalFd, header, path);
    reader.take(nullptr, header.capabilityLength);
    char old[blockSize];
    char now[blockSize];
    std::vector<std::uint32_t> sums;
    bool complete = currentSize == header.newSize;
    for (std::uint64_t i = 0; i < header.records; ++i) {
        Record record{};
        reader.take(&record, sizeof record);
        sums.resize(blocksOf(record.offset, record.newLength));
        reader.take(sums.data(), 4 * sums.size());
        const std::uint64_t end = record.offset + record.length;
        const std::uint64_t savedEnd = record.offset + record.oldLength;
        std::size_t block = 0;
        for (std::uint64_t at = record.offset; at < end; at = pieceEnd(at, end), ++block) {
            const std::uint64_t stop = pieceEnd(at, end);
            const auto length = static_cast<std::size_t>(stop - at);
            const auto savedLength =
                static_cast<std::size_t>(at < savedEnd ? std::min(stop, savedEnd) - at : 0);
            std::memset(old, 0, length);
            reader.take(old, savedLength);
            const auto present =
                static_cast<std::size_t>(at < currentSize ? std::min(stop, currentSize) - at : 0);
            preadExactly(fd, now, present, at, path);
            const bool isOld = std::memcmp(now, old, present) == 0;
            // A tail that was cut off reads as zeros where its block outlived the cut.
            const bool isNew =
                block < sums.size()
                    ? present == length && addToChecksum(0, now, present) == sums[block]
                    : std::all_of(now, now + present, [](char c) { return c == 0; });
            if (!isOld && !isNew) {
                return Left::Foreign;
            }
            complete = complete && isNew;
        }
    }
    return complete ? Left::Complete : Left::Part;
}

// Writes the old bytes back (unless `bytesToo` is false: the run wrote all of its new ones),
// restores the old size, mode and capabilities, and flushes.
void applyOldState(int journalFd, const Header& header, int fd, const struct stat& info,
                   std::string_view path, bool bytesToo = true) {
    BodyReader reader(journalFd, header, path);
    std::string capabilities(header.capabilityLength, '\0');
    reader.take(capabilities.data(), capabilities.size());
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunk);
    for (std::uint64_t i = 0; i < header.records; ++i) {
        Record record{};
        reader.take(&record, sizeof record);
        reader.take(nullptr, 4 * blocksOf(record.offset, record.newLength));
        for (std::uint64_t done = 0; done < record.oldLength && bytesToo;) {
            const auto part =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk, record.oldLength - done));
            reader.take(buffer.get(), part);
            pwriteExactly(fd, buffer.get(), part, record.offset + done, path);
            done += part;
        }
        if (!bytesToo) {
            reader.take(nullptr, record.oldLength);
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

// The descriptor that reads the destination's own bytes: this run's read of it, if any.
int oldBytesFd(const Destination& destination) {
    for (const OpenFile* file : openFiles()) {
        if (sameFile(*file, destination.info) && file->bytesFd == file->fd) {
            return file->fd;
        }
    }
    return -1;
}

// Writes the journal's body in order through a bounded buffer, summing it as it goes.
struct BodyWriter {
    int fd;
    std::string_view path;
    std::uint64_t at = sizeof(Header);
    std::uint32_t sum = 0;
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(chunk);
    std::size_t used = 0;

    void flush() {
        pwriteExactly(fd, buffer.get(), used, at, path);
        sum = addToChecksum(sum, buffer.get(), used);
        at += used;
        used = 0;
    }
    // Room for `length` more bytes, up to the buffer's size; returns where they go.
    char* room(std::size_t length) {
        if (chunk - used < length) {
            flush();
        }
        return buffer.get() + used;
    }
    void put(const void* bytes, std::size_t length) {
        std::memcpy(room(length), bytes, length);
        used += length;
    }
};

// The stretches a run changes or cuts off, in order.
std::vector<Record> recordsOf(const std::vector<Change>& changes, std::uint64_t oldSize,
                              std::uint64_t newSize) {
    std::vector<Record> records;
    for (const Change& change : changes) {
        const std::uint64_t length = change.slice->length;
        if (length == 0) {
            continue;
        }
        const std::uint64_t saved = change.at < oldSize ? std::min(length, oldSize - change.at) : 0;
        records.push_back({change.at, length, saved, length});
    }
    if (newSize < oldSize) {
        records.push_back({newSize, oldSize - newSize, oldSize - newSize, 0});
    }
    return records;
}

// Writes the complete journal and flushes it; the header goes last, so that a journal cut
// short anywhere fails its checks.
Header writeJournal(int journal, int oldFd, const std::vector<Change>& changes, const Header& start,
                    const std::string& capabilities, std::string_view path) {
    Header header = start;
    const std::vector<Record> records = recordsOf(changes, header.oldSize, header.newSize);
    BodyWriter writer{journal, path};
    writer.put(capabilities.data(), capabilities.size());
    char block[blockSize];
    std::size_t change = 0;
    for (const Record& record : records) {
        writer.put(&record, sizeof record);
        // Checksums of the new bytes, block by block.
        if (record.newLength > 0) {
            while (changes[change].slice->length == 0) {
                ++change;
            }
            const Change& source = changes[change++];
            const std::uint64_t end = record.offset + record.newLength;
            for (std::uint64_t at = record.offset; at < end; at = pieceEnd(at, end)) {
                const auto length = static_cast<std::size_t>(pieceEnd(at, end) - at);
                const std::uint64_t from = at - record.offset;
                // Nothing is written yet: every source, this file included, still holds the
                // bytes the change will write.
                readExactly(*source.slice->source, source.slice->offset + from, block, length);
                const std::uint32_t sum = addToChecksum(0, block, length);
                writer.put(&sum, sizeof sum);
            }
        }
        // The old bytes.
        for (std::uint64_t done = 0; done < record.oldLength;) {
            char* room = writer.room(1);
            const auto part = static_cast<std::size_t>(
                std::min<std::uint64_t>(chunk - writer.used, record.oldLength - done));
            preadExactly(oldFd, room, part, record.offset + done, path);
            writer.used += part;
            done += part;
        }
    }
    writer.flush();
    header.records = records.size();
    header.bodyBytes = writer.at - sizeof(Header);
    header.checksum = 0;
    const std::uint32_t headerSum = addToChecksum(0, &header, sizeof header);
    header.checksum = static_cast<std::uint32_t>(
        ::crc32_combine(headerSum, writer.sum, static_cast<z_off_t>(header.bodyBytes)));
    pwriteExactly(journal, &header, sizeof header, 0, path);
    // The slot's name is there already: its bytes, and its size where it grew, are enough.
    if (retryOnInterrupt([&] { return posixCalls.fdatasync(journal); }) != 0) {
        raiseFileFailure(path, errno);
    }
    return header;
}

// Writes the changes so that a run that ends between two writes leaves every 4 KiB block of
// the file whole, old or new, as the journal's checks expect: two writes of a change meet only
// on a block boundary. Bytes set aside are read from where they were put; bytes that move
// within the file are copied in the order that reads each piece before a write covers it
// (from the end when they move towards it); memory holds one piece at a time.
void writeWholeBlocks(int fd, const std::vector<Change>& changes, std::string_view path) {
    std::unique_ptr<char[]> buffer;
    for (const Change& change : changes) {
        const std::uint64_t begin = change.at;
        const std::uint64_t end = change.at + change.slice->length;
        if (begin == end) {
            continue;
        }
        if (!buffer) {
            buffer = std::make_unique_for_overwrite<char[]>(chunk);
        }
        auto copy = [&](std::uint64_t at, std::uint64_t stop) {
            const auto length = static_cast<std::size_t>(stop - at);
            const std::uint64_t from = at - change.at;
            if (change.setAside) {
                preadExactly(change.setAside->fd, buffer.get(), length, change.setAsideAt + from,
                             path);
            } else {
                readExactly(*change.slice->source, change.slice->offset + from, buffer.get(),
                            length);
            }
            pwriteExactly(fd, buffer.get(), length, at, path);
        };
        const bool backwards = change.movesWithin && change.at > change.slice->offset;
        if (!backwards) {
            for (std::uint64_t at = begin; at < end;) {
                std::uint64_t stop = std::min(end, at + chunk);
                if (stop < end) {
                    stop = stop / blockSize * blockSize;
                }
                copy(at, stop);
                at = stop;
            }
        } else {
            for (std::uint64_t stop = end; stop > begin;) {
                std::uint64_t at = stop - std::min(stop - begin, chunk);
                if (at > begin) {
                    at = (at + blockSize - 1) / blockSize * blockSize;
                }
                copy(at, stop);
                stop = at;
            }
        }
    }
}

// A write that would pass the file size limit (ulimit -f) fails before anything changes: the
// rollback must never meet the limit that stopped the run.
void requireWithinSizeLimit(std::uint64_t end, std::string_view path) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        end > limit.rlim_cur) {
        raiseFileFailure(path, EFBIG);
    }
}

// The state a run is in when it is interrupted by one of the signals that end it.
struct Interrupted {};

void requireNotInterrupted() {
    if (cleanupSignalPending()) {
        throw Interrupted{};
    }
}

} // namespace

std::string identityName(int fd, const struct stat& info) {
    return nameOf(identityOf(fd, info), S_ISBLK(info.st_mode));
}

bool journalAvailable() noexcept {
    try {
        return stateFolderForWriting().fd.fd >= 0;
    } catch (const Failure&) {
        return false;
    }
}

bool recoverInterruptedRun(int fd, const struct stat& info, std::string_view path) {
    const bool device = S_ISBLK(info.st_mode);
    const Identity identity = identityOf(fd, info);
    bool rolledBack = false;
    for (const StateFolder& folder : stateFoldersToSearch()) {
        if (!device) {
            finishInterruptedReplacement(fd, info, nameOf(identity, false), folder, path);
        }
        for (int slot = 0; slot < slotLimit; ++slot) {
            const std::string name = slotName(slot);
            const std::string journalPath = folder.path + "/" + name;
            Descriptor journal(retryOnInterrupt([&] {
                return posixCalls.openat(folder.fd.fd, name.c_str(),
                                         O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
            }));
            if (journal.fd < 0) {
                if (errno == ENOENT) {
                    break;
                }
                raiseFileFailure(journalPath, errno);
            }
            // Most slots are void, or hold another file's journal: the header tells.
            Header header{};
            const ssize_t got = retryOnInterrupt(
                [&] { return posixCalls.pread(journal.fd, &header, sizeof header, 0); });
            if (got < 0) {
                raiseFileFailure(journalPath, errno);
            }
            if (got != static_cast<ssize_t>(sizeof header) ||
                std::memcmp(header.magic, magic, sizeof magic) != 0 ||
                !sameIdentity(header.identity, identity)) {
                continue;
            }
            // A journal belongs to the run that holds the file's lock, while it runs.
            if (retryOnInterrupt([&] { return posixCalls.flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
                raiseFileFailure(path, errno);
            }
            const std::uint64_t size = sizeOf(fd, info, path);
            // The bytes are compared through a descriptor that can read them: the caller's,
            // or for a destination opened to be written, another one.
            Descriptor reader;
            const bool writeOnly = (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY;
            if (writeOnly) {
                reader = reopen(fd, info, O_RDONLY, path);
            }
            const int readFd = writeOnly ? reader.fd : fd;
            const Left left = readHeader(journal.fd, size, device, header, path) &&
                                      wellFormed(journal.fd, header, path)
                                  ? leftByItsRun(journal.fd, header, readFd, size, path)
                                  : Left::Foreign;
            if (left != Left::Foreign) {
                // A run that wrote all of its new bytes is done but for the mode and
                // capabilities it was to put back; any other is rolled back.
                Descriptor writable = reopen(fd, info, O_WRONLY, path);
                applyOldState(journal.fd, header, writable.fd, info, path, left == Left::Part);
                closeOrRaise(writable, path);
                rolledBack = true;
            }
            // Applied, never completed, or stale (the file changed since): either way it is
            // made void. Left valid by a lost write, it finds the same state next time and
            // does the same.
            const Header voided{};
            pwriteExactly(journal.fd, &voided, sizeof voided, 0, journalPath);
        }
    }
    return rolledBack;
}

namespace {

// A slot larger than this after a run is cut back to its header.
constexpr off_t slotKept = off_t{1} << 20;

struct Slot {
    Descriptor file;
    std::string name;
    bool made = false; // by this run: its name must be flushed before the file may change
};

// The first slot that no other run holds and that holds no journal of a stopped run, made
// where there is none; locked for this run.
Slot takeSlot(const StateFolder& state) {
    for (int number = 0; number < slotLimit; ++number) {
        Slot slot;
        slot.name = slotName(number);
        const std::string slotPath = state.path + "/" + slot.name;
        slot.file = Descriptor(retryOnInterrupt([&] {
            return posixCalls.openat(state.fd.fd, slot.name.c_str(),
                                     O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        }));
        if (slot.file.fd < 0 && errno == ENOENT) {
            slot.file = Descriptor(retryOnInterrupt([&] {
                return posixCalls.openat(state.fd.fd, slot.name.c_str(),
                                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            }));
            slot.made = slot.file.fd >= 0;
            if (slot.file.fd < 0 && errno == EEXIST) {
                continue; // another run made it meanwhile, and holds it
            }
        }
        if (slot.file.fd < 0) {
            raiseFileFailure(slotPath, errno);
        }
        if (retryOnInterrupt([&] { return posixCalls.flock(slot.file.fd, LOCK_EX | LOCK_NB); }) !=
            0) {
            if (errno == EWOULDBLOCK) {
                continue;
            }
            raiseFileFailure(slotPath, errno);
        }
        char head[sizeof magic] = {};
        if (retryOnInterrupt([&] { return posixCalls.pread(slot.file.fd, head, sizeof head, 0); }) <
            0) {
            raiseFileFailure(slotPath, errno);
        }
        if (std::memcmp(head, magic, sizeof magic) != 0) {
            return slot;
        }
    }
    raiseFileFailure(state.path, "every journal slot is in use by another run or holds the "
                                 "journal of a stopped run not yet opened again");
}

void writeJournaled(Destination& destination, std::span<const FileSlice> contents) {
    const std::string_view path = destination.path;
    const struct stat& info = destination.info;
    const bool regular = S_ISREG(info.st_mode);
    if (destination.readOnly) {
        raiseFileFailure(path, ETXTBSY);
    }
    const StateFolder state = stateFolderForWriting();
    // Interruptions are held until the file is whole again, old or new, and looked for at
    // the steps where the run can still undo everything.
    const CleanupSignalsHeld held;
    // A second descriptor of the same open file keeps the lock, and a way to roll back,
    // once the first is closed: its close may still report a late write error.
    Descriptor keeper(::fcntl(destination.file.fd, F_DUPFD_CLOEXEC, 0));
    if (keeper.fd < 0) {
        raiseFileFailure(path, errno);
    }
    Descriptor ownReader;
    int oldFd = oldBytesFd(destination);
    if (oldFd < 0) {
        const std::string self = "/proc/self/fd/" + std::to_string(destination.file.fd);
        ownReader.fd = retryOnInterrupt([&] {
            return destination.location.folder.fd >= 0
                       ? posixCalls.openat(destination.location.folder.fd,
                                           destination.location.name.c_str(),
                                           O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0)
                       : posixCalls.open(self.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
        });
        if (ownReader.fd < 0) {
            raiseFileFailure(path, errno);
        }
        struct stat opened {};
        if (retryOnInterrupt([&] { return posixCalls.fstat(ownReader.fd, &opened); }) != 0) {
            raiseFileFailure(path, errno);
        }
        if (!sameFile(opened, info)) {
            raiseFileFailure(path, changedMeanwhile);
        }
        oldFd = ownReader.fd;
    }
    const std::uint64_t oldSize = sizeOf(destination.file.fd, info, path);
    std::uint64_t total = 0;
    const std::vector<Change> changes = changesOf(contents, info, true, total);
    if (!regular && total > oldSize) {
        raiseFileFailure(path, ENOSPC); // a device does not grow
    }
    const std::uint64_t newSize = regular ? total : oldSize;
    requireWithinSizeLimit(std::max(oldSize, newSize), path);
    ClearedByWriting cleared;
    if (regular) {
        cleared = readClearedByWriting(destination.file.fd, info, path);
        // The last moment to find that another program moved or changed the file: reserving
        // space changes its times, and the journal is the first thing written.
        if (destination.location.folder.fd >= 0) {
            requireUnchanged(destination);
        }
        // Space for the new bytes first: a full disk fails before the journal is even made.
        reserveSpace(destination.file.fd, info, changes, path);
    }

    Header start{};
    std::memcpy(start.magic, magic, sizeof magic);
    start.identity = identityOf(destination.file.fd, info);
    start.oldSize = oldSize;
    start.newSize = newSize;
    start.oldMode = regular ? cleared.mode : 0;
    start.capabilityLength = static_cast<std::uint32_t>(cleared.capabilities.size());
    Slot slot = takeSlot(state);
    const std::string& name = slot.name;
    const std::string journalPath = state.path + "/" + name;
    Descriptor& journal = slot.file;
    const Header voided{};
    auto voidJournal = [&] {
        retryOnInterrupt([&] { return posixCalls.pwrite(journal.fd, &voided, sizeof voided, 0); });
    };
    Header header{};
    try {
        header = writeJournal(journal.fd, oldFd, changes, start, cleared.capabilities, path);
        if (slot.made) {
            flushOrRaise(state.fd.fd, state.path); // the slot's name, once
        }
        requireNotInterrupted();
    } catch (...) {
        // Not complete, or not yet acted on: nothing has changed, and the journal is void.
        voidJournal();
        if (regular) {
            // Reserved space past the end goes too.
            retryOnInterrupt([&] {
                return posixCalls.ftruncate(destination.file.fd, static_cast<off_t>(oldSize));
            });
        }
        throw;
    }
    // A rollback that fails too leaves the journal for the next run.
    auto rollBack = [&]() -> std::optional<Failure> {
        try {
            if (!wellFormed(journal.fd, header, path)) {
                raiseFileFailure(journalPath, "journal damaged; the file was not rolled back");
            }
            applyOldState(journal.fd, header, keeper.fd, info, path);
            // Void, so that no copy of it made meanwhile is ever applied either.
            pwriteExactly(journal.fd, &voided, sizeof voided, 0, journalPath);
            return std::nullopt;
        } catch (Failure& failure) {
            return std::move(failure);
        }
    };
    try {
        writeWholeBlocks(destination.file.fd, changes, path);
        if (regular && oldSize != total &&
            retryOnInterrupt([&] {
                return posixCalls.ftruncate(destination.file.fd, static_cast<off_t>(total));
            }) != 0) {
            raiseFileFailure(path, errno);
        }
        flushOrRaise(destination.file.fd, path);
        // A source that changed while it was read is caught here, where the journal can still
        // put every byte back.
        requireSourcesUnchanged(contents, info);
        if (regular && (!cleared.capabilities.empty() || (cleared.mode & 07000) != 0)) {
            restoreClearedByWriting(destination.file.fd, cleared, path);
            flushOrRaise(destination.file.fd, path);
        }
        closeOrRaise(destination.file, path);
        requireNotInterrupted();
        // The commit. The new bytes are all flushed, so the journal, found again, would only
        // confirm them; still it must be this run's own, still under its name, and it is made
        // void through the descriptor this run holds, so that no copy of it is ever used.
        struct stat named {};
        struct stat ours {};
        if (retryOnInterrupt([&] { return posixCalls.fstat(journal.fd, &ours); }) != 0) {
            raiseFileFailure(journalPath, errno);
        }
        if (retryOnInterrupt([&] {
                return posixCalls.fstatat(state.fd.fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW);
            }) != 0) {
            if (errno != ENOENT) {
                raiseFileFailure(journalPath, errno);
            }
            raiseFileFailure(journalPath, changedMeanwhile);
        }
        if (!sameFile(named, ours)) {
            raiseFileFailure(journalPath, changedMeanwhile);
        }
        pwriteExactly(journal.fd, &voided, sizeof voided, 0, journalPath);
    } catch (Failure& failure) {
        if (std::optional<Failure> rollbackFailure = rollBack()) {
            failure.chained.push_back(std::move(*rollbackFailure));
        }
        throw;
    } catch (const Interrupted&) {
        // Undone; the held signal then ends the run as it would have, without a report.
        if (std::optional<Failure> rollbackFailure = rollBack()) {
            throw std::move(*rollbackFailure);
        }
        throw;
    }
    // A slot that held a large journal gives its room back.
    struct stat slotInfo {};
    if (posixCalls.fstat(journal.fd, &slotInfo) == 0 && slotInfo.st_size > slotKept) {
        retryOnInterrupt([&] { return posixCalls.ftruncate(journal.fd, sizeof voided); });
    }
}

} // namespace

void writeUnderJournal(Destination& destination, std::span<const FileSlice> contents) {
    try {
        writeJournaled(destination, contents);
    } catch (const Interrupted&) {
        // Reached only where the signal did not end the run when it was let through.
        raiseFileFailure(destination.path, EINTR);
    }
}

} // namespace byterange
