// Every state a power loss can leave: a run's file-system calls are recorded through the call
// table, and before each call that changes anything the files and folders are noted. For each
// such moment every state that the flushes made so far allow is rebuilt from the very same
// inodes (so that they keep their identity): each 4 KiB block, size and mode written since its
// file's last flush kept or lost (the blocks a cut frees go with its size), and the names of
// each folder as they were at its last flush plus any number of the later changes, in order. The
// next run then opens the file, and must find exactly the old or the new file, through every name,
// with nothing beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <map>
#include <random>
#include <sys/stat.h>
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

constexpr std::size_t blockSize = 4096;

struct Inode {
    std::string bytes;
    mode_t mode = 0;
    bool operator==(const Inode&) const = default;
};

using Listing = std::map<std::string, ino_t>; // name -> inode

// One folder as a power loss sees it: its names at its last flush and after each later change.
struct Folder {
    std::string path;
    int fd = -1;
    Listing durable;
    std::vector<Listing> changes;
};

// A moment before a call: what is durable, and what is only in memory.
struct Moment {
    std::map<ino_t, Inode> durable;
    std::map<ino_t, Inode> current;
    std::vector<std::vector<Listing>> listings; // per folder: durable, then after each change
    bool operator==(const Moment&) const = default;
};

// The recorder's state: the run under test is in this process, so it is global.
struct Recorder {
    std::vector<Folder> folders;
    int keepFd = -1; // a folder that holds a link to every inode seen, so that none is lost
    std::map<ino_t, Inode> durable;
    std::map<ino_t, Inode> last; // the last contents seen of every inode
    std::vector<Moment> moments;
    int flushes = 0;
    int droppedFlush = 0; // the flush that does nothing, for the test that shows it matters
};
Recorder recorder;
const PosixCalls real = realPosixCalls();

Inode readInode(int fd) {
    Inode inode;
    struct stat info {};
    ::fstat(fd, &info);
    inode.mode = info.st_mode & 07777;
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
    ::linkat(folderFd, name.c_str(), recorder.keepFd, std::to_string(inode).c_str(), 0);
}

void noteNames() {
    for (Folder& folder : recorder.folders) {
        const Listing now = listingOf(folder);
        const Listing& before = folder.changes.empty() ? folder.durable : folder.changes.back();
        if (now != before) {
            folder.changes.push_back(now);
        }
        for (const auto& [name, inode] : now) {
            const int fd = ::openat(folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                recorder.last[inode] = readInode(fd);
                ::close(fd);
            }
        }
    }
}

void noteMoment() {
    noteNames();
    Moment moment;
    moment.durable = recorder.durable;
    moment.current = recorder.last;
    for (const Folder& folder : recorder.folders) {
        std::vector<Listing> listings = {folder.durable};
        listings.insert(listings.end(), folder.changes.begin(), folder.changes.end());
        moment.listings.push_back(std::move(listings));
    }
    if (recorder.moments.empty() || !(recorder.moments.back() == moment)) {
        recorder.moments.push_back(std::move(moment));
    }
}

