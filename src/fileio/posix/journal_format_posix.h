// The rollback journal's layout on POSIX, and how a journal is read, checked against its file
// and applied: what the run that writes a journal and the run that recovers one share. The
// layout: a header (magic, the file's identity, its owner and group, its old and new size, its
// old mode, the length of its capability attribute, the number of records, the length of what
// follows, a CRC-32 of header and body, and one of the header alone), the capability
// attribute, then one record per stretch that changes or is cut off: its offset and length,
// how many of its bytes had an old value and how many get a new one, a CRC-32 of the new bytes
// of each of its pieces, and its old bytes. A piece is the part of a stretch within one
// 512-byte sector, split once more where the old file ended: a disk may keep any of the sectors
// written since the last flush and lose the others, and a growing write may keep its bytes but
// not its size, so each piece is judged on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "fileio/posix/posix_file.h"

namespace byterange::journal {

inline constexpr char magic[8] = {'B', 'R', 'J', 'O', 'U', 'R', 'N', '3'};
inline constexpr std::size_t chunk = std::size_t{256} << 10;
inline constexpr std::uint64_t blockSize = 4096;
// The smallest unit a disk writes whole.
inline constexpr std::uint64_t sectorSize = 512;
// The kernel keeps a capability attribute far smaller than this.
inline constexpr std::uint32_t capabilityLimit = 4096;

// What tells this file from any other for good, whatever its name and wherever its file
// system is mounted: the file system (its UUID, or the identifier that it derives from its
// UUID), the file handle the kernel would give an NFS client (on most file systems the inode
// and its generation, which a reused inode does not keep), the inode and the birth time. A
// block device is told by its device number. Zero-filled before it is set, so that it can be
// compared and hashed as bytes.
struct Identity {
    std::uint8_t system[16];
    std::uint32_t systemKind;  // where `system` came from: one of the kinds below
    std::uint32_t handleType;  // the handle's type, 0 where the file system gives none
    std::uint32_t handleBytes; // how much of `handle` it fills
    std::uint32_t lasting;     // 1: the handle's generation or the birth time tells a reused inode
    std::uint8_t handle[64];
    std::uint64_t inode;
    std::int64_t bornSeconds;
    std::uint64_t bornNanoseconds;
};

enum SystemKind : std::uint32_t {
    systemUuid = 1,    // the UUID in the file system's superblock
    systemDerived = 2, // statfs's identifier, which ext2/3/4 and Btrfs derive from that UUID
    systemNumber = 3,  // statfs's identifier where it is only a number of this boot's
    systemDevice = 4,  // a block device, told by its device number
};

struct Header {
    char magic[8];
    Identity identity;
    // The file's owner and group when the journal was made: set-id bits or capabilities are
    // put back only to the same, and a file whose identity does not last must match them.
    std::uint32_t owner;
    std::uint32_t group;
    std::uint64_t oldSize;
    std::uint64_t newSize;
    std::uint32_t oldMode;
    std::uint32_t capabilityLength;
    // A hash of the path the file was opened by, where its identity does not last; else 0.
    std::uint64_t pathHash;
    std::uint64_t records;
    std::uint64_t bodyBytes;      // everything after the header
    std::uint32_t checksum;       // of the header with both checksums zero, then the body
    std::uint32_t headerChecksum; // of the header with this field zero
};

struct Record {
    std::uint64_t offset;
    std::uint64_t length;
    std::uint64_t oldLength; // the first bytes of the stretch, those below the old size
    std::uint64_t newLength; // the whole stretch, or none for a tail that was cut off
};

// A journal is kept under its file's identity, `<identity>.journal`, so that the run that
// opens a file finds its journal with one lookup, however many other journals there are. The
// name stays from run to run: a run that finds it there makes no name that must be flushed
// before the file may change. Void, it is empty; it is held by its run's lock.
inline constexpr const char* journalSuffix = ".journal";
// A journal no larger than this is written in one write that the disk keeps whole or not at
// all (one sector); a larger one gets its body flushed before its header is written, so that
// a header that checks out always stands for a whole body, and a body that then fails its
// checksum is damage, not a write cut short.
inline constexpr std::uint64_t wholeWrite = 512;

Identity identityOf(int fd, const struct stat& info);
bool sameIdentity(const Identity& one, const Identity& other);
// The identity as a name: for the journal and the records of replacements in the state folder.
std::string nameOf(const Identity& identity, bool device);
// What binds a journal whose identity does not last to its file: a hash of the path that the
// file open at `fd` has now (0 where the kernel cannot say).
std::uint64_t pathHashOf(int fd);
std::uint32_t headerChecksumOf(const Header& header);

std::uint32_t addToChecksum(std::uint32_t sum, const void* bytes, std::size_t length);
// The end of the piece of a stretch that starts at `at`: the next sector boundary, the old
// size where the stretch crosses it, or `end`.
std::uint64_t pieceEnd(std::uint64_t at, std::uint64_t end, std::uint64_t oldSize);
// How many pieces the stretch of `length` bytes at `offset` has.
std::uint64_t piecesOf(std::uint64_t offset, std::uint64_t length, std::uint64_t oldSize);
// The end of the part of a stretch that starts at `at` and is read at once: at most `chunk`
// bytes, ending on a sector boundary or at `end`, so that it holds whole pieces.
std::uint64_t spanEnd(std::uint64_t at, std::uint64_t end);
// The size of a file or a block device.
std::uint64_t sizeOf(int fd, const struct stat& info, std::string_view path);

// Reads the header and checks that the journal is no larger than a run could have made for a
// file of `currentSize` bytes, before reading any more of it.
bool readHeader(int fd, std::uint64_t currentSize, bool device, Header& header,
                std::string_view path);
// Checks the journal's checksum and the shape of every record.
bool wellFormed(int fd, const Header& header, std::string_view path);

// What the file holds, against its journal.
enum class Left {
    Foreign,  // anything else: the file changed since, and the journal is stale
    Part,     // every piece holds its old or its new bytes: the run's own state
    Complete, // every piece holds its new bytes, and the size is the new one
};

Left leftByItsRun(int journalFd, const Header& header, int fd, std::uint64_t currentSize,
                  std::string_view path);

// What a run knows of the journal it wrote, for its own rollback: how far its writes got (the
// records before `records` may have changed, the last of them only between the file offsets
// `from` and `to`; with `all`, every record and the size), and the checksum of each chunk of
// the body as it was written. The rollback so puts back only what the run wrote, and checks
// each chunk as it reads it, instead of reading the whole journal twice.
struct OwnJournal {
    std::uint64_t records = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    bool all = false;
    std::vector<std::uint32_t> chunkSums;
    std::string journalPath;
};

// Writes the old bytes back (unless `bytesToo` is false: the run wrote all of its new ones),
// restores the old size, mode and capabilities, and flushes. A journal found on disk must
// have been found well formed; a run's own is checked as it is read.
void applyOldState(int journalFd, const Header& header, int fd, const struct stat& info,
                   std::string_view path, bool bytesToo = true, const OwnJournal* own = nullptr);

// Reopens the file at `fd` with `flags`: through /proc where it is there, else by its path,
// which must still lead to the same file.
Descriptor reopen(int fd, const struct stat& info, int flags, std::string_view path);

} // namespace byterange::journal
