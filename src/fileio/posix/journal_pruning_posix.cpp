// Removing the void journals that a state folder keeps beyond the most recently used ones.
#include "fileio/posix/journal_pruning_posix.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileio/posix/posix_file.h"
#include "fileio/posix/posix_calls.h"
#include "fileio/undo_record.h"

namespace byterange {

namespace {

struct Kept {
    std::string name;
    struct timespec written;
};

bool older(const Kept& one, const Kept& other) {
    return one.written.tv_sec != other.written.tv_sec ? one.written.tv_sec < other.written.tv_sec
                                                      : one.written.tv_nsec < other.written.tv_nsec;
}

// Removes the journal `name` if it is void (empty, or one sector of zeros), nobody holds it,
// and its name leads to the file locked.
void removeIfVoid(int folder, const std::string& name) {
    const Descriptor journal(retryOnInterrupt([&] {
        return posixCalls.openat(folder, name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    }));
    struct stat held {};
    struct stat named {};
    if (journal.fd < 0 ||
        retryOnInterrupt([&] { return posixCalls.flock(journal.fd, LOCK_EX | LOCK_NB); }) != 0 ||
        posixCalls.fstat(journal.fd, &held) != 0 || !S_ISREG(held.st_mode) ||
        static_cast<std::uint64_t>(held.st_size) > journal::wholeWrite) {
        return;
    }
    char bytes[journal::wholeWrite];
    const auto size = static_cast<std::size_t>(held.st_size);
    if (size > 0 && retryOnInterrupt([&] {
                        return posixCalls.pread(journal.fd, bytes, size, 0);
                    }) != static_cast<ssize_t>(size)) {
        return;
    }
    if (std::any_of(bytes, bytes + size, [](char byte) { return byte != 0; }) ||
        posixCalls.fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        return;
    }
    // Under its lock: a run that opened it meanwhile takes the lock after this one, finds the
    // name gone, and makes a journal of its own.
    retryOnInterrupt([&] { return posixCalls.unlinkat(folder, name.c_str(), 0); });
}

} // namespace

void removeOldVoidJournals(const StateFolder& folder) noexcept {
    try {
        std::vector<Kept> journals;
        const int listingFd = ::openat(folder.fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listingFd < 0) {
            return;
        }
        DIR* listing = ::fdopendir(listingFd);
        if (listing == nullptr) {
            ::close(listingFd);
            return;
        }
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            struct stat info {};
            if (name.ends_with(journal::journalSuffix) &&
                ::fstatat(listingFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(info.st_mode) &&
                static_cast<std::uint64_t>(info.st_size) <= journal::wholeWrite) {
                journals.push_back({std::string(name), info.st_mtim});
            }
        }
        ::closedir(listing);
        if (journals.size() <= keptJournals) {
            return;
        }
        // The oldest go first; the newest `keptJournals` stay.
        const auto excess = static_cast<std::ptrdiff_t>(journals.size() - keptJournals);
        std::nth_element(journals.begin(), journals.begin() + excess, journals.end(), older);
        for (auto journal = journals.begin(); journal != journals.begin() + excess; ++journal) {
            removeIfVoid(folder.fd.fd, journal->name);
        }
    } catch (...) {
        // Out of memory: nothing is removed this time.
    }
}

} // namespace byterange
