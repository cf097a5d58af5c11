// Tests of whole-file access on POSIX: existence, the read step's failures, and replacement
// that keeps the old file whole on every failure and leaves no temporary file behind.
#include "fileio/file_access.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "console/failure.h"
#include "fileio/posix/posix_calls.h"
#include "support/scratch_folder.h"
#include "support/xfs_mount.h"

namespace byterange {
namespace {

using testing::countingBytes;
using testing::ScratchFolder;
using testing::XfsMount;

// Runs `action` and returns the message of the file failure it raises.
template <typename Action> std::string fileFailureOf(Action action) {
    try {
        action();
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind, FailureKind::File) << failure.message;
        return failure.message;
    }
    ADD_FAILURE() << "no failure";
    return "";
}

// The whole of `path` written to `destination` through the file layer.
void copyWhole(const std::string& from, const std::string& to) {
    const FileContents source = readWholeFile(from);
    const FileSlice all{&source, 0, source.size};
    writeWholeFile(to, {&all, source.size > 0 ? 1u : 0u});
}

class FileAccess : public ::testing::Test {
  protected:
    ScratchFolder scratch;
    std::string at(const std::string& name) const { return scratch.pathOf(name); }
    void TearDown() override { posixCalls = realPosixCalls(); }
};

TEST_F(FileAccess, Existence) {
    scratch.write("f", "x");
    ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
    EXPECT_TRUE(fileExists(at("f")));
    EXPECT_TRUE(fileExists(scratch.path));
    EXPECT_FALSE(fileExists(at("missing")));
    EXPECT_FALSE(fileExists(""));
    EXPECT_FALSE(fileExists(at("dangling")));
    EXPECT_FALSE(fileExists(at("f") + "/below"));
}

TEST_F(FileAccess, MalformedPathFailsBeforeAnySystemCall) {
    for (const auto& call :
         {+[](std::string_view p) { fileExists(p); }, +[](std::string_view p) { readWholeFile(p); },
          +[](std::string_view p) { writeWholeFile(p, {}); }}) {
        try {
            call("bad\xFFname");
            ADD_FAILURE() << "no failure";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind, FailureKind::MalformedText);
            EXPECT_EQ(failure.message, "invalid UTF-8 sequence");
        }
    }
}

TEST_F(FileAccess, ReadStepFailures) {
    EXPECT_EQ(fileFailureOf([&] { readWholeFile(scratch.path); }),
              scratch.path + ": Is a directory");
    EXPECT_EQ(fileFailureOf([&] { readWholeFile(at("missing")); }),
              at("missing") + ": No such file or directory");
}

