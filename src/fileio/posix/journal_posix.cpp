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
#include <pwd.h>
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

// Writes the journal's body in order through a bounded buffer, summing it as it goes. Every
// write but the last is one whole chunk, whose own sum is kept for the run's rollback.
struct BodyWriter {
    int fd;
    std::string_view path;
    std::vector<std::uint32_t>& chunkSums;
    std::uint64_t at = sizeof(Header);
    std::uint32_t sum = 0;
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(chunk);
    std::size_t used = 0;

    void flush() {
        requireNotInterrupted(path);
        pwriteExactly(fd, buffer.get(), used, at, path);
        noteWritten(buffer.get(), used);
        at += used;
        used = 0;
    }
    void noteWritten(const char* bytes, std::size_t length) {
        const std::uint32_t own = addToChecksum(0, bytes, length);
        sum = static_cast<std::uint32_t>(::crc32_combine(sum, own, static_cast<z_off_t>(length)));
        chunkSums.push_back(own);
    }
    // Room for one more byte at least; returns where it goes.
    char* room() {
        if (used == chunk) {
            flush();
        }
        return buffer.get() + used;
    }
    void put(const void* bytes, std::size_t length) {
        const auto* from = static_cast<const char*>(bytes);
        while (length > 0) {
            char* to = room();
            const std::size_t part = std::min(length, chunk - used);
            std::memcpy(to, from, part);
            used += part;
            from += part;
            length -= part;
        }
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
// short anywhere has no header that checks out. A journal that fits in one sector goes in one
// write; a larger one has its body flushed before the header is written.
Header writeJournal(int journal, int oldFd, const std::vector<Change>& changes, const Header& start,
                    const std::string& capabilities, std::string_view path,
                    const std::string& journalPath, std::vector<std::uint32_t>& chunkSums) {
    Header header = start;
    const std::vector<Record> records = recordsOf(changes, header.oldSize, header.newSize);
    chunkSums.clear();
    BodyWriter writer{journal, journalPath, chunkSums};
    writer.put(capabilities.data(), capabilities.size());
    // The new bytes are read a span at a time, at most one chunk, for their checksums.
    std::uint64_t longest = 0;
    for (const Record& record : records) {
        longest = std::max(longest, record.newLength);
    }
    const auto span = std::make_unique_for_overwrite<char[]>(
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk, longest)));
    std::size_t change = 0;
    for (const Record& record : records) {
        writer.put(&record, sizeof record);
        // Checksums of the new bytes, piece by piece.
        if (record.newLength > 0) {
            while (changes[change].slice->length == 0) {
                ++change;
            }
            const Change& source = changes[change++];
            const std::uint64_t end = record.offset + record.newLength;
            for (std::uint64_t at = record.offset; at < end;) {
                const std::uint64_t stop = spanEnd(at, end);
                // Nothing is written yet: every source, this file included, still holds the
                // bytes the change will write.
                requireNotInterrupted(path);
                readExactly(*source.slice->source, source.slice->offset + (at - record.offset),
                            span.get(), static_cast<std::size_t>(stop - at));
                for (std::uint64_t from = at; from < stop;) {
                    const std::uint64_t to = pieceEnd(from, stop, header.oldSize);
                    const std::uint32_t sum = addToChecksum(0, span.get() + (from - at),
                                                            static_cast<std::size_t>(to - from));
                    writer.put(&sum, sizeof sum);
                    from = to;
                }
                at = stop;
            }
        }
        // The old bytes.
        for (std::uint64_t done = 0; done < record.oldLength;) {
            char* room = writer.room();
            const auto part = static_cast<std::size_t>(
                std::min<std::uint64_t>(chunk - writer.used, record.oldLength - done));
            preadExactly(oldFd, room, part, record.offset + done, path);
            writer.used += part;
            done += part;
        }
    }
    const bool inOneWrite =
        writer.at == sizeof(Header) && sizeof(Header) + writer.used <= wholeWrite;
    std::string whole;
    if (inOneWrite) {
        whole.assign(writer.buffer.get(), writer.used);
        writer.noteWritten(whole.data(), whole.size());
        writer.at += writer.used;
        writer.used = 0;
    } else {
        writer.flush();
    }
    header.records = records.size();
    header.bodyBytes = writer.at - sizeof(Header);
    header.checksum = 0;
    header.headerChecksum = 0;
    const std::uint32_t headerSum = addToChecksum(0, &header, sizeof header);
    header.checksum = static_cast<std::uint32_t>(
        ::crc32_combine(headerSum, writer.sum, static_cast<z_off_t>(header.bodyBytes)));
    header.headerChecksum = headerChecksumOf(header);
    auto flush = [&] {
        if (retryOnInterrupt([&] { return posixCalls.fdatasync(journal); }) != 0) {
            raiseFileFailure(journalPath, errno);
        }
    };
    if (inOneWrite) {
        // A whole sector: the void journal this overwrites is one too, so the journal's size
        // does not change and its flush commits nothing but the sector.
        whole.insert(0, reinterpret_cast<const char*>(&header), sizeof header);
        whole.resize(wholeWrite, '\0');
        pwriteExactly(journal, whole.data(), whole.size(), 0, journalPath);
    } else {
        // The body, in pieces that a signal may stop between, then its header.
        flushRange(journal, 0, writer.at, journalPath);
        requireNotInterrupted(path);
        flush();
        pwriteExactly(journal, &header, sizeof header, 0, journalPath);
    }
    // The journal's name is there already: its bytes, and its size, are enough.
    flush();
    return header;
}

