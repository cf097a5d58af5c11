// writeWholeFile on POSIX: opens and locks the destination, then decides in one place how it
// is written, for reasons that can be read below.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "console/failure.h"
#include "console/utf8.h"
#include "fileio/file_access.h"
#include "fileio/posix/destination_posix.h"
#include "fileio/posix/journal_posix.h"
#include "fileio/posix/posix_calls.h"
#include "fileio/posix/posix_file.h"
#include "fileio/posix/replace_file_posix.h"
#include "fileio/posix/write_in_place_posix.h"

namespace byterange {

namespace {

enum class WriteWay {
    Create,         // a new file: written whole, then linked under its name
    Replace,        // a complete new file takes the old one's place
    ReplaceByClone, // the same, starting from a clone of the old file
    Journal,        // a few bytes of a large file: in place, under a rollback journal
    InPlace,        // where a new file cannot take the old one's place
};

// What the decision looks at, gathered once.
struct Facts {
    bool exists;
    bool createdThroughLink;
    bool regular;
    bool severalNames;
    bool folderKnown;
    bool folderWritable;
    bool mayRename;        // a sticky folder lets only the owners rename
    bool folderAppendOnly; // nothing in it can be renamed or removed
    bool blockDevice;
    bool running;          // a program that runs: it can be replaced, never written
    bool journalAvailable; // this user has a state folder for the journal
    bool mountPoint;
    bool clonesShareExtents;
    bool clearedByWriting; // set-id bits or capabilities, which a write in place clears
    std::uint64_t size;
    std::uint64_t changedBytes;
    std::uint64_t changedBlocks;
};

// A patch that changes at most this share of a file, in a file at least this large, is
// journaled. The journal writes the changed bytes twice and flushes four times; a new file
// writes and flushes the whole file. Measured on ext4 and tmpfs (64 MiB file, medians): a
// journaled patch of 1/8 of the file took 71 ms against 165 ms for a new file, 1/4 took 109
// against 155, 1/2 took 176 against 150; the two meet near 1/3, and 1/4 keeps a margin for
// the scattered writes of many small pieces. Small files too: on ext4 a new file costs two
// commits of the file system's own journal (the new file's flush, its folder's), while the
// rollback journal's flush rewrites the file's journal in place and only the file's flush
// commits (16 bytes into 1000 bytes, 40 runs: 14.3 ms journaled, 17.4 ms new, dd 10.7 ms).
constexpr std::uint64_t journalShare = 4;
constexpr std::uint64_t journalMinimumSize = 0;
// On a clone, every block written is split off the shared extents; beyond this many the file
// would be left in fragments, and a journal or a whole new file serves better.
constexpr std::uint64_t cloneBlockLimit = 256;

WriteWay chooseWriteWay(const Facts& facts) {
    // Nothing to replace: a new file, complete before it has a name.
    if (!facts.exists) {
        return WriteWay::Create;
    }
    // A link to nothing: its target was created where the link points; it is filled in place
    // and removed again on failure or interruption.
    if (facts.createdThroughLink) {
        return WriteWay::InPlace;
    }
    // A block device keeps its old bytes in the journal; a character device, a pipe or a
    // terminal takes its bytes in order and cannot give them back.
    if (!facts.regular) {
        return facts.blockDevice ? WriteWay::Journal : WriteWay::InPlace;
    }
    // A second name would be split off; a mounted file cannot be renamed; without its folder,
    // or in a folder that keeps every name (append-only), no new file can take its place. The
    // journal, kept in this user's own folder, needs none of that.
    if (facts.severalNames || facts.mountPoint || !facts.folderKnown || !facts.folderWritable ||
        !facts.mayRename || facts.folderAppendOnly) {
        return WriteWay::Journal;
    }
    // Set-id bits and capabilities, which a write clears and a new file may only get once it is
    // in place, are put back under the same journal as the bytes: a kill at any moment leaves
    // them as they were. A running program cannot be written, only replaced.
    if (facts.clearedByWriting && facts.journalAvailable && !facts.running) {
        return WriteWay::Journal;
    }
    const bool fewBytes = facts.size >= journalMinimumSize &&
                          facts.changedBytes * journalShare <= facts.size &&
                          !facts.clearedByWriting && facts.journalAvailable && !facts.running;
    if (facts.clonesShareExtents && facts.changedBlocks <= cloneBlockLimit) {
        return WriteWay::ReplaceByClone;
    }
    return fewBytes ? WriteWay::Journal : WriteWay::Replace;
}

bool folderIsWritable(const Destination& destination) {
    return ::faccessat(destination.location.folder.fd, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

// In a sticky folder only the owners of the file and of the folder may rename it.
bool mayRenameIn(const Destination& destination) {
    const int folder = destination.location.folder.fd;
    struct stat info {};
    if (posixCalls.fstat(folder, &info) != 0) {
        return false;
    }
    const uid_t self = ::geteuid();
    return (info.st_mode & S_ISVTX) == 0 || self == 0 || self == info.st_uid ||
           self == destination.info.st_uid;
}

bool isMountPoint(int fd) {
    struct statx info {};
    return ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &info) == 0 &&
           (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// An append-only (or immutable) folder lets a file be made in it but never removed or renamed:
// a temporary could neither take the old file's place nor go again.
bool keepsEveryName(int folderFd) {
    struct statx info {};
    const auto kept = static_cast<std::uint64_t>(STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE);
    return ::statx(folderFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &info) == 0 &&
           (info.stx_attributes & info.stx_attributes_mask & kept) != 0;
}

bool sharesExtents(int fd) {
    struct statfs system {};
    // The magic numbers are 32-bit words, and f_type is a signed int on 32-bit systems.
    return ::fstatfs(fd, &system) == 0 &&
           (static_cast<std::uint32_t>(system.f_type) == XFS_SUPER_MAGIC ||
            static_cast<std::uint32_t>(system.f_type) == BTRFS_SUPER_MAGIC);
}

Facts gatherFacts(const Destination& destination, std::span<const FileSlice> contents) {
    const struct stat& info = destination.info;
    Facts facts{};
    facts.exists = destination.exists;
    if (!facts.exists) {
        return facts;
    }
    facts.createdThroughLink = destination.createdThroughLink;
    facts.running = destination.readOnly;
    facts.regular = S_ISREG(info.st_mode);
    facts.severalNames = info.st_nlink > 1;
    facts.folderKnown = destination.location.folder.fd >= 0;
    facts.folderWritable = facts.folderKnown && folderIsWritable(destination);
    facts.mayRename = facts.folderKnown && mayRenameIn(destination);
    facts.folderAppendOnly = facts.folderKnown && keepsEveryName(destination.location.folder.fd);
    facts.blockDevice = S_ISBLK(info.st_mode);
    facts.mountPoint = facts.regular && isMountPoint(destination.file.fd);
    facts.clonesShareExtents = facts.regular && sharesExtents(destination.file.fd);
    facts.size = static_cast<std::uint64_t>(info.st_size);
    std::uint64_t at = 0;
    std::uint64_t lastBlock = UINT64_MAX;
    for (const FileSlice& slice : contents) {
        if (!staysInPlace(slice, at, info)) {
            facts.changedBytes += slice.length;
            const std::uint64_t first = at / 4096;
            const std::uint64_t last = (at + slice.length - 1) / 4096;
            facts.changedBlocks += last - first + 1 - (first == lastBlock ? 1 : 0);
            lastBlock = last;
        }
        at += slice.length;
    }
    if (at != facts.size) {
        // A file that changes its length is rewritten whole.
        facts.changedBytes = std::max(at, facts.size);
        facts.changedBlocks = UINT64_MAX;
    }
    if (facts.regular) {
        char probe[1];
        facts.clearedByWriting =
            (info.st_mode & 07000) != 0 ||
            posixCalls.fgetxattr(destination.file.fd, "security.capability", probe, 0) > 0;
    }
    facts.journalAvailable = journalAvailable();
    return facts;
}

// True when this run read the file: its read rolled back whatever a killed run left.
bool readByThisRun(const struct stat& info) {
    for (const OpenFile* file : openFiles()) {
        if (sameFile(*file, info)) {
            return true;
        }
    }
    return false;
}

void writeDestination(Destination& destination, std::span<const FileSlice> contents) {
    const std::string_view path = destination.path;
    if (destination.exists &&
        (S_ISREG(destination.info.st_mode) || S_ISBLK(destination.info.st_mode)) &&
        !readByThisRun(destination.info) &&
        recoverInterruptedRun(destination.file.fd, destination.info, path) &&
        retryOnInterrupt(
            [&] { return posixCalls.fstat(destination.file.fd, &destination.info); }) != 0) {
        raiseFileFailure(path, errno);
    }
    lockDestination(destination);
    requireNotInterrupted(path);
    switch (chooseWriteWay(gatherFacts(destination, contents))) {
    case WriteWay::Create:
    case WriteWay::Replace:
        if (replaceFile(destination, contents, false) == Replaced::Done) {
            return;
        }
        break;
    case WriteWay::ReplaceByClone:
        if (replaceFile(destination, contents, true) == Replaced::Done) {
            return;
        }
        break;
    case WriteWay::Journal:
        writeUnderJournal(destination, contents);
        return;
    case WriteWay::InPlace:
        writeInPlace(destination, contents);
        return;
    }
    // A new file could not keep the old one's owner or attributes: the old file keeps them
    // by being written where it is, under the journal.
    writeUnderJournal(destination, contents);
}

} // namespace

void writeWholeFile(std::string_view path, std::span<const FileSlice> contents) {
    requireWellFormedUtf8(path);
    // From the first call on, a signal that ends the run is noted and looked for between
    // bounded pieces of work; the run undoes what it did and then ends as the signal would.
    const UndoableWork undoable;
    Destination destination;
    try {
        destination = openDestination(path);
        writeDestination(destination, contents);
    } catch (...) {
        if (destination.createdThroughLink) {
            // Complete or not at all: the file this run created through the link goes again.
            if (destination.location.folder.fd < 0) {
                try {
                    locateFile(destination.info, std::string(path), destination.location);
                } catch (const Failure&) {
                }
            }
            removeCreatedTarget(destination);
        }
        endIfInterrupted();
        throw;
    }
    // A target created through a link has no moment at which it is put in place: up to the
    // run's last call, a signal takes it away again.
    if (interruptionNoted() != 0 && destination.createdThroughLink) {
        removeCreatedTarget(destination);
    }
    endIfInterrupted();
}

} // namespace byterange
