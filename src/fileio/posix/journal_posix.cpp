// The rollback journal on POSIX. Its layout: a header (magic, the file's inode and birth time,
// its size before the patch, the number of records, their length in bytes, and a CRC-32 of
// header and records), then for each changed stretch its offset, its length and its old bytes.
// The file stays exclusively locked from before the journal is made until after it is gone,
// so no other run of byterange ever reads a half-patched file.
#include "fileio/posix/journal_posix.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "console/failure.h"
#include "fileio/posix/file_metadata_posix.h"
#include "fileio/posix/posix_calls.h"
#include "fileio/posix/posix_file.h"
#include "fileio/posix/slice_writer_posix.h"
#include "fileio/posix/temporary_file_posix.h"
#include "fileio/posix/write_in_place_posix.h"

namespace byterange {

namespace {

constexpr char magic[8] = {'B', 'R', 'J', 'O', 'U', 'R', 'N', '1'};
constexpr char suffix[] = ".byterange-journal";
constexpr std::size_t chunk = std::size_t{1} << 20;

struct Header {
    char magic[8];
    std::uint64_t inode;
    std::int64_t bornSeconds;
    std::uint64_t bornNanoseconds;
    std::uint64_t size;
    std::uint64_t records;
    std::uint64_t recordBytes; // records with their bytes, after the header
    std::uint32_t checksum;    // of the header with this field zero, then the records
    std::uint32_t unused;
};

struct Record {
    std::uint64_t offset;
    std::uint64_t length;
};

// What tells this file from any other that may later have its name: inode and birth time.
struct Identity {
    std::uint64_t inode;
    std::int64_t bornSeconds;
    std::uint64_t bornNanoseconds;
};

Identity identityOf(int fd, const struct stat& info) {
    Identity identity{static_cast<std::uint64_t>(info.st_ino), 0, 0};
    struct statx birth {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &birth) == 0 &&
        (birth.stx_mask & STATX_BTIME) != 0) {
        identity.bornSeconds = birth.stx_btime.tv_sec;
        identity.bornNanoseconds = birth.stx_btime.tv_nsec;
    }
    return identity;
}

std::string journalNameFor(const std::string& name) {
    return hiddenNameFor(name, suffix);
}

std::uint32_t addToChecksum(std::uint32_t sum, const void* bytes, std::size_t length) {
    return static_cast<std::uint32_t>(
        ::crc32_z(sum, static_cast<const Bytef*>(bytes), static_cast<z_size_t>(length)));
}

// A journal read whole and checked; `valid` is false for one that was never completed.
struct ReadJournal {
    bool valid = false;
    Header header{};
    std::vector<char> body;
};

ReadJournal readJournal(int fd, std::string_view path) {
    ReadJournal journal;
    struct stat info {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(fd, &info); }) != 0) {
        raiseFileFailure(path, errno);
    }
    const auto length = static_cast<std::uint64_t>(info.st_size);
    if (length < sizeof(Header) || length - sizeof(Header) > (std::uint64_t{1} << 33)) {
        return journal;
    }
    preadExactly(fd, &journal.header, sizeof(Header), 0, path);
    Header& header = journal.header;
    if (std::memcmp(header.magic, magic, sizeof magic) != 0 ||
        header.recordBytes != length - sizeof(Header)) {
        return journal;
    }
    journal.body.resize(header.recordBytes);
    preadExactly(fd, journal.body.data(), journal.body.size(), sizeof(Header), path);
    Header unsummed = header;
    unsummed.checksum = 0;
    std::uint32_t sum = addToChecksum(0, &unsummed, sizeof unsummed);
    sum = addToChecksum(sum, journal.body.data(), journal.body.size());
    if (sum != header.checksum) {
        return journal;
    }
    // Every record must lie within the body.
    std::uint64_t at = 0;
    for (std::uint64_t i = 0; i < header.records; ++i) {
        Record record{};
        if (journal.body.size() - at < sizeof record) {
            return journal;
        }
        std::memcpy(&record, journal.body.data() + at, sizeof record);
        at += sizeof record;
        if (journal.body.size() - at < record.length) {
            return journal;
        }
        at += record.length;
    }
    journal.valid = at == journal.body.size();
    return journal;
}

// Writes the old bytes back, restores the old size and flushes.
void rollBack(int fd, const ReadJournal& journal, std::string_view path) {
    std::uint64_t at = 0;
    for (std::uint64_t i = 0; i < journal.header.records; ++i) {
        Record record{};
        std::memcpy(&record, journal.body.data() + at, sizeof record);
        at += sizeof record;
        pwriteExactly(fd, journal.body.data() + at, record.length, record.offset, path);
        at += record.length;
    }
    if (retryOnInterrupt([&] {
            return posixCalls.ftruncate(fd, static_cast<off_t>(journal.header.size));
        }) != 0) {
        raiseFileFailure(path, errno);
    }
    flushOrRaise(fd, path);
}