// Writes the changes so that a run that ends between two writes leaves every piece the journal
// judges whole, old or new, as its checks expect: two writes of a change meet only on a block
// boundary, which is a sector boundary too. Bytes set aside are read from where they were put;
// bytes that move within the file are copied in the order that reads each piece before a write
// covers it (from the end when they move towards it); memory holds one piece at a time.
// `reach` follows every write before it is made, for a rollback that puts back only those.
void writeWholeBlocks(int fd, const std::vector<Change>& changes, std::string_view path,
                      OwnJournal& reach) {
    std::unique_ptr<char[]> buffer;
    std::uint64_t record = 0;
    for (const Change& change : changes) {
        const std::uint64_t begin = change.at;
        const std::uint64_t end = change.at + change.slice->length;
        if (begin == end) {
            continue;
        }
        ++record;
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
            if (reach.records != record) {
                reach.records = record;
                reach.from = at;
                reach.to = stop;
            } else {
                reach.from = std::min(reach.from, at);
                reach.to = std::max(reach.to, stop);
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
                std::uint64_t at = stop - std::min<std::uint64_t>(stop - begin, chunk);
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

namespace {

// The mark that a journaled run puts on its file (an extended attribute naming its user) from
// before the first byte changes until its journal is void: another user's run, which cannot
// see this user's journal, sees the mark and reads nothing of the file. It costs no flush of
// its own: the file's flush makes it durable with the first bytes. Where the file system keeps
// no such attribute there is no mark.
constexpr const char* pendingMark = "user.byterange.pending";

void markPending(int fd) {
    const std::uint32_t user = ::geteuid();
    posixCalls.fsetxattr(fd, pendingMark, &user, sizeof user, 0);
}

void unmarkPending(int fd) {
    ::fremovexattr(fd, pendingMark);
}

// The user whose run left its journal pending for the file, if any.
std::optional<uid_t> pendingRunOf(int fd) {
    std::uint32_t user = 0;
    if (posixCalls.fgetxattr(fd, pendingMark, &user, sizeof user) !=
        static_cast<ssize_t>(sizeof user)) {
        return std::nullopt;
    }
    return static_cast<uid_t>(user);
}

std::string userName(uid_t user) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char text[4096];
    if (::getpwuid_r(user, &entry, text, sizeof text, &found) == 0 && found != nullptr) {
        return entry.pw_name;
    }
    return "user " + std::to_string(user);
}

// The failure of a run that finds its file left half-written by an interrupted run, with a
// journal that cannot be applied now: the file is not read.
[[noreturn]] void refuseHalfWritten(std::string_view path, const std::string& why) {
    raiseFileFailure(path, ("left half-written by an interrupted run; " + why).c_str());
}

[[noreturn]] void refuseDamaged(std::string_view path, const std::string& journalPath) {
    refuseHalfWritten(path, "its journal " + journalPath +
                                " is damaged and was kept, so the file cannot be put back: "
                                "restore the file from a copy, then delete that journal");
}

// Makes the journal void, so that it keeps neither the old bytes nor their space: a journal of
// one sector becomes a sector of zeros, which the next small journal of its file overwrites in
// place without a change of size to commit; a larger one is cut to nothing.
void voidJournal(int journal, const std::string& journalPath) {
    struct stat info {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(journal, &info); }) != 0) {
        raiseFileFailure(journalPath, errno);
    }
    if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) <= wholeWrite) {
        static constexpr char zeros[wholeWrite] = {};
        pwriteExactly(journal, zeros, static_cast<std::size_t>(info.st_size), 0, journalPath);
        return;
    }
    if (retryOnInterrupt([&] { return posixCalls.ftruncate(journal, 0); }) != 0) {
        raiseFileFailure(journalPath, errno);
    }
}

