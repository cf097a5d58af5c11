// Recovering on POSIX a run that was stopped, before a file is used: the replacement it left is
// finished, and the journal it left is judged (fileio/undo_judge.h) and played back, voided or
// refused. The file's lock is taken before its bytes are judged, so no other run of byterange
// reads or writes it meanwhile.
#include "fileio/posix/recovery_posix.h"

#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "fileio/posix/file_identity_posix.h"
#include "fileio/posix/pending_mark_posix.h"
#include "fileio/posix/posix_calls.h"
#include "fileio/posix/posix_file.h"
#include "fileio/posix/replacement_record_posix.h"
#include "fileio/posix/state_folder_posix.h"
#include "fileio/undo_judge.h"
#include "fileio/undo_playback.h"

namespace byterange {

using namespace journal;

namespace {

struct VoidedJournal {
    Descriptor file;
    std::string path;
};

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

// The path as a shell word, for a command the message gives.
std::string shellWord(std::string_view path) {
    if (!path.empty() &&
        path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789/._-+,:@") == std::string_view::npos) {
        return std::string(path);
    }
    std::string word = "'";
    for (const char c : path) {
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word += "'";
}

// How to go on where the user knows better than the mark.
std::string discarding(std::string_view path) {
    return "restore the file from a copy; if it is known to be whole, remove the mark with "
           "`setfattr -x " +
           std::string(markName) + " " + shellWord(path) + "`";
}

// A mark that nothing backs: the file is refused, and nothing promises a repair.
[[noreturn]] void refuseUnbacked(std::string_view path, const Mark& mark, const std::string& why) {
    refuseHalfWritten(path, "so says its mark, but the journal that the mark names, " +
                                mark.journal + ", " + why +
                                " (the file may be a copy of a half-written file, or its journal "
                                "was deleted), so no run can put it back: " +
                                discarding(path));
}

[[noreturn]] void refuseDamaged(std::string_view path, const std::string& journalPath,
                                bool marked) {
    refuseHalfWritten(path, "its journal " + journalPath +
                                " is damaged and was kept, so the file cannot be put back: "
                                "restore the file from a copy, then delete that journal" +
                                (marked ? " and remove the file's mark with `setfattr -x " +
                                              std::string(markName) + " " + shellWord(path) + "`"
                                        : std::string()));
}

// Acts on the journal `journal` found under the name of the file open at `fd`, opened for
// reading only where `unwritable` says why. Returns true when the file was rolled back.
// A journal left void is added to `voided`, for its space to be given back once the file's
// mark is gone.
// What the judge knows of the file open at `fd`; `mark` is its mark where it named the journal.
FileFacts factsOf(int fd, const struct stat& info, const Identity& identity, bool pending,
                  const Mark* mark) {
    FileFacts facts;
    facts.identity = identity;
    facts.owner = info.st_uid;
    facts.device = S_ISBLK(info.st_mode);
    facts.pendingMark = pending;
    facts.markToken = mark != nullptr ? mark->token : nullptr;
    if (identity.lasting == 0) {
        facts.pathHash = pathHashOf(fd);
    }
    return facts;
}

// `mark` is the file's mark where it named this journal.
bool recoverWith(Descriptor& journal, int unwritable, const std::string& journalPath, int fd,
                 const struct stat& info, const Identity& identity, bool pending, const Mark* mark,
                 std::vector<VoidedJournal>& voided, std::string_view path) {
    // A run that is writing its journal, or its file under it, holds the journal's lock.
    if (retryOnInterrupt([&] { return posixCalls.flock(journal.fd, LOCK_EX | LOCK_NB); }) != 0) {
        if (errno != EWOULDBLOCK) {
            raiseFileFailure(journalPath, errno);
        }
        raiseFileFailure(path, EWOULDBLOCK);
    }
    FileFacts facts = factsOf(fd, info, identity, pending, mark);
    Header header{};
    const Verdict found = judgeHeader(journal.fd, facts, header, journalPath);
    if (mark != nullptr && found == Verdict::Void) {
        refuseUnbacked(path, *mark, "is void");
    }
    if (mark != nullptr && (found == Verdict::Foreign || found == Verdict::OtherRun)) {
        refuseUnbacked(path, *mark,
                       found == Verdict::Foreign ? "is another file's" : "is another run's");
    }
    switch (found) {
    case Verdict::Void: {
        const std::uint64_t length = lengthOf(journal.fd, journalPath);
        if (unwritable == 0 && length > 0 && !voidAlready(journal.fd, length, journalPath)) {
            voidJournal(journal.fd, journalPath);
            voided.push_back({std::move(journal), journalPath});
        }
        return false;
    }
    case Verdict::Foreign:
        return false;
    case Verdict::OtherName:
        raiseFileFailure(path, ("may have been left half-written by an interrupted run that "
                                "opened it by another name, or as another owner's: its "
                                "journal " +
                                journalPath +
                                " was kept; open the file by that name to put it back, or "
                                "delete that journal if it was another file's")
                                   .c_str());
    case Verdict::Ours:
        break;
    default:
        refuseDamaged(path, journalPath, pending);
    }
    // Applied or stale, a journal is made void; one that cannot be is never acted on, since
    // it would be found again and judged against whatever the file holds by then.
    if (unwritable != 0) {
        refuseHalfWritten(path, "its journal " + journalPath + " cannot be applied while it " +
                                    "cannot be written (" + std::strerror(unwritable) +
                                    "): make it writable, then run again");
    }
    // A journal belongs to the run that holds the file's lock, while it runs.
    if (retryOnInterrupt([&] { return posixCalls.flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        if (errno != EWOULDBLOCK) {
            raiseFileFailure(path, errno);
        }
        refuseHalfWritten(path, "another program holds it now, so its journal " + journalPath +
                                    " cannot be applied: try again once that program is done");
    }
    facts.size = sizeOf(fd, info, path);
    // The bytes are compared through a descriptor that can read them: the caller's, or for a
    // destination opened to be written, another one.
    Descriptor reader;
    const bool writeOnly = (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY;
    if (writeOnly) {
        reader = reopen(fd, info, O_RDONLY, path);
    }
    const int readFd = writeOnly ? reader.fd : fd;
    std::vector<Changed> changed;
    const Verdict verdict =
        judgeBody(journal.fd, header, readFd, facts, journalPath, path, &changed);
    if (verdict == Verdict::Damaged) {
        refuseDamaged(path, journalPath, pending);
    }
    if (verdict != Verdict::Stale) {
        // Set-id bits and capabilities go back only to the owner and group they were given.
        if (!facts.device && ((header.oldMode & 06000) != 0 || header.capabilityLength > 0) &&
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
        playBack(journal.fd, header, writable.fd, path, verdict == Verdict::PlayBack, nullptr,
                 &changed);
        closeOrRaise(writable, path);
    } else if (pending) {
        // Stale: the file changed since, and is taken as it is. Its mark goes, durably, before
        // the journal is voided, so that no mark is left beside a void journal of its run.
        unmarkPending(fd);
        flushOrRaise(fd, path);
    }
    // Applied, or stale (the file changed since): either way it is made void. Left valid by a
    // lost write, it finds the same state next time and does the same.
    voidJournal(journal.fd, journalPath);
    voided.push_back({std::move(journal), journalPath});
    return verdict != Verdict::Stale;
}

// Opens the journal a mark names, to change it or (another user's) only to read it. The mark
// is anyone's to write who may write the file, so the path is looked at first: anything but a
// regular file is never opened (opening a device can act: a tape rewinds), and gives a
// descriptor of -1 with `notRegular`. Otherwise -1 with errno where it does not open.
struct MarkedJournal {
    StateEntry entry;
    bool notRegular = false;
};

MarkedJournal openMarkedJournal(const Mark& mark, bool toChange) {
    MarkedJournal journal;
    struct stat named {};
    if (retryOnInterrupt([&] {
            return posixCalls.fstatat(AT_FDCWD, mark.journal.c_str(), &named, AT_SYMLINK_NOFOLLOW);
        }) == 0 &&
        !S_ISREG(named.st_mode)) {
        journal.notRegular = true;
        return journal;
    }
    if (toChange) {
        journal.entry = openToChange(AT_FDCWD, mark.journal.c_str());
    } else {
        journal.entry.file = Descriptor(retryOnInterrupt([&] {
            return posixCalls.open(mark.journal.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
        }));
    }
    return journal;
}

// This user's own mark: its journal must be a regular file that this user made and only this
// user may write. Anything else is no journal of this user's run, whatever it holds.
StateEntry openOwnMarkedJournal(const Mark& mark, std::string_view path) {
    MarkedJournal journal = openMarkedJournal(mark, true);
    if (journal.notRegular) {
        refuseUnbacked(path, mark, "is no journal of this user's");
    }
    if (journal.entry.file.fd < 0) {
        refuseUnbacked(path, mark,
                       errno == ENOENT
                           ? std::string("is not there")
                           : std::string("cannot be opened (") + std::strerror(errno) + ")");
    }
    struct stat found {};
    if (retryOnInterrupt([&] { return posixCalls.fstat(journal.entry.file.fd, &found); }) != 0) {
        raiseFileFailure(mark.journal, errno);
    }
    if (!S_ISREG(found.st_mode) || found.st_uid != ::geteuid() || (found.st_mode & 022) != 0) {
        refuseUnbacked(path, mark, "is no journal of this user's");
    }
    return std::move(journal.entry);
}

// Another user's mark: that user's run alone may play back its journal (the journal is that
// user's to write, so another user, root too, never takes it for the file's old bytes). The
// message says whether the journal is there, as far as this user can see.
[[noreturn]] void refuseOtherUsersMark(int fd, const struct stat& info, const Mark& mark,
                                       std::string_view path) {
    const std::string user = userName(mark.user);
    if (mark.kind != Mark::Current) {
        refuseHalfWritten(path, "its mark says a run of " + user +
                                    " (by an earlier version of byterange) was writing it; if "
                                    "its journal is there, " +
                                    user + "'s next run that opens the file puts it back; " +
                                    discarding(path));
    }
    const MarkedJournal marked = openMarkedJournal(mark, false);
    if (marked.notRegular) {
        refuseUnbacked(path, mark, "is not this file's journal of " + user + "'s run");
    }
    const Descriptor& journal = marked.entry.file;
    if (journal.fd < 0 && errno == ENOENT) {
        refuseUnbacked(path, mark, "is not there");
    }
    if (journal.fd < 0) {
        refuseHalfWritten(
            path, "its mark says a run of " + user + " was writing it, with its journal at " +
                      mark.journal + ", which this user cannot look at; if it is there, " + user +
                      "'s next run that opens the file puts it back; " + discarding(path));
    }
    struct stat found {};
    const FileFacts facts = factsOf(fd, info, identityOf(fd, info), true, &mark);
    Header header{};
    if (posixCalls.fstat(journal.fd, &found) != 0 || !S_ISREG(found.st_mode) ||
        found.st_uid != mark.user ||
        judgeHeader(journal.fd, facts, header, mark.journal) != Verdict::Ours) {
        refuseUnbacked(path, mark, "is not this file's journal of " + user + "'s run");
    }
    refuseHalfWritten(path, "its journal " + mark.journal + " is " + user + "'s, and " + user +
                                "'s next run that opens the file puts it back");
}

} // namespace

bool recoverInterruptedRun(int fd, const struct stat& info, std::string_view path) {
    const bool device = S_ISBLK(info.st_mode);
    const std::optional<Mark> mark = device ? std::nullopt : pendingMarkOf(fd);
    if (mark && mark->kind == Mark::Unknown) {
        raiseFileFailure(
            path, ("carries a mark (" + std::string(markName) +
                   ") that no run of byterange wrote, so it is not read: " + discarding(path))
                      .c_str());
    }
    if (mark && mark->user != ::geteuid()) {
        // Another user's run still writing it holds its lock; one that was stopped does not.
        if (retryOnInterrupt([&] { return posixCalls.flock(fd, LOCK_SH | LOCK_NB); }) != 0) {
            raiseFileFailure(path, errno);
        }
        ::flock(fd, LOCK_UN);
        refuseOtherUsersMark(fd, info, *mark, path);
    }
    const bool followMark = mark && mark->kind == Mark::Current;
    const Identity identity = identityOf(fd, info);
    const std::string name = nameOf(identity, device);
    const std::string journalName = name + journalSuffix;
    bool rolledBack = false;
    std::vector<VoidedJournal> voided;
    // A mark of this layout names its journal, wherever this run would look: only that one.
    if (followMark) {
        StateEntry journal = openOwnMarkedJournal(*mark, path);
        rolledBack = recoverWith(journal.file, journal.unwritable, mark->journal, fd, info,
                                 identity, true, &*mark, voided, path);
    }
    for (const StateFolder& folder : stateFoldersToSearch()) {
        if (!device) {
            finishInterruptedReplacement(fd, info, folder, path);
        }
        if (followMark) {
            continue;
        }
        StateEntry journal = openStateEntryToChange(folder, journalName);
        if (journal.file.fd >= 0 &&
            recoverWith(journal.file, journal.unwritable, folder.path + "/" + journalName, fd, info,
                        identity, mark.has_value(), nullptr, voided, path)) {
            rolledBack = true;
        }
    }
    // The earlier program's mark, this user's: its journal is void now, or was lost, and the
    // mark goes. Then the space of the journals made void.
    if (mark && !followMark) {
        unmarkPending(fd);
    }
    for (VoidedJournal& journal : voided) {
        releaseJournal(journal.file.fd, journal.path);
    }
    return rolledBack;
}

} // namespace byterange
