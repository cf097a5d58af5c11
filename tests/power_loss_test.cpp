// Every state a power loss can leave: a run's file-system calls are recorded through the call
// table, and before each call that changes anything the files and folders are noted. For each
// such moment every state that the flushes made so far allow is rebuilt from the very same
// inodes (so that they keep their identity): each 512-byte sector written since its file's last
// flush kept or lost, on its own (a disk writes no more than a sector whole), but for the
// sectors a cut (ftruncate) freed, which go with its size; the size any one of those the file
// had since that flush, whatever became of the bytes (a growing write may keep its bytes but
// not its size, or the other way round); the mode kept or lost, and the file's mark as
// flushed (by an fsync) or as it is now; and the names of each folder
// as they were at its last flush plus any of the later changes, each call's change whole but
// in any order. Where a moment has too many states, a sample of them. The next run then opens
// the file, and must find exactly the old or the new file, through every name, with nothing
// beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/fs.h>
#include <map>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "commands/slice_overlay.h"
#include "console/failure.h"
#include "fileio/file_access.h"
#include "fileio/posix/posix_calls.h"
#include "support/scratch_folder.h"
#include "support/state_home.h"

namespace byterange {
namespace {

using testing::countingBytes;
using testing::ScratchFolder;

constexpr std::size_t sectorSize = 512;
constexpr const char* markAttribute = "user.byterange.pending";

struct Inode {
    std::string bytes;
    mode_t mode = 0;
    std::string mark; // the attribute a journaled run marks its file with, if any
    bool operator==(const Inode&) const = default;
};

using Listing = std::map<std::string, ino_t>; // name -> inode
// What one call did to a folder's names: each name it made or moved, with its inode, and each
// name it removed, with none.
using NameChange = std::map<std::string, std::optional<ino_t>>;

// One folder as a power loss sees it: its names at its last flush, and each change since.
struct Folder {
    std::string path;
    int fd = -1;
    Listing durable;
    Listing now;
    std::vector<NameChange> changes;
};

struct FolderState {
    Listing durable;
    std::vector<NameChange> changes;
    bool operator==(const FolderState&) const = default;
};

// A moment before a call: what is durable, and what is only in memory.
struct Moment {
    std::map<ino_t, Inode> durable;
    std::map<ino_t, Inode> current;
    std::map<ino_t, std::vector<std::size_t>> sizes; // each size since the inode's last flush
    std::vector<FolderState> folders;
    bool operator==(const Moment&) const = default;
};

// The recorder's state: the run under test is in this process, so it is global.
struct Recorder {
    std::vector<Folder> folders;
    int keepFd = -1; // a folder that holds a link to every inode seen, so that none is lost
    std::map<ino_t, Inode> durable;
    std::map<ino_t, Inode> last;                     // the last contents seen of every inode
    std::map<ino_t, std::vector<std::size_t>> sizes; // seen since the inode's last flush
    std::vector<Moment> moments;
    int flushes = 0;
    int droppedFlush = 0; // the flush that does nothing, for the test that shows it matters
};
Recorder recorder;
const PosixCalls real = realPosixCalls();

// The recorder looks as root, whoever the run acts as: a run as another user may not list a
// folder it can only write into. The run's own errno is left as it was.
struct LookingAsRoot {
    int savedErrno = errno;
    uid_t user = ::geteuid();
    gid_t group = ::getegid();
    LookingAsRoot() {
        if (user != 0) {
            ::seteuid(0);
            ::setegid(0);
        }
    }
    ~LookingAsRoot() {
        if (user != 0) {
            ::setegid(group);
            ::seteuid(user);
        }
        errno = savedErrno;
    }
};

Inode readInode(int fd) {
    Inode inode;
    struct stat info {};
    ::fstat(fd, &info);
    inode.mode = info.st_mode & 07777;
    char mark[8192];
    const ssize_t marked = ::fgetxattr(fd, markAttribute, mark, sizeof mark);
    if (marked > 0) {
        inode.mark.assign(mark, static_cast<std::size_t>(marked));
    }
    inode.bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < inode.bytes.size()) {
        const ssize_t got = ::pread(fd, inode.bytes.data() + done, inode.bytes.size() - done,
                                    static_cast<off_t>(done));
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return inode;
}

Listing listingOf(const Folder& folder) {
    Listing listing;
    const int fd = ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = ::fdopendir(fd);
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        struct stat info {};
        if (name != "." && name != ".." &&
            ::fstatat(folder.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            listing[name] = info.st_ino;
        }
    }
    ::closedir(entries);
    return listing;
}

// Keeps a link to the inode behind `name`, so that it can be named again when a state is
// rebuilt even after the run removed it. Made only as a name goes, and at the end: a second
// name earlier would change how the run writes the file.
void keep(int folderFd, const std::string& name, ino_t inode) {
    const LookingAsRoot root;
    ::linkat(folderFd, name.c_str(), recorder.keepFd, std::to_string(inode).c_str(), 0);
}

NameChange changeBetween(const Listing& before, const Listing& after) {
    NameChange change;
    for (const auto& [name, inode] : after) {
        const auto was = before.find(name);
        if (was == before.end() || was->second != inode) {
            change[name] = inode;
        }
    }
    for (const auto& [name, inode] : before) {
        if (!after.contains(name)) {
            change[name] = std::nullopt;
        }
    }
    return change;
}

void noteNames() {
    const LookingAsRoot root;
    for (Folder& folder : recorder.folders) {
        const Listing now = listingOf(folder);
        if (now != folder.now) {
            folder.changes.push_back(changeBetween(folder.now, now));
            folder.now = now;
        }
        for (const auto& [name, inode] : now) {
            const int fd = ::openat(folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                Inode seen = readInode(fd);
                ::close(fd);
                std::vector<std::size_t>& sizes = recorder.sizes[inode];
                if (sizes.empty() || sizes.back() != seen.bytes.size()) {
                    sizes.push_back(seen.bytes.size());
                }
                recorder.last[inode] = std::move(seen);
            }
        }
    }
}

void noteMoment() {
    const LookingAsRoot root;
    noteNames();
    Moment moment;
    moment.durable = recorder.durable;
    moment.current = recorder.last;
    moment.sizes = recorder.sizes;
    for (const Folder& folder : recorder.folders) {
        moment.folders.push_back({folder.durable, folder.changes});
    }
    if (recorder.moments.empty() || !(recorder.moments.back() == moment)) {
        recorder.moments.push_back(std::move(moment));
    }
}

// `metadataToo`: an fsync, which makes the file's attributes durable too; an fdatasync does
// not have to.
void noteFlush(int fd, bool metadataToo) {
    const LookingAsRoot root;
    struct stat info {};
    ::fstat(fd, &info);
    if (S_ISDIR(info.st_mode)) {
        for (Folder& folder : recorder.folders) {
            struct stat folderInfo {};
            ::fstat(folder.fd, &folderInfo);
            if (folderInfo.st_ino == info.st_ino) {
                folder.durable = listingOf(folder);
                folder.now = folder.durable;
                folder.changes.clear();
            }
        }
    } else {
        // Through a descriptor of its own: the run's may be open for writing only.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int reader = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
        Inode flushed = readInode(reader);
        ::close(reader);
        if (!metadataToo) {
            const auto before = recorder.durable.find(info.st_ino);
            flushed.mark = before != recorder.durable.end() ? before->second.mark : "";
        }
        recorder.durable[info.st_ino] = std::move(flushed);
        recorder.sizes[info.st_ino] = {recorder.durable[info.st_ino].bytes.size()};
    }
}

// A flush of the whole file system: every name and every byte seen is durable.
void noteFlushOfEverything() {
    const LookingAsRoot root;
    noteNames();
    for (Folder& folder : recorder.folders) {
        folder.durable = folder.now;
        folder.changes.clear();
    }
    recorder.durable = recorder.last;
    for (const auto& [inode, seen] : recorder.last) {
        recorder.sizes[inode] = {seen.bytes.size()};
    }
}

// Notes the moment before every call that changes a file or a name; after a call that may
// have changed names, notes them.
PosixCalls recordingCalls() {
    PosixCalls c = real;
    c.open = [](const char* p, int f, mode_t m) {
        noteMoment();
        const int fd = real.open(p, f, m);
        noteNames();
        return fd;
    };
    c.openat = [](int d, const char* p, int f, mode_t m) {
        noteMoment();
        const int fd = real.openat(d, p, f, m);
        noteNames();
        return fd;
    };
    c.pwrite = [](int fd, const void* b, size_t n, off_t o) {
        return noteMoment(), real.pwrite(fd, b, n, o);
    };
    c.write = [](int fd, const void* b, size_t n) { return noteMoment(), real.write(fd, b, n); };
    c.pwritev = [](int fd, const struct iovec* v, int n, off_t o) {
        return noteMoment(), real.pwritev(fd, v, n, o);
    };
    c.copyFileRange = [](int i, off_t* io, int o, off_t* oo, size_t n, unsigned f) {
        return noteMoment(), real.copyFileRange(i, io, o, oo, n, f);
    };
    c.cloneFile = [](int to, int from) { return noteMoment(), real.cloneFile(to, from); };
    c.fallocate = [](int fd, int m, off_t o, off_t n) {
        return noteMoment(), real.fallocate(fd, m, o, n);
    };
    c.ftruncate = [](int fd, off_t n) { return noteMoment(), real.ftruncate(fd, n); };
    c.fchmod = [](int fd, mode_t m) { return noteMoment(), real.fchmod(fd, m); };
    c.fchown = [](int fd, uid_t u, gid_t g) { return noteMoment(), real.fchown(fd, u, g); };
    c.fsetxattr = [](int fd, const char* n, const void* v, size_t s, int f) {
        return noteMoment(), real.fsetxattr(fd, n, v, s, f);
    };
    c.copyAccessList = [](int from, int to) { return noteMoment(), real.copyAccessList(from, to); };
    c.copyAttributes = [](int from, int to) { return noteMoment(), real.copyAttributes(from, to); };
    c.fsync = [](int fd) {
        noteMoment();
        if (++recorder.flushes == recorder.droppedFlush) {
            return 0;
        }
        const int result = real.fsync(fd);
        if (result == 0) {
            noteFlush(fd, true);
        }
        return result;
    };
    c.fdatasync = [](int fd) {
        noteMoment();
        if (++recorder.flushes == recorder.droppedFlush) {
            return 0;
        }
        const int result = real.fdatasync(fd);
        if (result == 0) {
            noteFlush(fd, false);
        }
        return result;
    };
    c.syncfs = [](int fd) {
        noteMoment();
        if (++recorder.flushes == recorder.droppedFlush) {
            return 0;
        }
        const int result = real.syncfs(fd);
        if (result == 0) {
            noteFlushOfEverything();
        }
        return result;
    };
    c.linkat = [](int fd, const char* f, int td, const char* t, int fl) {
        noteMoment();
        const int result = real.linkat(fd, f, td, t, fl);
        noteNames();
        return result;
    };
    c.renameat2 = [](int fd, const char* f, int td, const char* t, unsigned fl) {
        noteMoment();
        struct stat replaced {};
        if ((fl & RENAME_EXCHANGE) == 0 && ::fstatat(td, t, &replaced, AT_SYMLINK_NOFOLLOW) == 0) {
            keep(td, t, replaced.st_ino);
        }
        const int result = real.renameat2(fd, f, td, t, fl);
        noteNames();
        return result;
    };
    c.unlinkat = [](int d, const char* p, int f) {
        noteMoment();
        struct stat removed {};
        if (::fstatat(d, p, &removed, AT_SYMLINK_NOFOLLOW) == 0) {
            keep(d, p, removed.st_ino);
        }
        const int result = real.unlinkat(d, p, f);
        noteNames();
        return result;
    };
    return c;
}

struct Scenario {
    const char* name;
    std::size_t fileSize;
    mode_t mode;
    bool secondName;     // the destination has a second name, "alias"
    bool throughAlias;   // the next run opens the alias
    const char* newName; // copy to this new name instead of writing "dst"; or null
    // What the run does, and what the destination holds after it (from "src" and "dst").
    void (*run)(const std::string& folder, const char* target);
    std::string (*expected)(const std::string& source, const std::string& old);
    bool asNobody = false;        // runs as user 65534, owner of the file, in root's folder
    std::size_t sourceSize = 0;   // of "src", where it is not the destination's size
    bool journaledBefore = false; // an earlier run of the file left its voided journal
    bool dropBox = false;         // the files' folder is root's, mode 1733
};

std::size_t sourceSizeOf(const Scenario& scenario) {
    return scenario.sourceSize != 0 ? scenario.sourceSize : scenario.fileSize;
}

std::string sourceOf(std::size_t size) {
    return countingBytes(size, 1);
}

void patchPieces(const std::string& folder, const char* target,
                 std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> pieces) {
    const std::string src = folder + "/src";
    const std::string dst = folder + "/" + target;
    const FileContents source = readWholeFile(src);
    const FileContents destination = readWholeFile(dst);
    SliceOverlay overlay = overlayOf(destination);
    for (const auto& [at, length] : pieces) {
        placeSlice(overlay, at, {&source, 5, length});
    }
    writeWholeFile(dst, overlaySlices(overlay));
}

std::string patched(const std::string& source, const std::string& old,
                    std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> pieces) {
    std::string bytes = old;
    for (const auto& [at, length] : pieces) {
        bytes.replace(at, length, source.substr(5, length));
    }
    return bytes;
}

void copyFirst(const std::string& folder, const char* target, std::size_t length) {
    const std::string src = folder + "/src";
    const FileContents source = readWholeFile(src);
    const FileSlice slice{&source, 0, length};
    writeWholeFile(folder + "/" + target, {&slice, 1});
}

const Scenario scenarios[] = {
    {"JournaledPatch", 64 << 10, 0644, false, false, nullptr,
     [](const std::string& f, const char* t) {
         patchPieces(f, t, {{1000, 16}});
     },
     [](const std::string& s, const std::string& o) {
         return patched(s, o, {{1000, 16}});
     }},
    // Its journal spans several blocks: its body is flushed before its header is written.
    {"ScatteredJournaledPatch", 64 << 10, 0644, false, false, nullptr,
     [](const std::string& f, const char* t) {
         patchPieces(f, t, {{100, 16}, {4090, 16}, {40000, 12000}});
     },
     [](const std::string& s, const std::string& o) {
         return patched(s, o, {{100, 16}, {4090, 16}, {40000, 12000}});
     }},
    {"Replacement", 16 << 10, 0644, false, false, nullptr,
     [](const std::string& f, const char* t) {
         patchPieces(f, t, {{1000, 12000}});
     },
     [](const std::string& s, const std::string& o) {
         return patched(s, o, {{1000, 12000}});
     }},
    {"CopyToANewName", 8 << 10, 0644, false, false, "new",
     [](const std::string& f, const char* t) { copyFirst(f, t, 6000); },
     [](const std::string& s, const std::string&) { return s.substr(0, 6000); }},
    {"CopyOntoAnExistingFile", 8 << 10, 0644, false, false, nullptr,
     [](const std::string& f, const char* t) { copyFirst(f, t, 6000); },
     [](const std::string& s, const std::string&) { return s.substr(0, 6000); }},
    {"ShrinkingCopyOntoAFileWithTwoNames", 12 << 10, 0644, true, false, nullptr,
     [](const std::string& f, const char* t) { copyFirst(f, t, 5000); },
     [](const std::string& s, const std::string&) { return s.substr(0, 5000); }},
    {"PatchThroughOneNameRecoveredThroughTheOther", 12 << 10, 0644, true, true, nullptr,
     [](const std::string& f, const char* t) {
         patchPieces(f, t, {{100, 16}, {9000, 100}});
     },
     [](const std::string& s, const std::string& o) {
         return patched(s, o, {{100, 16}, {9000, 100}});
     }},
    {"SetUserIdFile", 8 << 10, 04755, false, false, nullptr,
     [](const std::string& f, const char* t) {
         patchPieces(f, t, {{100, 16}});
     },
     [](const std::string& s, const std::string& o) {
         return patched(s, o, {{100, 16}});
     }},
    {"FileInAFolderTheRunMayNotWrite", 12 << 10, 0644, false, false, nullptr,
     [](const std::string& f, const char* t) {
         patchPieces(f, t, {{100, 16}, {9000, 100}});
     },
     [](const std::string& s, const std::string& o) {
         return patched(s, o, {{100, 16}, {9000, 100}});
     },
     true},
    // A size that is no multiple of a block or a sector: the sector that holds the old end may
    // keep its new bytes while the file keeps its old size.
    {"GrowingCopyOntoAFileWithTwoNames", 300000, 0644, true, false, nullptr,
     [](const std::string& f, const char* t) { copyFirst(f, t, 600001); },
     [](const std::string& s, const std::string&) { return s.substr(0, 600001); }, false, 600001},
    {"GrowingCopyInAFolderTheRunMayNotWrite", 300000, 0644, false, false, nullptr,
     [](const std::string& f, const char* t) { copyFirst(f, t, 600001); },
     [](const std::string& s, const std::string&) { return s.substr(0, 600001); }, true, 600001},
    {"ScatteredPatchOfAFileJournaledBefore", 64 << 10, 0644, false, false, nullptr,
     [](const std::string& f, const char* t) {
         patchPieces(f, t, {{100, 16}, {4090, 16}, {40000, 3000}});
     },
     [](const std::string& s, const std::string& o) {
         return patched(s, o, {{100, 16}, {4090, 16}, {40000, 3000}});
     },
     false, 0, true},
    {"CopyToANewNameInADropBox", 8 << 10, 0644, false, false, "new",
     [](const std::string& f, const char* t) { copyFirst(f, t, 6000); },
     [](const std::string& s, const std::string&) { return s.substr(0, 6000); }, true, 0, false,
     true},
};

constexpr uid_t nobody = 65534;

// Acts as user 65534 while it lives, where the scenario asks for it.
struct ActingAs {
    bool switched;
    explicit ActingAs(bool asNobody) : switched(asNobody) {
        if (switched) {
            EXPECT_EQ(::setegid(nobody), 0);
            EXPECT_EQ(::seteuid(nobody), 0);
        }
    }
    ~ActingAs() {
        if (switched) {
            ::seteuid(0);
            ::setegid(0);
        }
    }
};

// The layout: the files' folder, the state folder and the keeping folder, on one file system.
struct Layout {
    ScratchFolder base{access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"};
    std::string files = base.pathOf("files");
    std::string state = base.pathOf("state");
    std::string journals = base.pathOf("state/byterange");
    std::string keep = base.pathOf("keep");
    testing::StateHome stateHome; // restores $XDG_STATE_HOME at the end

    Layout() {
        ::mkdir(files.c_str(), 0755);
        ::mkdir(state.c_str(), 0700);
        ::mkdir(journals.c_str(), 0700);
        ::mkdir(keep.c_str(), 0700);
        setenv("XDG_STATE_HOME", state.c_str(), 1);
    }
};

void prepare(const Layout& layout, const Scenario& scenario) {
    const std::string src = layout.files + "/src";
    const std::string dst = layout.files + "/dst";
    auto put = [](const std::string& path, const std::string& bytes, mode_t mode) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::fchmod(fd, mode);
        ::close(fd);
    };
    put(src, sourceOf(sourceSizeOf(scenario)), 0644);
    put(dst, countingBytes(scenario.fileSize, 100), scenario.mode);
    if (scenario.secondName) {
        ASSERT_EQ(::link(dst.c_str(), (layout.files + "/alias").c_str()), 0);
    }
    if (scenario.asNobody) {
        // The file is the user's, its folder root's; the state and keeping folders the user's.
        ASSERT_EQ(::chmod(layout.base.path.c_str(), 0755), 0);
        for (const std::string& path : {dst, layout.state, layout.journals, layout.keep}) {
            ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
        }
    }
    if (scenario.dropBox) {
        ASSERT_EQ(::chmod(layout.files.c_str(), 01733), 0);
    }
    if (scenario.journaledBefore) {
        // An earlier, larger patch of the same file, its bytes then put back by another
        // program: the run writes its journal where that one was voided.
        patchPieces(layout.files, "dst", {{0, 8000}, {30000, 8000}});
        put(dst, countingBytes(scenario.fileSize, 100), scenario.mode);
        const std::vector<std::string> left = testing::activeJournals(layout.journals);
        ASSERT_TRUE(left.empty());
        std::size_t voided = 0;
        for (const auto& entry : std::filesystem::directory_iterator(layout.journals)) {
            ASSERT_EQ(entry.file_size(), 0u) << "a voided journal keeps bytes";
            ++voided;
        }
        ASSERT_EQ(voided, 1u);
    }
}

// Records the run: the moments, with what is durable at each.
void record(const Layout& layout, const Scenario& scenario, int droppedFlush) {
    recorder = Recorder{};
    recorder.droppedFlush = droppedFlush;
    recorder.keepFd = ::open(layout.keep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& path : {layout.files, layout.journals}) {
        Folder folder;
        folder.path = path;
        folder.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        folder.durable = listingOf(folder);
        folder.now = folder.durable;
        recorder.folders.push_back(folder);
    }
    noteNames();
    recorder.durable = recorder.last; // all there is at the start is flushed
    posixCalls = recordingCalls();
    try {
        const ActingAs user(scenario.asNobody);
        scenario.run(layout.files, scenario.newName != nullptr ? scenario.newName : "dst");
    } catch (const Failure& failure) {
        ADD_FAILURE() << "the recorded run failed: " << failure.message;
    }
    noteMoment();
    posixCalls = real;
    for (const Folder& folder : recorder.folders) {
        for (const auto& [name, inode] : listingOf(folder)) {
            keep(folder.fd, name, inode);
        }
    }
}

// What a power loss may keep or lose at a moment, for one inode: each sector that differs
// between its durable and its current bytes, its size (any it had since its last flush: the
// durable one first, the current one last) and its mode.
struct Differences {
    ino_t inode;
    std::vector<std::size_t> sectors;
    std::vector<std::size_t> sizes;
    bool mode;
    bool mark;
};

// One state a power loss allows at a moment: for each thing that may be kept or lost, which
// of its values. In order: each change of each folder's names (lost, kept), then for each
// inode each sector (lost, kept), its size (if it had several), its mode (if it changed).
using Choice = std::vector<std::size_t>;

Inode durableOf(const Moment& moment, ino_t inode, const Inode& now) {
    const auto found = moment.durable.find(inode);
    // A file never flushed is empty, with the mode it was made with.
    return found != moment.durable.end() ? found->second : Inode{"", now.mode, ""};
}

std::string sectorOf(const std::string& bytes, std::size_t sector, std::size_t length) {
    const std::size_t at = sector * sectorSize;
    std::string piece = at < bytes.size() ? bytes.substr(at, sectorSize) : std::string();
    piece.resize(std::min(sectorSize, length - at), '\0');
    return piece;
}

std::vector<Differences> differencesOf(const Moment& moment) {
    std::vector<Differences> all;
    for (const auto& [inode, now] : moment.current) {
        const Inode before = durableOf(moment, inode, now);
        Differences differences{
            inode, {}, {before.bytes.size()}, before.mode != now.mode, before.mark != now.mark};
        const auto seen = moment.sizes.find(inode);
        if (seen != moment.sizes.end()) {
            for (std::size_t size : seen->second) {
                if (size != before.bytes.size() && size != now.bytes.size() &&
                    std::find(differences.sizes.begin(), differences.sizes.end(), size) ==
                        differences.sizes.end()) {
                    differences.sizes.push_back(size);
                }
            }
        }
        if (differences.sizes.size() > 1 || now.bytes.size() != before.bytes.size()) {
            differences.sizes.push_back(now.bytes.size());
        }
        const std::size_t length = std::max(before.bytes.size(), now.bytes.size());
        for (std::size_t sector = 0; sector * sectorSize < length; ++sector) {
            // The sectors that a cut (ftruncate) freed follow its size: lost, the cut leaves
            // them as they were; kept, they are gone.
            const bool cutOff =
                now.bytes.size() < before.bytes.size() && sector * sectorSize >= now.bytes.size();
            if (!cutOff &&
                sectorOf(before.bytes, sector, length) != sectorOf(now.bytes, sector, length)) {
                differences.sectors.push_back(sector);
            }
        }
        if (!differences.sectors.empty() || differences.sizes.size() > 1 || differences.mode ||
            differences.mark) {
            all.push_back(std::move(differences));
        }
    }
    return all;
}

// How many values each thing that may be kept or lost has, in the order of a choice.
std::vector<std::size_t> countsOf(const Moment& moment, const std::vector<Differences>& all,
                                  std::size_t& nameCount) {
    std::vector<std::size_t> counts;
    for (const FolderState& folder : moment.folders) {
        counts.insert(counts.end(), folder.changes.size(), 2);
    }
    nameCount = counts.size();
    for (const Differences& differences : all) {
        counts.insert(counts.end(), differences.sectors.size(), 2);
        if (differences.sizes.size() > 1) {
            counts.push_back(differences.sizes.size());
        }
        if (differences.mode) {
            counts.push_back(2);
        }
        if (differences.mark) {
            counts.push_back(2);
        }
    }
    return counts;
}

// The inode as the chosen state has it.
Inode stateOf(const Moment& moment, const Differences& differences,
              Choice::const_iterator& choice) {
    const Inode& now = moment.current.at(differences.inode);
    const Inode before = durableOf(moment, differences.inode, now);
    Inode result = before;
    const std::size_t length = std::max(before.bytes.size(), now.bytes.size());
    result.bytes.resize(length, '\0');
    for (std::size_t sector : differences.sectors) {
        if (*choice++ != 0) {
            const std::string piece = sectorOf(now.bytes, sector, length);
            result.bytes.replace(sector * sectorSize, piece.size(), piece);
        }
    }
    // Past the end of the bytes known, a size reads zeros.
    result.bytes.resize(
        differences.sizes.size() > 1 ? differences.sizes[*choice++] : now.bytes.size(), '\0');
    result.mode = !differences.mode || *choice++ != 0 ? now.mode : before.mode;
    result.mark = !differences.mark || *choice++ != 0 ? now.mark : before.mark;
    return result;
}

void clearFolder(int folderFd) {
    const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = ::fdopendir(fd);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(entries);
    for (const std::string& name : names) {
        ::unlinkat(folderFd, name.c_str(), 0);
    }
}

// Lays out the state in the folders, from the kept inodes.
void rebuild(const Moment& moment, const std::vector<Differences>& differences,
             const Choice& choice) {
    for (Folder& folder : recorder.folders) {
        clearFolder(folder.fd);
    }
    auto next = choice.cbegin();
    std::vector<Listing> listings;
    for (const FolderState& folder : moment.folders) {
        Listing listing = folder.durable;
        for (const NameChange& change : folder.changes) {
            if (*next++ == 0) {
                continue;
            }
            for (const auto& [name, inode] : change) {
                if (inode) {
                    listing[name] = *inode;
                } else {
                    listing.erase(name);
                }
            }
        }
        listings.push_back(std::move(listing));
    }
    std::map<ino_t, Inode> states;
    for (const Differences& inode : differences) {
        states[inode.inode] = stateOf(moment, inode, next);
    }
    std::map<ino_t, bool> written;
    for (std::size_t f = 0; f < recorder.folders.size(); ++f) {
        for (const auto& [name, inode] : listings[f]) {
            if (!written[inode]) {
                written[inode] = true;
                const Inode state =
                    states.contains(inode) ? states[inode] : moment.current.at(inode);
                const int fd =
                    ::openat(recorder.keepFd, std::to_string(inode).c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0) << "inode " << inode << " was not kept";
                ASSERT_EQ(::ftruncate(fd, 0), 0);
                ASSERT_EQ(::pwrite(fd, state.bytes.data(), state.bytes.size(), 0),
                          static_cast<ssize_t>(state.bytes.size()));
                ::fchmod(fd, state.mode);
                if (state.mark.empty()) {
                    ::fremovexattr(fd, markAttribute);
                } else {
                    ASSERT_EQ(
                        ::fsetxattr(fd, markAttribute, state.mark.data(), state.mark.size(), 0), 0);
                }
                ::close(fd);
            }
            ASSERT_EQ(::linkat(recorder.keepFd, std::to_string(inode).c_str(),
                               recorder.folders[f].fd, name.c_str(), 0),
                      0);
        }
    }
}

// Every choice at a moment, or a sample of them where there are too many: every combination
// of the folders' changes with all else lost and with all else kept (where they are few), and
// random choices.
std::vector<Choice> choicesAt(const std::vector<std::size_t>& counts, std::size_t nameCount,
                              std::mt19937& random) {
    constexpr std::size_t limit = 128;
    std::vector<Choice> choices;
    std::size_t all = 1;
    for (std::size_t count : counts) {
        all = all > limit * 4 ? all : all * count;
    }
    if (all <= limit * 4) {
        for (std::size_t index = 0; index < all; ++index) {
            Choice choice;
            std::size_t rest = index;
            for (std::size_t count : counts) {
                choice.push_back(rest % count);
                rest /= count;
            }
            choices.push_back(std::move(choice));
        }
        return choices;
    }
    if (nameCount <= 5) {
        for (std::size_t names = 0; names < (std::size_t{1} << nameCount); ++names) {
            for (bool kept : {false, true}) {
                Choice choice;
                for (std::size_t i = 0; i < counts.size(); ++i) {
                    choice.push_back(i < nameCount ? (names >> i) & 1 : kept ? counts[i] - 1 : 0);
                }
                choices.push_back(std::move(choice));
            }
        }
    }
    while (choices.size() < limit) {
        Choice choice;
        for (std::size_t count : counts) {
            choice.push_back(std::uniform_int_distribution<std::size_t>(0, count - 1)(random));
        }
        choices.push_back(std::move(choice));
    }
    return choices;
}

// Rebuilds every state of every moment, lets the next run open the file, and counts the
// states that end neither old nor new, or with anything beside the file.
int brokenStates(const Layout& layout, const Scenario& scenario, int& statesTried,
                 bool report = true) {
    const std::string old = countingBytes(scenario.fileSize, 100);
    const std::string source = sourceOf(sourceSizeOf(scenario));
    const std::string result = scenario.expected(source, old);
    const char* target = scenario.newName != nullptr ? scenario.newName : "dst";
    const char* opened = scenario.throughAlias ? "alias" : target;
    std::mt19937 random(12345);
    int broken = 0;
    for (std::size_t m = 0; m < recorder.moments.size(); ++m) {
        const Moment& moment = recorder.moments[m];
        const std::vector<Differences> differences = differencesOf(moment);
        std::size_t nameCount = 0;
        const std::vector<std::size_t> counts = countsOf(moment, differences, nameCount);
        for (const Choice& choice : choicesAt(counts, nameCount, random)) {
            ++statesTried;
            rebuild(moment, differences, choice);
            std::string failure;
            try {
                const ActingAs user(scenario.asNobody);
                const std::string path = layout.files + "/" + opened;
                if (access(path.c_str(), F_OK) == 0) {
                    readWholeFile(path);
                }
            } catch (const Failure& caught) {
                failure = caught.message;
            }
            std::string problem = failure;
            const Listing files = listingOf(recorder.folders[0]);
            std::vector<std::string> expectedNames = {"src", "dst"};
            if (scenario.secondName) {
                expectedNames.push_back("alias");
            }
            std::vector<std::string> names;
            for (const auto& [name, inode] : files) {
                if (name != target || scenario.newName == nullptr) {
                    names.push_back(name);
                }
            }
            std::sort(expectedNames.begin(), expectedNames.end());
            if (names != expectedNames) {
                problem += " names beside the file:";
                for (const auto& [name, inode] : files) {
                    problem += " " + name;
                }
            }
            const std::vector<std::string> active = testing::activeJournals(layout.journals);
            if (!active.empty()) {
                problem += " a journal or record is left: " + active.front();
            }
            if (files.contains(target)) {
                const int fd = ::openat(recorder.folders[0].fd, target, O_RDONLY | O_CLOEXEC);
                const Inode now = readInode(fd);
                ::close(fd);
                // After the run, only the new file: a run that reported success stays done.
                const bool last = m + 1 == recorder.moments.size();
                const bool isOld = scenario.newName == nullptr && now.bytes == old && !last;
                if (!isOld && now.bytes != result) {
                    problem += " neither old nor new";
                }
                if (now.mode != scenario.mode && scenario.newName == nullptr) {
                    problem += " mode " + std::to_string(now.mode);
                }
                if (!now.mark.empty()) {
                    problem += " the file's mark is left";
                }
                if (scenario.secondName && files.at("alias") != files.at(target)) {
                    problem += " the names lead to different files";
                }
            } else if (scenario.newName == nullptr) {
                problem += " the file is gone";
            } else if (m + 1 == recorder.moments.size()) {
                problem += " the new file is not there after the run";
            }
            if (!problem.empty()) {
                ++broken;
                if (report && broken <= 5) {
                    std::string described = "name changes kept:";
                    auto next = choice.cbegin();
                    for (std::size_t i = 0; i < nameCount; ++i) {
                        described += *next++ != 0 ? " 1" : " 0";
                    }
                    for (const Differences& d : differences) {
                        described += "; inode " + std::to_string(d.inode) + ": sectors kept ";
                        for (std::size_t i = 0; i < d.sectors.size(); ++i) {
                            described += *next++ != 0 ? "1" : "0";
                        }
                        if (d.sizes.size() > 1) {
                            described += ", size " + std::to_string(d.sizes[*next++]);
                        }
                        if (d.mode) {
                            described += *next++ != 0 ? ", new mode" : ", old mode";
                        }
                        if (d.mark) {
                            described += *next++ != 0 ? ", mark as now" : ", mark as flushed";
                        }
                    }
                    described += "; names";
                    for (const auto& [name, inode] : files) {
                        described += " " + name + "=" + std::to_string(inode);
                    }
                    ADD_FAILURE() << scenario.name << ", moment " << m << " of "
                                  << recorder.moments.size() << " (" << described
                                  << "): " << problem;
                }
            }
        }
    }
    return broken;
}

class PowerLoss : public ::testing::TestWithParam<Scenario> {
  protected:
    void TearDown() override { posixCalls = realPosixCalls(); }
};

TEST_P(PowerLoss, EveryStateTheFlushesAllowEndsOldOrNew) {
    if (geteuid() != 0 && (GetParam().mode != 0644 || GetParam().asNobody)) {
        GTEST_SKIP() << "needs root: to keep a set-id file whole, or to act as another user";
    }
    const Layout layout;
    prepare(layout, GetParam());
    record(layout, GetParam(), 0);
    ASSERT_GT(recorder.moments.size(), 2u);
    int tried = 0;
    EXPECT_EQ(brokenStates(layout, GetParam(), tried), 0);
    RecordProperty("moments", static_cast<int>(recorder.moments.size()));
    RecordProperty("states", tried);
}

INSTANTIATE_TEST_SUITE_P(Ways, PowerLoss, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// The test above can fail: with any one of a scattered journaled patch's flushes made to do
// nothing, some state a power loss allows is torn, or old after the run reported success.
TEST(PowerLossWithoutAFlush, SomeStateIsBroken) {
    const Scenario& scenario = scenarios[1];
    int flushes = 0;
    {
        const Layout layout;
        prepare(layout, scenario);
        record(layout, scenario, 0);
        flushes = recorder.flushes;
    }
    ASSERT_GE(flushes, 3);
    for (int dropped = 1; dropped <= flushes; ++dropped) {
        const Layout layout;
        prepare(layout, scenario);
        record(layout, scenario, dropped);
        int tried = 0;
        int broken = 0;
        broken = brokenStates(layout, scenario, tried, false);
        RecordProperty("brokenStatesWithoutFlush" + std::to_string(dropped), broken);
        RecordProperty("statesWithoutFlush" + std::to_string(dropped), tried);
        EXPECT_GT(broken, 0) << "flush " << dropped << " of " << flushes
                             << " is not needed: no state is broken without it";
    }
}

} // namespace
} // namespace byterange
