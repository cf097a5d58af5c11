// Watching the files of a run for changes by anyone else, without the clock: one inotify
// instance per process, a watch on each file the run opens, and one on the destination's folder
// for its name. A change time tells two changes apart only where the file system stamps them
// finer than the clock's tick (many do not: ext2, devtmpfs, kernels before 6.13); an event
// says that a change happened, whenever it did. Where the times tell every change apart
// (multigrain times: ext4, XFS, Btrfs and tmpfs from Linux 6.13 on) no watch is made, since a
// process that held one waits for the kernel when it ends. Where no watch can be had (no
// inotify, its limits reached, no read permission, an overflowed queue), the watch answers
// "nothing seen" and the comparisons of times decide alone.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace byterange {

// One file's or one name's watch, as it was begun: events from then on count.
struct ChangeWatch {
    int wd = -1; // none: not watched
    std::uint64_t since = 0;
    int name = -1; // which name, for a folder's watch
};

// Starts watching the regular file open at `fd` (`info`, reached as `path`) for writes, changes
// of its attributes, mode, owner and links, moves and deletion. Its own descriptor is watched
// (through /proc/self/fd); without /proc, the path, which must lead to that file before and
// after. None where the file's times tell every change apart.
ChangeWatch watchFile(int fd, const struct stat& info, const std::string& path) noexcept;

// Starts watching the folder held at `folderFd` (reached as `folderPath`) for entries named
// `name` made, removed or moved there.
ChangeWatch watchName(int folderFd, const std::string& folderPath,
                      const std::string& name) noexcept;

// True when the watch saw a change since it began: for a file, `moves` says whether a move of
// it counts (not where the run itself moves it).
bool changedSince(const ChangeWatch& watch, bool moves = true) noexcept;

} // namespace byterange
