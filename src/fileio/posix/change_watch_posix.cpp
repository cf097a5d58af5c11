// Watching files for changes with inotify. Events are read only when a check asks, without
// waiting, and numbered as they are read; a watch counts the events numbered after its start.
// Everything queued before a watch starts is read first, so that what an earlier run in the
// same process did (tests run many) never counts for a later one.
#include "fileio/posix/change_watch_posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fileio/posix/interruption_posix.h"

namespace byterange {

namespace {

// Reading is no change, nor is opening or closing.
constexpr std::uint32_t fileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr std::uint32_t nameEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

// The number of the last event seen of each kind.
struct FileSeen {
    std::uint64_t changed = 0;
    std::uint64_t moved = 0;
};

struct NameSeen {
    int wd;
    std::string name;
    std::uint64_t changed = 0;
};

struct Watcher {
    int fd = -1;
    pid_t owner = 0;
    std::uint64_t events = 0;
    // The number at which events were lost (a queue that overflowed, a read that failed):
    // a watch begun before it has seen nothing for sure.
    std::uint64_t lostAt = 0;
    std::unordered_map<int, FileSeen> files;
    std::vector<NameSeen> names; // never shrinks: a name's watch keeps its index
};

Watcher& watcher() {
    static Watcher state;
    return state;
}

// The process's instance, made at first use; a child of fork makes its own, since the one it
// shares with its parent would hand each the other's events.
Watcher& instance() {
    Watcher& state = watcher();
    const pid_t self = ::getpid();
    if (state.owner != self) {
        if (state.fd >= 0) {
            ::close(state.fd);
        }
        state = Watcher{};
        state.owner = self;
        state.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    return state;
}

// Reads every queued event, without waiting.
void readEvents(Watcher& state) {
    alignas(struct inotify_event) char buffer[sizeof(struct inotify_event) * 64 + 4096];
    for (;;) {
        const ssize_t got = ::read(state.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got == 0 || errno != EAGAIN) {
                state.lostAt = ++state.events;
            }
            return;
        }
        for (std::size_t at = 0;
             at + sizeof(struct inotify_event) <= static_cast<std::size_t>(got);) {
            struct inotify_event event {};
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof event;
            at += sizeof event + event.len;
            const std::uint64_t number = ++state.events;
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                state.lostAt = number;
                continue;
            }
            if (event.len > 0 || (event.mask & (IN_IGNORED | IN_UNMOUNT)) != 0) {
                // A name in a watched folder, or the folder itself gone: every name watched
                // there has changed.
                for (NameSeen& seen : state.names) {
                    if (seen.wd == event.wd && (event.len == 0 || seen.name == name)) {
                        seen.changed = number;
                    }
                }
            }
            if (event.len > 0) {
                continue;
            }
            const auto file = state.files.find(event.wd);
            if (file == state.files.end()) {
                continue;
            }
            // A write, attributes, mode, owner or links changed, deleted, or its file system
            // gone; or moved.
            ((event.mask & IN_MOVE_SELF) != 0 ? file->second.moved : file->second.changed) = number;
        }
    }
}

// Whether this kernel gives changes made after a change time was read a later one, whatever its
// clock's tick: multigrain times, from Linux 6.13 on, and only on the file systems that ask
// for them.
bool kernelHasMultigrainTimes() {
    static const bool has = [] {
        struct utsname system {};
        int major = 0;
        int minor = 0;
        return ::uname(&system) == 0 && std::sscanf(system.release, "%d.%d", &major, &minor) == 2 &&
               (major > 6 || (major == 6 && minor >= 13));
    }();
    return has;
}

// The mount that holds the file open at `fd`, by an identifier never used again (Linux 6.8 and
// later); 0 where the kernel cannot say.
std::uint64_t mountOf(int fd) {
    constexpr unsigned uniqueMountId = 0x4000; // STATX_MNT_ID_UNIQUE
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH, uniqueMountId, &info) != 0 ||
        (info.stx_mask & uniqueMountId) == 0) {
        return 0;
    }
    // stx_mnt_id, which this C library's struct statx has no name for yet.
    static_assert(sizeof info >= 0x98);
    std::uint64_t mountId = 0;
    std::memcpy(&mountId, reinterpret_cast<const char*>(&info) + 0x90, sizeof mountId);
    return mountId;
}

