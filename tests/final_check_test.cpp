// The final check of a write against changes that leave the bytes alone: before each system call
// of a replacement and of a journaled patch in turn, another program changes the file's mode,
// sets an extended attribute, gives it a second name, rewrites the source, or moves the folder
// away and puts a link to another folder in its place. Whatever the moment, nothing the other
// program did is lost: the file under the name keeps the mode and the attribute, its two names
// lead to one file, the source's new bytes are never mixed with its old ones, and a folder that
// was moved away gets no new bytes, or the run reports the change and writes nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "commands/slice_overlay.h"
#include "console/failure.h"
#include "fileio/file_access.h"
#include "fileio/posix/posix_calls.h"
#include "support/other_program.h"
#include "support/scratch_file_system.h"
#include "support/scratch_folder.h"

namespace byterange {
namespace {

using testing::countingBytes;
using testing::FileSystemKind;
using testing::ScratchFileSystem;
using testing::ScratchFolder;

const PosixCalls real = realPosixCalls();

using testing::actAt;
using testing::callNames;
using testing::callsWithOtherProgram;
using testing::otherProgram;
using testing::seen;

constexpr std::size_t fileSize = 64 << 10;
const std::string oldBytes = countingBytes(fileSize, 100);
const std::string sourceBytes = countingBytes(fileSize, 1);
const std::string rewrittenSource(fileSize, 'R');

// How the patch is written: most of the file (a new file replaces it) or a few bytes (in place
// under the journal); and where: also on file systems whose times are too coarse to tell two
// changes apart.
struct Way {
    const char* name;
    std::size_t patchLength;
    FileSystemKind fileSystem;
};

std::string patched(const Way& way, const std::string& source) {
    std::string bytes = oldBytes;
    bytes.replace(1000, way.patchLength, source.substr(5, way.patchLength));
    return bytes;
}

// The files: `src`, and `target` in the folder `d`, which the patch names as `d/target`.
void prepare(const ScratchFolder& scratch) {
    ASSERT_EQ(mkdir(scratch.pathOf("d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(scratch.pathOf("elsewhere").c_str(), 0755), 0);
    scratch.write("src", sourceBytes);
    scratch.write("d/target", oldBytes);
    ASSERT_EQ(chmod(scratch.pathOf("d/target").c_str(), 0644), 0);
}

std::string attributeOf(const std::string& path) {
    char value[64];
    const ssize_t length = getxattr(path.c_str(), "user.mark", value, sizeof value);
    return length < 0 ? "" : std::string(value, static_cast<std::size_t>(length));
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

struct Action {
    const char* name;
    std::function<void(const ScratchFolder&)> act;
    // What must hold afterwards, given whether the run reported success; the failure text
    // if not.
    std::function<void(const ScratchFolder&, const Way&, bool done, const std::string& what)> check;
};

void require(bool done, const char* what) {
    if (!done) {
        throw std::runtime_error(std::string("the other program failed to ") + what);
    }
}

// The bytes are the patch's or the old ones: the patch's exactly when the run succeeded.
void expectBytes(const ScratchFolder& s, const std::string& name, const Way& way, bool done,
                 const std::string& what) {
    EXPECT_TRUE(s.read(name) == (done ? patched(way, sourceBytes) : oldBytes)) << what;
}

const Action actions[] = {
    {"Chmod",
     [](const ScratchFolder& s) {
         require(chmod(s.pathOf("d/target").c_str(), 0600) == 0, "chmod");
     },
     [](const ScratchFolder& s, const Way& way, bool done, const std::string& what) {
         EXPECT_EQ(modeOf(s.pathOf("d/target")), 0600u) << what;
         expectBytes(s, "d/target", way, done, what);
     }},
    {"SetAttribute",
     [](const ScratchFolder& s) {
         require(setxattr(s.pathOf("d/target").c_str(), "user.mark", "set", 3, 0) == 0,
                 "set an attribute");
     },
     [](const ScratchFolder& s, const Way& way, bool done, const std::string& what) {
         EXPECT_EQ(attributeOf(s.pathOf("d/target")), "set") << what;
         expectBytes(s, "d/target", way, done, what);
     }},
    {"AddName",
     [](const ScratchFolder& s) {
         require(link(s.pathOf("d/target").c_str(), s.pathOf("d/second").c_str()) == 0, "link");
     },
     [](const ScratchFolder& s, const Way& way, bool done, const std::string& what) {
         struct stat one {};
         struct stat two {};
         ASSERT_EQ(stat(s.pathOf("d/target").c_str(), &one), 0) << what;
         ASSERT_EQ(stat(s.pathOf("d/second").c_str(), &two), 0) << what;
         EXPECT_EQ(one.st_ino, two.st_ino) << what << ": the names were split";
         expectBytes(s, "d/target", way, done, what);
     }},
    {"RewriteSource",
     [](const ScratchFolder& s) {
         const int fd = open(s.pathOf("src").c_str(), O_WRONLY);
         require(fd >= 0 && pwrite(fd, rewrittenSource.data(), fileSize, 0) ==
                                static_cast<ssize_t>(fileSize),
                 "rewrite the source");
         close(fd);
     },
     [](const ScratchFolder& s, const Way& way, bool done, const std::string& what) {
         // Never a mix of the source's two states: old bytes, or the patch from one of them.
         const std::string now = s.read("d/target");
         EXPECT_TRUE(done ? now == patched(way, sourceBytes) || now == patched(way, rewrittenSource)
                          : now == oldBytes)
             << what;
     }},
    {"MoveFolder",
     [](const ScratchFolder& s) {
         require(rename(s.pathOf("d").c_str(), s.pathOf("moved").c_str()) == 0 &&
                     symlink("elsewhere", s.pathOf("d").c_str()) == 0,
                 "move the folder");
     },
     [](const ScratchFolder& s, const Way& way, bool done, const std::string& what) {
         // The moved folder keeps the old bytes: the run wrote where the path leads, or
         // nothing. Where the path leads now, there is no file to patch.
         if (done) {
             EXPECT_TRUE(s.read("moved/target") == patched(way, sourceBytes))
                 << what << ": only a patch finished before the move may succeed";
         } else {
             EXPECT_TRUE(s.read("moved/target") == oldBytes) << what;
         }
         EXPECT_EQ(s.entries().count("elsewhere/target"), 0u) << what;
     }},
};

void PrintTo(const Way& way, std::ostream* out) {
    *out << way.name;
}

class FinalCheck : public ::testing::TestWithParam<Way> {
  protected:
    std::optional<ScratchFileSystem> fileSystem;

    void SetUp() override {
        fileSystem.emplace(GetParam().fileSystem);
        if (fileSystem->base.empty()) {
            GTEST_SKIP() << fileSystem->unavailable;
        }
    }
    void TearDown() override {
        posixCalls = real;
        otherProgram = nullptr;
    }
};

// Runs the patch of `d/target` with the other program acting before call `step` (0: never).
// Returns the failure's text, or nothing when the run succeeded.
std::string runPatch(const ScratchFolder& scratch, const Way& way, int step) {
    const std::string path = scratch.pathOf("d/target");
    const std::string src = scratch.pathOf("src");
    std::string message;
    try {
        const FileContents source = readWholeFile(src);
        const FileContents destination = readWholeFile(path);
        SliceOverlay overlay = overlayOf(destination);
        placeSlice(overlay, 1000, {&source, 5, way.patchLength});
        seen = 0;
        actAt = step;
        posixCalls = callsWithOtherProgram();
        writeWholeFile(path, overlaySlices(overlay));
    } catch (const Failure& failure) {
        message = failure.message;
    }
    posixCalls = real;
    return message;
}

TEST_P(FinalCheck, NothingAnotherProgramDidIsLost) {
    const Way& way = GetParam();
    const std::string base = fileSystem->base;
    int calls = 0;
    {
        ScratchFolder scratch(base);
        prepare(scratch);
        ASSERT_EQ(runPatch(scratch, way, 0), "");
        calls = seen;
        ASSERT_TRUE(scratch.read("d/target") == patched(way, sourceBytes));
    }
    {
        ScratchFolder probe(base);
        if (setxattr(probe.path.c_str(), "user.mark", "x", 1, 0) != 0) {
            GTEST_SKIP() << "this file system takes no user attributes";
        }
    }
    for (const Action& action : actions) {
        int failures = 0;
        for (int step = 1; step <= calls; ++step) {
            ScratchFolder scratch(base);
            prepare(scratch);
            otherProgram = [&] { action.act(scratch); };
            const std::string message = runPatch(scratch, way, step);
            const std::string what =
                std::string(action.name) + " before call " + std::to_string(step) + ": " + message;
            EXPECT_GE(seen, step) << what << ": the other program never acted";
            if (!message.empty()) {
                ++failures;
                const std::string changed =
                    ": changed by another program during this run; nothing was written";
                const bool sourceChanged = std::string(action.name) == "RewriteSource";
                EXPECT_EQ(message, scratch.pathOf(sourceChanged ? "src" : "d/target") + changed)
                    << what;
            }
            action.check(scratch, way, message.empty(), what);
            // Nothing of the run's own is left in either folder.
            for (const auto& [name, bytes] : scratch.entries()) {
                EXPECT_EQ(name.find("byterange"), std::string::npos) << what << ": " << name;
            }
        }
        EXPECT_GT(failures, 0) << action.name;
    }
}

using enum FileSystemKind;

INSTANTIATE_TEST_SUITE_P(
    Ways, FinalCheck,
    ::testing::Values(Way{"Replace", 48 << 10, Temporary}, Way{"Journal", 4 << 10, Temporary},
                      Way{"ReplaceOnExt4", 48 << 10, Ext4}, Way{"JournalOnExt4", 4 << 10, Ext4},
                      Way{"ReplaceOnExt2", 48 << 10, Ext2}, Way{"JournalOnExt2", 4 << 10, Ext2},
                      Way{"ReplaceOnDevtmpfs", 48 << 10, Devtmpfs},
                      Way{"JournalOnDevtmpfs", 4 << 10, Devtmpfs}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace byterange