TEST_F(FileAccess, FilesOfFourGibibytesAndMoreAreRefusedWithoutReading) {
    for (const off_t size : {off_t{4294967295}, off_t{4294967296} + 10}) {
        const int fd = open(at("sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
        EXPECT_EQ(fileFailureOf([&] { readWholeFile(at("sparse")); }),
                  at("sparse") + ": File too large");
    }
    // One byte less is a size the tool takes.
    ASSERT_EQ(truncate(at("sparse").c_str(), 4294967294), 0);
    EXPECT_EQ(readWholeFile(at("sparse")).size, 4294967294u);
}

TEST_F(FileAccess, ReplacesWholeAndKeepsPermissionBits) {
    scratch.write("src", countingBytes(100));
    scratch.write("dst", countingBytes(5000, 7));
    ASSERT_EQ(chmod(at("dst").c_str(), 0640), 0);
    copyWhole(at("src"), at("dst"));
    EXPECT_EQ(scratch.read("dst"), countingBytes(100));
    struct stat info {};
    ASSERT_EQ(stat(at("dst").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(scratch.entries().size(), 2u); // no temporary file left
}

TEST_F(FileAccess, NamesOfTheLongestLengthAreReplacedToo) {
    scratch.write("src", "new");
    for (const std::size_t length : {247u, 248u, 255u}) {
        const std::string name(length, 'n');
        copyWhole(at("src"), at(name));
        scratch.write(name, "old");
        copyWhole(at("src"), at(name));
        EXPECT_EQ(scratch.read(name), "new") << length;
        EXPECT_EQ(scratch.entries().size(), 2u) << length;
        std::remove(at(name).c_str());
    }
}

TEST_F(FileAccess, NewFileGetsTheUsualPermissions) {
    scratch.write("src", "abc");
    const mode_t old = umask(022);
    copyWhole(at("src"), at("new"));
    umask(old);
    struct stat info {};
    ASSERT_EQ(stat(at("new").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(scratch.read("new"), "abc");
}

TEST_F(FileAccess, SymbolicLinkIsFollowedAndKept) {
    scratch.write("src", "new");
    scratch.write("target", "old contents");
    ASSERT_EQ(symlink("target", at("link").c_str()), 0);
    copyWhole(at("src"), at("link"));
    EXPECT_EQ(scratch.entries(), (std::map<std::string, std::string>{
                                     {"src", "new"}, {"target", "new"}, {"link", "<link>"}}));
}

TEST_F(FileAccess, HardLinkedFileIsWrittenInPlaceUnderBothNames) {
    scratch.write("src", "new");
    scratch.write("one", "old contents");
    ASSERT_EQ(link(at("one").c_str(), at("two").c_str()), 0);
    copyWhole(at("src"), at("one"));
    EXPECT_EQ(scratch.read("one"), "new");
    EXPECT_EQ(scratch.read("two"), "new");
}

TEST_F(FileAccess, HardLinkedFileTakesItsOwnBytesBeforeItIsEmptied) {
    scratch.write("one", "0123456789");
    ASSERT_EQ(link(at("one").c_str(), at("two").c_str()), 0);
    const std::string one = at("one"); // outlives the view the read keeps of it
    const FileContents self = readWholeFile(one);
    const FileSlice swapped[] = {{&self, 5, 5}, {&self, 0, 5}};
    writeWholeFile(at("two"), swapped);
    EXPECT_EQ(scratch.read("one"), "5678901234");
}

TEST_F(FileAccess, HardLinkedFileKeepsItsUnchangedBytesAndMovesTheOthers) {
    scratch.write("one", "0123456789");
    ASSERT_EQ(link(at("one").c_str(), at("two").c_str()), 0);
    const std::string one = at("one"); // outlives the view the read keeps of it
    const FileContents self = readWholeFile(one);
    // Bytes 0-2 and 6-9 stay where they are; 7-9 also move to 3, over bytes they replace.
    const FileSlice patched[] = {{&self, 0, 3}, {&self, 7, 3}, {&self, 6, 4}};
    writeWholeFile(at("two"), patched);
    EXPECT_EQ(scratch.read("one"), "0127896789");
}

TEST_F(FileAccess, DeviceIsWrittenInPlace) {
    scratch.write("src", countingBytes(3000));
    copyWhole(at("src"), "/dev/null");
    struct stat info {};
    ASSERT_EQ(stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST_F(FileAccess, MissingFolderAndUnwritableDestination) {
    scratch.write("src", "abc");
    EXPECT_EQ(fileFailureOf([&] { copyWhole(at("src"), at("no/dst")); }),
              at("no/dst") + ": No such file or directory");
    if (geteuid() != 0) {
        scratch.write("locked", "old");
        ASSERT_EQ(chmod(at("locked").c_str(), 0444), 0);
        EXPECT_EQ(fileFailureOf([&] { copyWhole(at("src"), at("locked")); }),
                  at("locked") + ": Permission denied");
        EXPECT_EQ(scratch.read("locked"), "old");
    }
}

TEST_F(FileAccess, LocksStandInForShareModes) {
    scratch.write("f", "old");
    scratch.write("src", "new");
    const int other = open(at("f").c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    // Another process (here another open file description) writing: no read.
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    EXPECT_EQ(fileFailureOf([&] { readWholeFile(at("f")); }),
              at("f") + ": Resource temporarily unavailable");
    // Another process reading: no write, and the file stays as it was.
    ASSERT_EQ(flock(other, LOCK_SH), 0);
    EXPECT_NO_THROW(readWholeFile(at("f")));
    EXPECT_EQ(fileFailureOf([&] { copyWhole(at("src"), at("f")); }),
              at("f") + ": Resource temporarily unavailable");
    EXPECT_EQ(scratch.read("f"), "old");
    close(other);
    // Our own read of the destination does not stand in the way of our write.
    const std::string f = at("f"); // outlives the view the read keeps of it
    const FileContents self = readWholeFile(f);
    const FileSlice twice[] = {{&self, 0, 3}, {&self, 0, 3}};
    writeWholeFile(at("f"), twice);
    EXPECT_EQ(scratch.read("f"), "oldold");
}

TEST_F(FileAccess, FallsBackWhenTheKernelCannotCopyBetweenTheFiles) {
    scratch.write("src", countingBytes(3 << 20));
    posixCalls.copyFileRange = [](int, off_t*, int, off_t*, size_t, unsigned) -> ssize_t {
        errno = EXDEV;
        return -1;
    };
    copyWhole(at("src"), at("dst"));
    EXPECT_EQ(scratch.read("dst"), countingBytes(3 << 20));
}

// A large new file is flushed in pieces before its whole flush. A write error that a piece's
// flush reports is reported only there: the run fails with it and leaves the old file. A file
// that cannot be flushed in pieces is flushed whole.
TEST_F(FileAccess, FlushInPiecesReportsItsWriteErrorAndFallsBack) {
    const std::string source = countingBytes(9 << 20, 3);
    scratch.write("src", source);
    for (const int error : {EIO, EINVAL}) {
        scratch.write("dst", "old contents");
        static int failWith;
        failWith = error;
        posixCalls.syncFileRange = [](int, off_t, off_t, unsigned) {
            errno = failWith;
            return -1;
        };
        if (error == EIO) {
            EXPECT_EQ(fileFailureOf([&] { copyWhole(at("src"), at("dst")); }),
                      at("dst") + ": Input/output error");
            EXPECT_EQ(scratch.read("dst"), "old contents");
        } else {
            copyWhole(at("src"), at("dst"));
            EXPECT_TRUE(scratch.read("dst") == source);
        }
        EXPECT_EQ(scratch.entries().size(), 2u) << std::strerror(error);
        posixCalls = realPosixCalls();
    }
}

TEST_F(FileAccess, FullDiskLeavesTheOldFileAndNoTemporaryFile) {
    ScratchFolder small;
    if (mount("byterange-test", small.path.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    }
    {
        const ScratchFolder& folder = small;
        folder.write("dst", "old contents");
        scratch.write("src", countingBytes(1 << 20));
        EXPECT_EQ(fileFailureOf([&] { copyWhole(at("src"), folder.pathOf("dst")); }),
                  folder.pathOf("dst") + ": No space left on device");
        EXPECT_EQ(folder.entries(), (std::map<std::string, std::string>{{"dst", "old contents"}}));
    }
    umount(small.path.c_str());
}

std::uint64_t freeBytes(const std::string& path) {
    struct statvfs info {};
    statvfs(path.c_str(), &info);
    return std::uint64_t{info.f_bfree} * info.f_frsize;
}

TEST_F(FileAccess, PatchOnSharedExtentsWritesOnlyWhatChanges) {
    XfsMount xfs;
    if (!xfs.mounted) {
        GTEST_SKIP() << "cannot make an XFS file system with shared extents here";
    }
    const std::string old = countingBytes(16 << 20, 3);
    const std::string dst = xfs.mountPoint + "/dst";
    {
        std::ofstream out(dst, std::ios::binary);
        out.write(old.data(), static_cast<std::streamsize>(old.size()));
    }
    scratch.write("src", "PATCH");
    sync();
    const std::uint64_t before = freeBytes(xfs.mountPoint);
    std::uint64_t used = 0;
    {
        const std::string src = at("src"); // outlives the view the read keeps of it
        const FileContents source = readWholeFile(src);
        const FileContents destination = readWholeFile(dst);
        const FileSlice patched[] = {{&destination, 0, 1000},
                                     {&source, 0, 5},
                                     {&destination, 1005, destination.size - 1005}};
        writeWholeFile(dst, patched);
        // Measured while the old file is still open, so its blocks are not yet freed: the
        // new file shares all but a block with it, far less than a copy's 16 MiB.
        sync();
        used = before - std::min(before, freeBytes(xfs.mountPoint));
    }
    EXPECT_LT(used, std::uint64_t{1} << 20);
    std::string expected = old;
    expected.replace(1000, 5, "PATCH");
    std::ifstream in(dst, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(after == expected);
}

} // namespace
} // namespace byterange