// The type of the file system mounted as `mountId`, by name (ext2, ext3 and ext4 share one
// magic number, tmpfs and devtmpfs another), asked of the mount (statmount); empty where the
// kernel cannot say.
std::string fileSystemType(std::uint64_t mountId) {
    struct {
        std::uint32_t size;
        std::uint32_t spare;
        std::uint64_t mountId;
        std::uint64_t param;
    } request{24, 0, mountId, 0x20}; // STATMOUNT_FS_TYPE
    // The reply: a fixed part of 512 bytes, then its strings; fs_type is at byte 36, the offset
    // of the type's name among the strings.
    alignas(std::uint64_t) char reply[1024] = {};
    constexpr long statmountCall = 457;
    if (::syscall(statmountCall, &request, reply, sizeof reply, 0) != 0) {
        return {};
    }
    std::uint64_t mask = 0;
    std::uint32_t offset = 0;
    std::memcpy(&mask, reply + 8, sizeof mask);
    std::memcpy(&offset, reply + 36, sizeof offset);
    if ((mask & 0x20) == 0 || 512 + std::size_t{offset} >= sizeof reply - 1) {
        return {};
    }
    return std::string(reply + 512 + offset);
}

// True where the change times compared catch every change made after they were read, however
// close together: multigrain times on ext4 (with inodes large enough for nanoseconds), XFS,
// Btrfs and tmpfs. There no watch is needed, and none is made: a process that had one pays
// for it when it ends (the kernel waits for its readers of watches to pass, which takes a
// millisecond and more on a busy machine). Answered once per mount.
bool timesTellEveryChange(int fd, const struct stat& info) {
    // ext4 keeps nanoseconds only in inodes large enough for them; with small ones its times
    // are whole seconds.
    if (!kernelHasMultigrainTimes() || info.st_ctim.tv_nsec == 0) {
        return false;
    }
    const std::uint64_t mount = mountOf(fd);
    if (mount == 0) {
        return false;
    }
    static std::vector<std::pair<std::uint64_t, bool>> known;
    for (const auto& [id, exact] : known) {
        if (id == mount) {
            return exact;
        }
    }
    const std::string type = fileSystemType(mount);
    const bool exact = type == "xfs" || type == "btrfs" || type == "tmpfs" || type == "ext4";
    known.emplace_back(mount, exact);
    return exact;
}

// Adds a watch on what `path` leads to, once whatever is queued has been read.
ChangeWatch addWatch(Watcher& state, const char* path, std::uint32_t mask) {
    readEvents(state);
    const int wd = ::inotify_add_watch(state.fd, path, mask);
    if (wd < 0) {
        return {};
    }
    return {wd, state.events, -1};
}

bool pathLeadsTo(const std::string& path, const struct stat& info) {
    struct stat found {};
    return ::stat(path.c_str(), &found) == 0 && found.st_dev == info.st_dev &&
           found.st_ino == info.st_ino;
}

// Watches what the descriptor `fd` is open on: through /proc where it is mounted; without it,
// through `path`, which must lead to that same file before and after the watch is added.
ChangeWatch watchOpenFile(Watcher& state, int fd, const struct stat& info, const std::string& path,
                          std::uint32_t mask) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ChangeWatch watch = addWatch(state, self.c_str(), mask);
    if (watch.wd < 0 && errno == ENOENT && pathLeadsTo(path, info)) {
        watch = addWatch(state, path.c_str(), mask);
        if (!pathLeadsTo(path, info)) {
            return {};
        }
    }
    return watch;
}

bool before(const struct timespec& one, const struct timespec& other) {
    return one.tv_sec < other.tv_sec || (one.tv_sec == other.tv_sec && one.tv_nsec < other.tv_nsec);
}

