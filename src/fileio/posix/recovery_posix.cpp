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

[[noreturn]] void refuseDamaged(std::string_view path, const std::string& journalPath) {
    refuseHalfWritten(path, "its journal " + journalPath +
                                " is damaged and was kept, so the file cannot be put back: "
                                "restore the file from a copy, then delete that journal");
}

// Acts on the journal `journal` found under the name of the file open at `fd`, opened for
// reading only where `unwritable` says why. Returns true when the file was rolled back.
// A journal left void is added to `voided`, for its space to be given back once the file's
// mark is gone.
bool recoverWith(Descriptor& journal, int unwritable, const std::string& journalPath, int fd,
                 const struct stat& info, const Identity& identity, bool pending,
                 std::vector<VoidedJournal>& voided, std::string_view path) {
    const bool device = S_ISBLK(info.st_mode);
    // A run that is writing its journal, or its file under it, holds the journal's lock.
    if (retryOnInterrupt([&] { return posixCalls.flock(journal.fd, LOCK_EX | LOCK_NB); }) != 0) {
        if (errno != EWOULDBLOCK) {
            raiseFileFailure(journalPath, errno);
        }
        raiseFileFailure(path, EWOULDBLOCK);
    }
    FileFacts facts;
    facts.identity = identity;
    facts.owner = info.st_uid;
    facts.device = device;
    facts.pendingMark = pending;
    if (identity.lasting == 0) {
        facts.pathHash = pathHashOf(fd);
    }
    Header header{};
    switch (judgeHeader(journal.fd, facts, header, journalPath)) {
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
        refuseDamaged(path, journalPath);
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
        refuseDamaged(path, journalPath);
    }
    if (verdict != Verdict::Stale) {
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
        playBack(journal.fd, header, writable.fd, path, verdict == Verdict::PlayBack, nullptr,
                 &changed);
        closeOrRaise(writable, path);
    }
    // Applied, or stale (the file changed since): either way it is made void. Left valid by a
    // lost write, it finds the same state next time and does the same.
    voidJournal(journal.fd, journalPath);
    voided.push_back({std::move(journal), journalPath});
    return verdict != Verdict::Stale;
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
    std::vector<VoidedJournal> voided;
    for (const StateFolder& folder : stateFoldersToSearch()) {
        if (!device) {
            finishInterruptedReplacement(fd, info, folder, path);
        }
        StateEntry journal = openStateEntryToChange(folder, journalName);
        if (journal.file.fd >= 0 &&
            recoverWith(journal.file, journal.unwritable, folder.path + "/" + journalName, fd,
                        info, identity, pending.has_value(), voided, path)) {
            rolledBack = true;
        }
    }
    // This user's journal is void now, or was lost: the mark goes, and then the space of the
    // journals made void.
    if (pending) {
        unmarkPending(fd);
    }
    for (VoidedJournal& journal : voided) {
        releaseJournal(journal.file.fd, journal.path);
    }
    return rolledBack;
}


} // namespace byterange