void removeJournal(int folder, int fileFd, const std::string& name, std::string_view path) {
    if (retryOnInterrupt([&] { return posixCalls.unlinkat(folder, name.c_str(), 0); }) != 0 &&
        errno != ENOENT) {
        raiseFileFailure(path, errno);
    }
    flushFolder(folder, fileFd, path);
}

// Opens the located file for writing, making sure it is the file at `info`.
int openLocatedForWriting(const FileLocation& location, const struct stat& info,
                          std::string_view path) {
    Descriptor fd(retryOnInterrupt([&] {
        return posixCalls.openat(location.folder.fd, location.name.c_str(),
                                 O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
    }));
    if (fd.fd < 0) {
        raiseFileFailure(path, errno);
    }
    struct stat opened {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(fd.fd, &opened); }) != 0) {
        raiseFileFailure(path, errno);
    }
    if (!sameFile(opened, info)) {
        raiseFileFailure(path, changedMeanwhile);
    }
    return fd.release();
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

void writeJournal(int journal, int oldFd, const std::vector<Change>& changes,
                  const Identity& identity, std::uint64_t oldSize, std::string_view path) {
    Header header{};
    std::memcpy(header.magic, magic, sizeof magic);
    header.inode = identity.inode;
    header.bornSeconds = identity.bornSeconds;
    header.bornNanoseconds = identity.bornNanoseconds;
    header.size = oldSize;
    std::uint64_t at = sizeof(Header);
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunk);
    std::vector<Record> records;
    for (const Change& change : changes) {
        // Bytes beyond the old end have no old value: the old size puts them right.
        if (change.at >= oldSize) {
            continue;
        }
        records.push_back({change.at, std::min(change.slice->length, oldSize - change.at)});
    }
    // The body is gathered through the buffer and summed as it goes; the header, summed
    // first when read, is written last, so a journal cut short anywhere fails its checks.
    std::uint32_t bodySum = 0;
    std::size_t used = 0;
    auto flush = [&] {
        pwriteExactly(journal, buffer.get(), used, at, path);
        bodySum = addToChecksum(bodySum, buffer.get(), used);
        at += used;
        used = 0;
    };
    for (const Record& record : records) {
        if (chunk - used < sizeof record) {
            flush();
        }
        std::memcpy(buffer.get() + used, &record, sizeof record);
        used += sizeof record;
        std::uint64_t done = 0;
        while (done < record.length) {
            if (used == chunk) {
                flush();
            }
            const auto part = static_cast<std::size_t>(
                std::min<std::uint64_t>(chunk - used, record.length - done));
            preadExactly(oldFd, buffer.get() + used, part, record.offset + done, path);
            used += part;
            done += part;
        }
    }
    flush();
    header.records = records.size();
    header.recordBytes = at - sizeof(Header);
    const std::uint32_t headerSum = addToChecksum(0, &header, sizeof header);
    header.checksum = static_cast<std::uint32_t>(
        ::crc32_combine(headerSum, bodySum, static_cast<z_off_t>(header.recordBytes)));
    pwriteExactly(journal, &header, sizeof header, 0, path);
    flushOrRaise(journal, path);
}

void writeInPlaceAndFlush(const Destination& destination, const std::vector<Change>& changes,
                          std::uint64_t total) {
    SliceWriter writer;
    writer.fd = destination.file.fd;
    writer.path = destination.path;
    writeChanges(writer, changes);
    if (static_cast<std::uint64_t>(destination.info.st_size) != total &&
        retryOnInterrupt([&] {
            return posixCalls.ftruncate(destination.file.fd, static_cast<off_t>(total));
        }) != 0) {
        raiseFileFailure(destination.path, errno);
    }
    flushOrRaise(destination.file.fd, destination.path);
}

// Puts the old bytes back after a failure in the middle of the patch. A rollback that fails
// too leaves the journal for the next run, and is reported behind the first failure.
void rollBackAfterFailure(const Destination& destination, int fd, int journal,
                          const std::string& journalName, Failure& failure) {
    try {
        const ReadJournal saved = readJournal(journal, destination.path);
        rollBack(fd, saved, destination.path);
        removeJournal(destination.location.folder.fd, journal, journalName, destination.path);
    } catch (Failure& rollbackFailure) {
        failure.chained.push_back(std::move(rollbackFailure));
    }
}

} // namespace

