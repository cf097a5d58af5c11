// The watch that catches another program's change where change times cannot (devtmpfs stamps
// changes to the clock tick): each change that the final check must see is seen, by the file's
// watch and, where it touches the name, by the folder's; what a run does itself while it holds
// a file (reading, locking, looking) is not. Once with /proc, where the open file itself is
// watched, and once in a mount namespace whose /proc is empty, where the path is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "fileio/posix/change_watch_posix.h"
#include "support/scratch_file_system.h"
#include "support/scratch_folder.h"

namespace byterange {
namespace {

using testing::FileSystemKind;
using testing::ScratchFileSystem;
using testing::ScratchFolder;

struct Change {
    const char* name;
    std::function<bool(const ScratchFolder&)> act; // false: it could not be done
    bool fileSees;
    bool nameSees;
};

bool writeFile(const std::string& path, const char* bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    const bool done = fd >= 0 && ::pwrite(fd, bytes, 5, 0) == 5;
    ::close(fd);
    return done;
}

const Change changes[] = {
    {"Write", [](const ScratchFolder& s) { return writeFile(s.pathOf("f"), "OTHER"); }, true,
     false},
    {"TruncateToItsOwnSize",
     [](const ScratchFolder& s) { return ::truncate(s.pathOf("f").c_str(), 5) == 0; }, true, false},
    {"Chmod", [](const ScratchFolder& s) { return ::chmod(s.pathOf("f").c_str(), 0600) == 0; },
     true, false},
    {"SetAttribute",
     [](const ScratchFolder& s) {
         return ::setxattr(s.pathOf("f").c_str(), "user.mark", "x", 1, 0) == 0;
     },
     true, false},
    {"AddName",
     [](const ScratchFolder& s) {
         return ::link(s.pathOf("f").c_str(), s.pathOf("second").c_str()) == 0;
     },
     true, false},
    {"Remove", [](const ScratchFolder& s) { return ::unlink(s.pathOf("f").c_str()) == 0; }, true,
     true},
    {"MoveAway",
     [](const ScratchFolder& s) {
         return ::rename(s.pathOf("f").c_str(), s.pathOf("moved").c_str()) == 0;
     },
     true, true},
    {"SaveOver",
     [](const ScratchFolder& s) {
         return writeFile(s.pathOf("new"), "SAVED") &&
                ::rename(s.pathOf("new").c_str(), s.pathOf("f").c_str()) == 0;
     },
     true, true},
    {"ReadLockAndLook",
     [](const ScratchFolder& s) {
         const int fd = ::open(s.pathOf("f").c_str(), O_RDONLY);
         char bytes[5];
         char names[64];
         struct stat info {};
         const bool done = fd >= 0 && ::pread(fd, bytes, 5, 0) == 5 &&
                           ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::flock(fd, LOCK_UN) == 0 &&
                           ::fstat(fd, &info) == 0 && ::flistxattr(fd, names, sizeof names) >= 0;
         ::close(fd);
         return done;
     },
     false, false},
    {"AnotherFileInTheFolder",
     [](const ScratchFolder& s) {
         return writeFile(s.pathOf("other"), "OTHER") && ::unlink(s.pathOf("other").c_str()) == 0;
     },
     false, false},
};

// What the watches saw, as bits, or 8 and more for a failure of the test's own steps.
enum : int { fileSaw = 1, nameSaw = 2, noWatch = 8, notDone = 16 };

int watchThrough(const ScratchFolder& scratch, const Change& change) {
    const std::string path = scratch.pathOf("f");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int folder = ::open(scratch.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || folder < 0 || ::fstat(fd, &info) != 0) {
        return notDone;
    }
    const ChangeWatch file = watchFile(fd, info, path);
    const ChangeWatch name = watchName(folder, scratch.path, "f");
    if (file.wd < 0 || name.wd < 0) {
        return noWatch;
    }
    if (!change.act(scratch)) {
        return notDone;
    }
    const int seen = (changedSince(file) ? fileSaw : 0) | (changedSince(name) ? nameSaw : 0);
    ::close(fd);
    ::close(folder);
    return seen;
}

// The same in a child whose mount namespace has an empty /proc.
int watchWithoutProc(const ScratchFolder& scratch, const Change& change) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
            ::_exit(32);
        }
        ::_exit(watchThrough(scratch, change));
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)
               ? WEXITSTATUS(status)
               : notDone;
}