// True for a journal that is void already: empty, or a sector of zeros.
bool voidAlready(int journal, std::uint64_t length, const std::string& journalPath) {
    if (length > wholeWrite) {
        return false;
    }
    char bytes[wholeWrite];
    const auto size = static_cast<std::size_t>(length);
    preadExactly(journal, bytes, size, 0, journalPath);
    return std::all_of(bytes, bytes + size, [](char byte) { return byte == 0; });
}

// Acts on the journal `journal` found under the name of the file open at `fd`. Returns true
// when the file was rolled back.
bool recoverWith(Descriptor& journal, const std::string& journalPath, int fd,
                 const struct stat& info, const Identity& identity, std::string_view path) {
    const bool device = S_ISBLK(info.st_mode);
    // A run that is writing its journal, or its file under it, holds the journal's lock.
    if (retryOnInterrupt([&] { return posixCalls.flock(journal.fd, LOCK_EX | LOCK_NB); }) != 0) {
        if (errno != EWOULDBLOCK) {
            raiseFileFailure(journalPath, errno);
        }
        raiseFileFailure(path, EWOULDBLOCK);
    }
    struct stat journalInfo {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(journal.fd, &journalInfo); }) != 0) {
        raiseFileFailure(journalPath, errno);
    }
    const auto length = static_cast<std::uint64_t>(journalInfo.st_size);
    Header header{};
    const ssize_t got = length == 0 ? 0 : retryOnInterrupt([&] {
        return posixCalls.pread(journal.fd, &header, sizeof header, 0);
    });
    if (got < 0) {
        raiseFileFailure(journalPath, errno);
    }
    // Void, or a journal whose header was never written (its run changed nothing yet). The
    // header is written whole or not at all, after a body that is already on the disk.
    static constexpr char nothing[sizeof magic] = {};
    if (got == 0 || (static_cast<std::size_t>(got) >= sizeof magic &&
                     std::memcmp(header.magic, nothing, sizeof magic) == 0)) {
        if (length > 0 && got > 0 && !voidAlready(journal.fd, length, journalPath)) {
            voidJournal(journal.fd, journalPath);
        }
        return false;
    }
    if (got != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header.magic, magic, sizeof magic) != 0 ||
        header.headerChecksum != headerChecksumOf(header) ||
        header.bodyBytes > length - sizeof(Header)) {
        refuseDamaged(path, journalPath);
    }
    if (!sameIdentity(header.identity, identity)) {
        // Another file's journal under the same name, which the name's hash allows: not ours.
        return false;
    }
    // Where the identity does not last, a new file may have the old one's inode: the journal
    // is its file's only while the owner and the path it was opened by are the same. Otherwise
    // it may be another file, or this one by another name: neither applied nor dropped.
    if (identity.lasting == 0 &&
        (header.owner != info.st_uid || header.pathHash != pathHashOf(fd))) {
        raiseFileFailure(path, ("may have been left half-written by an interrupted run that "
                                "opened it by another name, or as another owner's: its "
                                "journal " +
                                journalPath +
                                " was kept; open the file by that name to put it back, or "
                                "delete that journal if it was another file's")
                                   .c_str());
    }
    // A journal belongs to the run that holds the file's lock, while it runs.
    if (retryOnInterrupt([&] { return posixCalls.flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        if (errno != EWOULDBLOCK) {
            raiseFileFailure(path, errno);
        }
        refuseHalfWritten(path, "another program holds it now, so its journal " + journalPath +
                                    " cannot be applied: try again once that program is done");
    }
    const std::uint64_t size = sizeOf(fd, info, path);
    // The bytes are compared through a descriptor that can read them: the caller's, or for a
    // destination opened to be written, another one.
    Descriptor reader;
    const bool writeOnly = (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY;
    if (writeOnly) {
        reader = reopen(fd, info, O_RDONLY, path);
    }
    const int readFd = writeOnly ? reader.fd : fd;
    // A header that claims more than a run could have written for the file is damage too; one
    // whose sizes the file no longer has is stale.
    if (!readHeader(journal.fd, header.oldSize, device, header, journalPath) ||
        !wellFormed(journal.fd, header, journalPath)) {
        refuseDamaged(path, journalPath);
    }
    const Left left = readHeader(journal.fd, size, device, header, journalPath)
                          ? leftByItsRun(journal.fd, header, readFd, size, path)
                          : Left::Foreign;
    if (left != Left::Foreign) {
        // Set-id bits and capabilities go back only to the owner and group they were given.
        if (!device && ((header.oldMode & 06000) != 0 || header.capabilityLength > 0) &&
            (header.owner != info.st_uid || header.group != info.st_gid)) {
            refuseHalfWritten(path, "its owner or group changed since, so the set-id bits or "
                                    "capabilities that its journal " +
                                        journalPath +
                                        " holds are not put back: restore the file from a "
                                        "copy, then delete that journal");
        }
        // A run that wrote all of its new bytes is done but for the mode and capabilities it
        // was to put back; any other is rolled back.
        Descriptor writable = reopen(fd, info, O_WRONLY, path);
        applyOldState(journal.fd, header, writable.fd, info, path, left == Left::Part);
        closeOrRaise(writable, path);
    }
    // Applied, or stale (the file changed since): either way it is made void. Left valid by a
    // lost write, it finds the same state next time and does the same.
    voidJournal(journal.fd, journalPath);
    return left != Left::Foreign;
}

} // namespace

bool recoverInterruptedRun(int fd, const struct stat& info, std::string_view path) {
    const bool device = S_ISBLK(info.st_mode);
    const std::optional<uid_t> pending = device ? std::nullopt : pendingRunOf(fd);
    if (pending && *pending != ::geteuid()) {
        // Another user's run still writing it holds its lock; one that was stopped does not.
        if (retryOnInterrupt([&] { return posixCalls.flock(fd, LOCK_SH | LOCK_NB); }) != 0) {
            raiseFileFailure(path, errno);
        }
        ::flock(fd, LOCK_UN);
        const std::string owner = userName(*pending);
        refuseHalfWritten(path, "its journal is " + owner + "'s, and " + owner +
                                    "'s next run that opens the file puts it back");
    }
    const Identity identity = identityOf(fd, info);
    const std::string name = nameOf(identity, device);
    const std::string journalName = name + journalSuffix;
    bool rolledBack = false;
    for (const StateFolder& folder : stateFoldersToSearch()) {
        if (!device) {
            finishInterruptedReplacement(fd, info, folder, path);
        }
        Descriptor journal = openStateEntry(folder, journalName, O_RDWR);
        if (journal.fd >= 0 &&
            recoverWith(journal, folder.path + "/" + journalName, fd, info, identity, path)) {
            rolledBack = true;
        }
    }
    // This user's journal is void now, or was lost: the mark goes.
    if (pending) {
        unmarkPending(fd);
    }
    return rolledBack;
}

namespace {

struct HeldJournal {
    Descriptor file;
    std::string name;
    bool made = false; // by this run: its name must be flushed before the file may change
};

// The journal of the file whose identity is `identity`, made where there is none, locked for
// this run and empty.
HeldJournal takeJournal(const StateFolder& state, const Identity& identity, bool device) {
    HeldJournal slot;
    slot.name = nameOf(identity, device) + journalSuffix;
    const std::string heldPath = state.path + "/" + slot.name;
    for (int attempt = 0; slot.file.fd < 0; ++attempt) {
        slot.file = Descriptor(retryOnInterrupt([&] {
            return posixCalls.openat(state.fd.fd, slot.name.c_str(),
                                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        slot.made = slot.file.fd >= 0;
        if (slot.file.fd < 0 && errno == EEXIST) {
            slot.file = openStateEntry(state, slot.name, O_RDWR);
        }
        if (slot.file.fd < 0 && (errno != ENOENT || attempt > 8)) {
            raiseFileFailure(heldPath, errno);
        }
    }
    if (retryOnInterrupt([&] { return posixCalls.flock(slot.file.fd, LOCK_EX | LOCK_NB); }) != 0) {
        raiseFileFailure(heldPath, errno == EWOULDBLOCK
                                       ? "journal in use by another run; nothing was written"
                                       : std::strerror(errno));
    }
    struct stat info {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(slot.file.fd, &info); }) != 0) {
        raiseFileFailure(heldPath, errno);
    }
    if (info.st_size > 0) {
        char head[sizeof magic] = {};
        if (retryOnInterrupt([&] { return posixCalls.pread(slot.file.fd, head, sizeof head, 0); }) <
            0) {
            raiseFileFailure(heldPath, errno);
        }
        // The file was opened and its journal looked at before: one still there is another
        // file's, whose name hashes the same.
        if (std::memcmp(head, magic, sizeof magic) == 0) {
            raiseFileFailure(heldPath, "holds the journal of another file, not yet recovered; "
                                       "nothing was written");
        }
        if (!voidAlready(slot.file.fd, static_cast<std::uint64_t>(info.st_size), heldPath)) {
            voidJournal(slot.file.fd, heldPath);
        }
    }
    return slot;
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
    start.owner = info.st_uid;
    start.group = info.st_gid;
    if (start.identity.lasting == 0) {
        start.pathHash = pathHashOf(destination.file.fd);
    }
    HeldJournal slot;
    OwnJournal own;
    auto voidQuietly = [&] {
        if (slot.file.fd >= 0) {
            retryOnInterrupt([&] { return posixCalls.ftruncate(slot.file.fd, 0); });
        }
    };
    Header header{};
    std::string journalPath;
    try {
        // Space for the new bytes first: a full disk fails before the journal is even made.
        if (regular) {
            reserveSpace(destination.file.fd, info, changes, path);
        }
        slot = takeJournal(state, start.identity, !regular);
        journalPath = state.path + "/" + slot.name;
        own.journalPath = journalPath;
        header = writeJournal(slot.file.fd, oldFd, changes, start, cleared.capabilities, path,
                              journalPath, own.chunkSums);
        if (slot.made) {
            flushOrRaise(state.fd.fd, state.path); // the journal's name, once
        }
        requireNotInterrupted(path);
    } catch (...) {
        // Not complete, or not yet acted on: no byte has changed, and the journal is void.
        voidQuietly();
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
            applyOldState(journal.fd, header, keeper.fd, info, path, true, &own);
            // Void, so that no copy of it made meanwhile is ever applied either.
            voidJournal(journal.fd, journalPath);
            unmarkPending(keeper.fd);
            return std::nullopt;
        } catch (Failure& failure) {
            return std::move(failure);
        }
    };
    try {
        if (regular) {
            markPending(destination.file.fd);
        }
        writeWholeBlocks(destination.file.fd, changes, path, own);
        own.all = true; // from here on the size may change too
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
        {
            const CommitWindow commit(path);
            voidJournal(journal.fd, journalPath);
        }
        unmarkPending(keeper.fd);
    } catch (Failure& failure) {
        if (std::optional<Failure> rollbackFailure = rollBack()) {
            failure.chained.push_back(std::move(*rollbackFailure));
        }
        throw;
    }
}

} // namespace

void writeUnderJournal(Destination& destination, std::span<const FileSlice> contents) {
    writeJournaled(destination, contents);
}

} // namespace byterange