// Without a watch the change times decide alone, and a change made in the tick in which the
// change time is taken carries that same time: unseen. So where the file's change time lies in
// the current tick, the tick is waited out first. A change time is the coarse clock's, cut to
// what the file system keeps: whole seconds where it keeps no nanoseconds (ext2, small ext4
// inodes), else the clock's tick (a few milliseconds). A change time in the future (a clock set
// back) is no tick of now, and is not waited for. At most a second and a tick, and as often
// again (four times at most) where the file is changed once more meanwhile.
void waitForTickToPass(int fd) noexcept {
    constexpr long second = 1000000000;
    struct timespec tick {};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0 || tick.tv_sec != 0) {
        tick = {0, 4000000};
    }
    for (int round = 0; round < 4; ++round) {
        struct stat info {};
        struct timespec now {};
        if (::fstat(fd, &info) != 0 || ::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) {
            return;
        }
        const struct timespec& changed = info.st_ctim;
        const bool wholeSeconds = changed.tv_nsec == 0;
        // The start of the tick the clock is in, as the file system would keep it.
        const struct timespec current = wholeSeconds ? timespec{now.tv_sec, 0} : now;
        const struct timespec next =
            wholeSeconds ? timespec{now.tv_sec + 1, 0}
                         : timespec{now.tv_sec + (now.tv_nsec + tick.tv_nsec) / second,
                                    (now.tv_nsec + tick.tv_nsec) % second};
        if (before(changed, current) || !before(changed, next)) {
            return;
        }
        // Until the next tick, on the clock the coarse one follows.
        struct timespec precise {};
        ::clock_gettime(CLOCK_REALTIME, &precise);
        long long wait = (static_cast<long long>(next.tv_sec) - precise.tv_sec) * second +
                         (next.tv_nsec - precise.tv_nsec);
        wait = std::max<long long>(wait, 0) + tick.tv_nsec;
        struct timespec pause {static_cast<time_t>(wait / second), static_cast<long>(wait % second)};
        // A signal that ends the run ends the wait: the run stops before it writes anything.
        while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
            if (interruptionNoted() != 0) {
                return;
            }
        }
    }
}

} // namespace

ChangeWatch watchFile(int fd, const struct stat& info, const std::string& path) noexcept {
    try {
        if (timesTellEveryChange(fd, info)) {
            return {};
        }
        Watcher& state = instance();
        if (state.fd >= 0) {
            const ChangeWatch watch = watchOpenFile(state, fd, info, path, fileEvents);
            if (watch.wd >= 0) {
                state.files.try_emplace(watch.wd);
                return watch;
            }
        }
    } catch (...) {
        // Out of memory: the times decide, as without a watch.
    }
    waitForTickToPass(fd);
    return {};
}

ChangeWatch watchName(int folderFd, const std::string& folderPath,
                      const std::string& name) noexcept {
    try {
        Watcher& state = instance();
        struct stat folder {};
        if (state.fd < 0 || ::fstat(folderFd, &folder) != 0) {
            return {};
        }
        ChangeWatch watch = watchOpenFile(state, folderFd, folder, folderPath, nameEvents);
        if (watch.wd < 0) {
            return {};
        }
        watch.name = static_cast<int>(state.names.size());
        state.names.push_back({watch.wd, name, 0});
        return watch;
    } catch (...) {
        return {};
    }
}

bool changedSince(const ChangeWatch& watch, bool moves) noexcept {
    Watcher& state = watcher();
    if (watch.wd < 0 || state.fd < 0 || state.owner != ::getpid()) {
        return false;
    }
    readEvents(state);
    if (state.lostAt > watch.since) {
        return false; // events were lost: the times decide
    }
    if (watch.name >= 0) {
        if (static_cast<std::size_t>(watch.name) >= state.names.size()) {
            return false;
        }
        const NameSeen& seen = state.names[static_cast<std::size_t>(watch.name)];
        return seen.wd == watch.wd && seen.changed > watch.since;
    }
    const auto file = state.files.find(watch.wd);
    return file != state.files.end() &&
           (file->second.changed > watch.since || (moves && file->second.moved > watch.since));
}

} // namespace byterange
