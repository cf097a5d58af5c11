// writeWholeFile on POSIX: opens and locks the destination, gathers the facts that decide how
// it is written (the decision itself is in fileio/write_way.cpp), and writes it that way.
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
#include "fileio/posix/recovery_posix.h"
#include "fileio/posix/posix_calls.h"
#include "fileio/posix/posix_file.h"
#include "fileio/posix/replace_file_posix.h"
#include "fileio/posix/write_in_place_posix.h"
#include "fileio/write_way.h"

namespace byterange {

namespace {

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

WriteFacts gatherFacts(const Destination& destination, std::span<const FileSlice> contents) {
    const struct stat& info = destination.info;
    WriteFacts facts{};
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
    WriteFacts facts = gatherFacts(destination, contents);
    switch (chooseWriteWay(facts)) {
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
    // A new file could not keep the old one's owner or attributes: the table's first row
    // sends such a file to the journal.
    facts.replacementRefused = true;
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