class ChangeWatchTest : public ::testing::TestWithParam<bool> {};

TEST_P(ChangeWatchTest, SeesEveryChangeByOthersAndNoneOfARunsOwnSteps) {
    const bool withoutProc = GetParam();
    const ScratchFileSystem coarse(FileSystemKind::Devtmpfs);
    if (coarse.base.empty()) {
        GTEST_SKIP() << coarse.unavailable;
    }
    for (const Change& change : changes) {
        const ScratchFolder scratch(coarse.base);
        scratch.write("f", "bytes");
        const int seen =
            withoutProc ? watchWithoutProc(scratch, change) : watchThrough(scratch, change);
        if (seen == 32) {
            GTEST_SKIP() << "cannot hide /proc in a mount namespace here";
        }
        ASSERT_LT(seen, noWatch) << change.name << ": "
                                 << (seen == noWatch ? "no watch" : "failed");
        EXPECT_EQ((seen & fileSaw) != 0, change.fileSees) << change.name << ": the file's watch";
        EXPECT_EQ((seen & nameSaw) != 0, change.nameSees) << change.name << ": the name's watch";
    }
}

INSTANTIATE_TEST_SUITE_P(Proc, ChangeWatchTest, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "WithoutProc" : "WithProc");
                         });

// Without a watch (this user's inotify instances all taken by other programs), a file changed in
// the current clock tick: its change time is taken only once that tick has passed, so that a
// change made right after it carries another time. As another user, in a child: the instances
// are counted per user, and this user has none of its own to begin with.
enum : int { timesDiffer = 0, sameTime = 1, watched = 2, instancesLeft = 3, stepFailed = 4 };

int changeRightAfterTheChangeTimeIsTaken(const std::string& path) {
    const pid_t child = ::fork();
    if (child == 0) {
        constexpr uid_t nobodyElse = 54329;
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || ::setresgid(nobodyElse, nobodyElse, nobodyElse) != 0 ||
            ::setresuid(nobodyElse, nobodyElse, nobodyElse) != 0) {
            ::_exit(stepFailed);
        }
        int taken = 0;
        while (taken < 100000 && ::inotify_init1(IN_CLOEXEC) >= 0) {
            ++taken;
        }
        if (errno != EMFILE) {
            ::_exit(instancesLeft);
        }
        struct stat info {};
        struct stat after {};
        if (::pwrite(fd, "first", 5, 0) != 5 || ::fstat(fd, &info) != 0) {
            ::_exit(stepFailed);
        }
        if (watchFile(fd, info, path).wd >= 0) {
            ::_exit(watched);
        }
        // As a run does: the change time is taken once the watch is begun, or found impossible.
        if (::fstat(fd, &info) != 0 || ::pwrite(fd, "later", 5, 0) != 5 ||
            ::fstat(fd, &after) != 0) {
            ::_exit(stepFailed);
        }
        ::_exit(info.st_ctim.tv_sec == after.st_ctim.tv_sec &&
                        info.st_ctim.tv_nsec == after.st_ctim.tv_nsec
                    ? sameTime
                    : timesDiffer);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)
               ? WEXITSTATUS(status)
               : stepFailed;
}

class WithoutAWatch : public ::testing::TestWithParam<FileSystemKind> {};

TEST_P(WithoutAWatch, AChangeInTheTickOfTheChangeTimeIsNeverUnseen) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const ScratchFileSystem coarse(GetParam());
    if (coarse.base.empty()) {
        GTEST_SKIP() << coarse.unavailable;
    }
    const ScratchFolder scratch(coarse.base);
    scratch.write("f", "bytes");
    ASSERT_EQ(::chmod(scratch.pathOf("f").c_str(), 0666), 0);
    // A few times over: a change that happened to fall into the next tick by itself shows
    // nothing.
    for (int round = 0; round < 3; ++round) {
        const int outcome = changeRightAfterTheChangeTimeIsTaken(scratch.pathOf("f"));
        if (outcome == instancesLeft) {
            GTEST_SKIP() << "this user's inotify instances could not all be taken";
        }
        ASSERT_NE(outcome, watched) << "a watch was had";
        ASSERT_NE(outcome, stepFailed);
        EXPECT_EQ(outcome, timesDiffer) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(CoarseTimes, WithoutAWatch,
                         ::testing::Values(FileSystemKind::Ext2, FileSystemKind::Devtmpfs),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

} // namespace
} // namespace byterange