void noteFlush(int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    if (S_ISDIR(info.st_mode)) {
        for (Folder& folder : recorder.folders) {
            struct stat folderInfo {};
            ::fstat(folder.fd, &folderInfo);
            if (folderInfo.st_ino == info.st_ino) {
                folder.durable = listingOf(folder);
                folder.changes.clear();
            }
        }
    } else {
        // Through a descriptor of its own: the run's may be open for writing only.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int reader = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
        recorder.durable[info.st_ino] = readInode(reader);
        ::close(reader);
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
            noteFlush(fd);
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
            noteFlush(fd);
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
    bool asNobody = false; // runs as user 65534, owner of the file, in root's folder
};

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
    put(src, sourceOf(scenario.fileSize), 0644);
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

// One state a power loss allows at a moment: which listing of each folder, and for each inode
// which blocks, size and mode are the durable ones.
struct Choice {
    std::vector<std::size_t> listing;
    std::vector<bool> bits;
};

struct Differences {
    ino_t inode;
    std::vector<std::size_t> blocks; // that differ between durable and current
    bool size;
    bool mode;
};

std::vector<Differences> differencesOf(const Moment& moment) {
    std::vector<Differences> all;
    for (const auto& [inode, now] : moment.current) {
        const auto found = moment.durable.find(inode);
        // A file never flushed is empty, with the mode it was made with.
        const Inode before = found != moment.durable.end() ? found->second : Inode{"", now.mode};
        Differences differences{
            inode, {}, before.bytes.size() != now.bytes.size(), before.mode != now.mode};
        const std::size_t length = std::max(before.bytes.size(), now.bytes.size());
        for (std::size_t block = 0; block * blockSize < length; ++block) {
            auto part = [&](const std::string& bytes) {
                std::string piece = block * blockSize < bytes.size()
                                        ? bytes.substr(block * blockSize, blockSize)
                                        : std::string();
                piece.resize(std::min(blockSize, length - block * blockSize), '\0');
                return piece;
            };
            // The blocks that a cut (ftruncate) freed follow its size: lost, the cut leaves
            // them as they were; kept, they are gone.
            const bool cutOff =
                now.bytes.size() < before.bytes.size() && block * blockSize >= now.bytes.size();
            if (!cutOff && part(before.bytes) != part(now.bytes)) {
                differences.blocks.push_back(block);
            }
        }
        if (!differences.blocks.empty() || differences.size || differences.mode) {
            all.push_back(std::move(differences));
        }
    }
    return all;
}

// The inode as the chosen state has it.
Inode stateOf(const Moment& moment, ino_t inode, const Differences* differences,
              std::vector<bool>::const_iterator& bit) {
    const auto durable = moment.durable.find(inode);
    const auto current = moment.current.find(inode);
    const Inode now = current != moment.current.end() ? current->second : Inode{};
    const Inode before = durable != moment.durable.end() ? durable->second : Inode{"", now.mode};
    if (differences == nullptr) {
        return now;
    }
    Inode result = before;
    const std::size_t length = std::max(before.bytes.size(), now.bytes.size());
    result.bytes.resize(length, '\0');
    for (std::size_t block : differences->blocks) {
        if (*bit++) {
            const std::size_t at = block * blockSize;
            std::string piece = at < now.bytes.size() ? now.bytes.substr(at, blockSize) : "";
            piece.resize(std::min(blockSize, length - at), '\0');
            result.bytes.replace(at, piece.size(), piece);
        }
    }
    const bool newSize = differences->size ? *bit++ : true;
    result.bytes.resize(newSize ? now.bytes.size() : before.bytes.size());
    if (differences->mode && *bit++) {
        result.mode = now.mode;
    } else if (!differences->mode) {
        result.mode = now.mode;
    }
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
    std::map<ino_t, bool> written;
    auto bit = choice.bits.cbegin();
    std::map<ino_t, Inode> states;
    for (const Differences& inode : differences) {
        states[inode.inode] = stateOf(moment, inode.inode, &inode, bit);
    }
    for (std::size_t f = 0; f < recorder.folders.size(); ++f) {
        const Listing& listing = moment.listings[f][choice.listing[f]];
        for (const auto& [name, inode] : listing) {
            if (!written[inode]) {
                written[inode] = true;
                std::vector<bool>::const_iterator none;
                const Inode state =
                    states.contains(inode) ? states[inode] : stateOf(moment, inode, nullptr, none);
                const int fd =
                    ::openat(recorder.keepFd, std::to_string(inode).c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0) << "inode " << inode << " was not kept";
                ASSERT_EQ(::ftruncate(fd, 0), 0);
                ASSERT_EQ(::pwrite(fd, state.bytes.data(), state.bytes.size(), 0),
                          static_cast<ssize_t>(state.bytes.size()));
                ::fchmod(fd, state.mode);
                ::close(fd);
            }
            ASSERT_EQ(::linkat(recorder.keepFd, std::to_string(inode).c_str(),
                               recorder.folders[f].fd, name.c_str(), 0),
                      0);
        }
    }
}

// Every choice at a moment, or a sample of them where there are too many.
std::vector<Choice> choicesAt(const Moment& moment, std::size_t bitCount, std::mt19937& random) {
    std::vector<Choice> choices;
    std::vector<std::size_t> counts;
    std::size_t listingCombinations = 1;
    for (const auto& listings : moment.listings) {
        counts.push_back(listings.size());
        listingCombinations *= listings.size();
    }
    auto listingAt = [&](std::size_t index) {
        std::vector<std::size_t> listing;
        for (std::size_t count : counts) {
            listing.push_back(index % count);
            index /= count;
        }
        return listing;
    };
    constexpr std::size_t limit = 96;
    if (bitCount <= 6 && listingCombinations << bitCount <= limit * 4) {
        for (std::size_t l = 0; l < listingCombinations; ++l) {
            for (std::size_t b = 0; b < (std::size_t{1} << bitCount); ++b) {
                Choice choice{listingAt(l), {}};
                for (std::size_t i = 0; i < bitCount; ++i) {
                    choice.bits.push_back(((b >> i) & 1) != 0);
                }
                choices.push_back(std::move(choice));
            }
        }
        return choices;
    }
    // The extremes, then a sample.
    for (std::size_t l = 0; l < listingCombinations; ++l) {
        choices.push_back({listingAt(l), std::vector<bool>(bitCount, false)});
        choices.push_back({listingAt(l), std::vector<bool>(bitCount, true)});
    }
    std::uniform_int_distribution<std::size_t> pickListing(0, listingCombinations - 1);
    std::bernoulli_distribution coin;
    while (choices.size() < limit) {
        Choice choice{listingAt(pickListing(random)), {}};
        for (std::size_t i = 0; i < bitCount; ++i) {
            choice.bits.push_back(coin(random));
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
    const std::string source = sourceOf(scenario.fileSize);
    const std::string result = scenario.expected(source, old);
    const char* target = scenario.newName != nullptr ? scenario.newName : "dst";
    const char* opened = scenario.throughAlias ? "alias" : target;
    std::mt19937 random(12345);
    int broken = 0;
    for (std::size_t m = 0; m < recorder.moments.size(); ++m) {
        const Moment& moment = recorder.moments[m];
        const std::vector<Differences> differences = differencesOf(moment);
        std::size_t bitCount = 0;
        for (const Differences& inode : differences) {
            bitCount += inode.blocks.size() + (inode.size ? 1 : 0) + (inode.mode ? 1 : 0);
        }
        for (const Choice& choice : choicesAt(moment, bitCount, random)) {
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
                    std::string described = "listings";
                    for (std::size_t l : choice.listing) {
                        described += ' ';
                        described += std::to_string(l);
                    }
                    for (const Differences& d : differences) {
                        described += " [inode " + std::to_string(d.inode) + ": " +
                                     std::to_string(d.blocks.size()) + " blocks]";
                    }
                    for (const auto& [name, inode] : files) {
                        described += " " + name + "=" + std::to_string(inode);
                    }
                    described += ", kept blocks";
                    for (bool b : choice.bits) {
                        described += b ? " 1" : " 0";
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