bool recoverInterruptedRun(int fd, const struct stat& info, std::string_view path) {
    FileLocation location;
    if (locateFile(info, std::string(path), location) != Located::Found) {
        return false;
    }
    const std::string name = journalNameFor(location.name);
    const std::string temporary = hiddenNameFor(location.name, temporarySuffix);
    auto present = [&](const std::string& entry) {
        struct stat entryInfo {};
        return retryOnInterrupt([&] {
                   return posixCalls.fstatat(location.folder.fd, entry.c_str(), &entryInfo,
                                             AT_SYMLINK_NOFOLLOW);
               }) == 0;
    };
    const bool journalPresent = present(name);
    if (!journalPresent && !present(temporary)) {
        return false;
    }
    // What a live run keeps beside the file belongs to the run that holds the lock.
    if (retryOnInterrupt([&] { return posixCalls.flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        raiseFileFailure(path, errno);
    }
    if (retryOnInterrupt(
            [&] { return posixCalls.unlinkat(location.folder.fd, temporary.c_str(), 0); }) != 0 &&
        errno != ENOENT) {
        raiseFileFailure(path, errno);
    }
    if (!journalPresent) {
        return false;
    }
    Descriptor journal(retryOnInterrupt([&] {
        return posixCalls.openat(location.folder.fd, name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    }));
    if (journal.fd < 0) {
        if (errno == ENOENT) {
            return false; // its run finished meanwhile
        }
        raiseFileFailure(path, errno);
    }
    // Only a journal made by the file's owner, by root or by this run's own user, and writable
    // by nobody else, is acted on: anyone who may create files in the folder could otherwise
    // have this run write bytes of their choosing into a file they cannot write themselves.
    struct stat made {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(journal.fd, &made); }) != 0) {
        raiseFileFailure(path, errno);
    }
    if ((made.st_uid != 0 && made.st_uid != info.st_uid && made.st_uid != ::geteuid()) ||
        (made.st_mode & 022) != 0) {
        return false;
    }
    const ReadJournal saved = readJournal(journal.fd, path);
    const Identity identity = identityOf(fd, info);
    if (!saved.valid || saved.header.inode != identity.inode ||
        saved.header.bornSeconds != identity.bornSeconds ||
        saved.header.bornNanoseconds != identity.bornNanoseconds) {
        // Never completed, so never acted on; or written for a file that no longer has
        // this name. Either way it must not touch this file.
        removeJournal(location.folder.fd, fd, name, path);
        return false;
    }
    Descriptor writable(openLocatedForWriting(location, info, path));
    rollBack(writable.fd, saved, path);
    closeOrRaise(writable, path);
    removeJournal(location.folder.fd, fd, name, path);
    return true;
}

void writeUnderJournal(Destination& destination, std::span<const FileSlice> contents) {
    const std::string_view path = destination.path;
    const struct stat& info = destination.info;
    const int folder = destination.location.folder.fd;
    if (destination.readOnly) {
        raiseFileFailure(path, ETXTBSY);
    }
    // Interruptions wait until the file is whole again, old or new.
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
        ownReader.fd = retryOnInterrupt([&] {
            return posixCalls.openat(folder, destination.location.name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
        });
        if (ownReader.fd < 0) {
            raiseFileFailure(path, errno);
        }
        oldFd = ownReader.fd;
    }
    std::uint64_t total = 0;
    const std::vector<Change> changes = changesOf(contents, info, true, total);
    const ClearedByWriting cleared = readClearedByWriting(destination.file.fd, info, path);
    // The last moment to find that another program moved or changed the file: reserving
    // space changes its times, and the journal is the first thing written.
    requireUnchanged(destination);
    // Space for the new bytes first: a full disk fails before the journal is even made.
    reserveSpace(destination.file.fd, info, changes, path);

    const std::string journalName = journalNameFor(destination.location.name);
    Descriptor journal(retryOnInterrupt([&] {
        return posixCalls.openat(folder, journalName.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (journal.fd < 0) {
        raiseFileFailure(path, errno);
    }
    try {
        writeJournal(journal.fd, oldFd, changes, identityOf(destination.file.fd, info),
                     static_cast<std::uint64_t>(info.st_size), path);
        flushFolder(folder, journal.fd, path);
    } catch (...) {
        // Not complete, so nothing has changed: the journal simply goes.
        retryOnInterrupt([&] { return posixCalls.unlinkat(folder, journalName.c_str(), 0); });
        throw;
    }
    try {
        writeInPlaceAndFlush(destination, changes, total);
        requireSourcesUnchanged(contents, info);
        restoreClearedByWriting(destination.file.fd, cleared, path);
        closeOrRaise(destination.file, path);
        removeJournal(folder, keeper.fd, journalName, path);
    } catch (Failure& failure) {
        rollBackAfterFailure(destination, keeper.fd, journal.fd, journalName, failure);
        throw;
    }
}

} // namespace byterange
