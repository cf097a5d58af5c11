// The rollback journal on POSIX: writing a file in place under it, and recovering a run that
// was stopped. Its layout is in journal_format_posix.h. The file stays exclusively locked from
// before the journal is made until after it is void, so no other run of byterange ever reads a
// half-patched file.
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
#include "fileio/posix/journal_format_posix.h"
#include "fileio/posix/posix_calls.h"
#include "fileio/posix/posix_file.h"
#include "fileio/posix/replacement_record_posix.h"
#include "fileio/posix/slice_writer_posix.h"
#include "fileio/posix/state_folder_posix.h"
#include "fileio/posix/temporary_file_posix.h"
#include "fileio/posix/write_in_place_posix.h"

namespace byterange {

using namespace journal;

namespace {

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
        requireNotInterrupted(path);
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
                if (from % chunk == 0) {
                    requireNotInterrupted(path);
                }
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
    flushRange(journal, 0, writer.at, path);
    requireNotInterrupted(path);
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
            requireNotInterrupted(path);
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

// Undoes what was done before the journal counted: room reserved past the old end goes again,
// and what the reservation or the cut cleared (set-id bits, capabilities) comes back.
void undoReservation(int fd, std::uint64_t oldSize, const std::vector<Change>& changes,
                     const ClearedByWriting& cleared, std::string_view path) noexcept {
    try {
        const bool pastTheEnd = std::any_of(changes.begin(), changes.end(), [&](const Change& c) {
            return c.at + c.slice->length > oldSize;
        });
        if (pastTheEnd) {
            retryOnInterrupt([&] { return posixCalls.ftruncate(fd, static_cast<off_t>(oldSize)); });
        }
        putBackClearedByWriting(fd, cleared, path);
    } catch (const Failure&) {
    }
}

// Flushes the stretches the changes wrote, in pieces, and then the whole file.
void flushChanges(int fd, const std::vector<Change>& changes, std::string_view path) {
    for (const Change& change : changes) {
        flushRange(fd, change.at, change.at + change.slice->length, path);
    }
    requireNotInterrupted(path);
    flushOrRaise(fd, path);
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
            finishInterruptedReplacement(fd, info, folder, path);
        }
        for (int slot = 0; slot < slotLimit; ++slot) {
            const std::string name = slotName(slot);
            const std::string journalPath = folder.path + "/" + name;
            Descriptor journal = openStateEntry(folder, name, O_RDWR);
            if (journal.fd < 0) {
                break;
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

// Cuts a void slot that a large journal grew back to its header, failures included: a run
// that ends leaves no room taken in the state folder.
void giveRoomBack(int slotFd) noexcept {
    struct stat slotInfo {};
    if (posixCalls.fstat(slotFd, &slotInfo) == 0 && slotInfo.st_size > slotKept) {
        retryOnInterrupt([&] { return posixCalls.ftruncate(slotFd, sizeof(Header)); });
    }
}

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
        slot.file = openStateEntry(state, slot.name, O_RDWR);
        if (slot.file.fd < 0) {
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
    // A second descriptor of the same open file keeps the lock, and a way to roll back,
    // once the first is closed: its close may still report a late write error.
    Descriptor keeper(::fcntl(destination.file.fd, F_DUPFD_CLOEXEC, 0));
    if (keeper.fd < 0) {
        raiseFileFailure(path, errno);
    }
    Descriptor ownReader;
    int oldFd = oldBytesFd(destination);
    if (oldFd < 0) {
        ownReader = reopen(destination.file.fd, info, O_RDONLY, path);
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
    }

    Header start{};
    std::memcpy(start.magic, magic, sizeof magic);
    start.identity = identityOf(destination.file.fd, info);
    start.oldSize = oldSize;
    start.newSize = newSize;
    start.oldMode = regular ? cleared.mode : 0;
    start.capabilityLength = static_cast<std::uint32_t>(cleared.capabilities.size());
    Slot slot;
    const Header voided{};
    auto voidJournal = [&] {
        if (slot.file.fd >= 0) {
            retryOnInterrupt(
                [&] { return posixCalls.pwrite(slot.file.fd, &voided, sizeof voided, 0); });
        }
    };
    Header header{};
    std::string journalPath;
    try {
        // Space for the new bytes first: a full disk fails before the journal is even made.
        if (regular) {
            reserveSpace(destination.file.fd, info, changes, path);
        }
        slot = takeSlot(state);
        journalPath = state.path + "/" + slot.name;
        header = writeJournal(slot.file.fd, oldFd, changes, start, cleared.capabilities, path);
        if (slot.made) {
            flushOrRaise(state.fd.fd, state.path); // the slot's name, once
        }
        requireNotInterrupted(path);
    } catch (...) {
        // Not complete, or not yet acted on: no byte has changed, and the journal is void.
        voidJournal();
        if (slot.file.fd >= 0) {
            giveRoomBack(slot.file.fd);
        }
        if (regular) {
            undoReservation(destination.file.fd, oldSize, changes, cleared, path);
        }
        throw;
    }
    const std::string& name = slot.name;
    Descriptor& journal = slot.file;
    // A rollback that fails too leaves the journal for the next run.
    auto rollBack = [&]() -> std::optional<Failure> {
        try {
            if (!wellFormed(journal.fd, header, path)) {
                raiseFileFailure(journalPath, "journal damaged; the file was not rolled back");
            }
            applyOldState(journal.fd, header, keeper.fd, info, path);
            // Void, so that no copy of it made meanwhile is ever applied either.
            pwriteExactly(journal.fd, &voided, sizeof voided, 0, journalPath);
            giveRoomBack(journal.fd);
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
        flushChanges(destination.file.fd, changes, path);
        // A source that changed while it was read is caught here, where the journal can still
        // put every byte back.
        requireSourcesUnchanged(contents, info);
        if (regular && (!cleared.capabilities.empty() || (cleared.mode & 07000) != 0)) {
            restoreClearedByWriting(destination.file.fd, cleared, path);
            flushOrRaise(destination.file.fd, path);
        }
        closeOrRaise(destination.file, path);
        requireNotInterrupted(path);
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
        const CommitWindow commit(path);
        pwriteExactly(journal.fd, &voided, sizeof voided, 0, journalPath);
    } catch (Failure& failure) {
        if (std::optional<Failure> rollbackFailure = rollBack()) {
            failure.chained.push_back(std::move(*rollbackFailure));
        }
        throw;
    }
    // A slot that held a large journal gives its room back.
    giveRoomBack(journal.fd);
}

} // namespace

void writeUnderJournal(Destination& destination, std::span<const FileSlice> contents) {
    writeJournaled(destination, contents);
}

} // namespace byterange
