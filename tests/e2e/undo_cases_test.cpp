// End-to-end table of the ways a run can be stopped or misled, each with the real program: a
// run killed, interrupted or failed at a chosen flush (through a preloaded library), a journal
// gone stale after the file changed, a file with two names, two runs making one new name, a
// set-id or capability file, a file size limit, an append-only folder, long names, an
// oversized journal and entries planted by another user. Each ends with the destination old or
// new, with everything it was, and nothing beside it nor in the state folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "e2e/run_program.h"
#include "support/folder_names.h"
#include "support/scratch_folder.h"
#include "support/state_home.h"

namespace byterange::testing {
namespace {

constexpr std::size_t fileSize = 256 << 10;
constexpr std::size_t patchAt = 70000;
constexpr std::size_t patchLength = 16;

mode_t modeOf(const std::string& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// The files' folder (on the disk, where attributes such as append-only exist) and this
// user's state folder, for one case.
struct Case {
    ScratchFolder files;
    ScratchFolder state;
    std::string old = countingBytes(fileSize, 7);
    std::string source = countingBytes(fileSize, 1);
    // The destination after a 16-byte patch at 70000 from the source's start.
    std::string patched() const {
        std::string bytes = old;
        bytes.replace(patchAt, patchLength, source.substr(0, patchLength));
        return bytes;
    }

    Case() {
        files.write("src", source);
        files.write("dst", old);
    }

    // A run in the files' folder, under the shim where `shimAt` is given: at that flush, or
    // at that positioned write or truncation where `shimCall` says.
    Outcome run(std::vector<std::string> arguments, int shimAt = 0, const std::string& shimDo = "",
                std::uint64_t sizeLimit = 0, const char* shimCall = "SHIM_AT_FLUSH=") const {
        arguments.insert(arguments.begin(), "byterange");
        Invocation invocation{arguments};
        invocation.folder = files.path;
        invocation.environment.push_back("XDG_STATE_HOME=" + state.path);
        if (shimAt != 0) {
            invocation.environment.push_back(std::string("LD_PRELOAD=") + BYTERANGE_CALL_SHIM);
            invocation.environment.push_back(shimCall + std::to_string(shimAt));
            invocation.environment.push_back("SHIM_DO=" + shimDo);
            // A sanitized program must accept a library before its runtime.
            invocation.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        }
        invocation.fileSizeLimit = sizeLimit;
        return runByterange(invocation);
    }
    Outcome patch(const std::string& target = "dst", int shimAt = 0,
                  const std::string& shimDo = "") const {
        return run({"patch", "src", "0-15", target, std::to_string(patchAt)}, shimAt, shimDo);
    }
    // A patch of two pieces in blocks of their own, 16 bytes at 70000 and at 200000, ended by
    // `shimDo` at its third write: the journal is written (in one write: it fits in a sector),
    // and the first piece, but not the second.
    Outcome patchTwoCutShort(const std::string& target, const std::string& shimDo) const {
        return run({"patch", "src", "0-15,16-31", target, "70000,200000"}, 3, shimDo, 0,
                   "SHIM_AT_WRITE=");
    }
    // What the next run sees: a read of the file, through `name`.
    void readThrough(const std::string& name = "dst") const {
        EXPECT_EQ(run({"copy", name, "0-0", state.pathOf("probe")}).status, 0);
        std::remove(state.pathOf("probe").c_str());
    }
    std::vector<std::string> journals() const { return activeJournals(state.path + "/byterange"); }
    // The flushes of a new state folder and its parent, where there is none yet.
    int folderFlushes() const {
        return access((state.path + "/byterange").c_str(), F_OK) == 0 ? 0 : 2;
    }
    // The flush of the file in a journaled patch: after the journal's, the state folder's
    // where the journal's name is new, and before them the new state folder's and its
    // parent's where there was none.
    int fileFlush() const {
        const std::string folder = state.path + "/byterange";
        if (access(folder.c_str(), F_OK) != 0) {
            return 3 + folderFlushes();
        }
        const std::vector<std::string> names = namesIn(folder);
        return std::any_of(names.begin(), names.end(),
                           [](const std::string& name) { return name.ends_with(".journal"); })
                   ? 2
                   : 3;
    }
};

struct UndoCase {
    const char* name;
    // Acts on the case and returns what the destination must hold after the next run.
    std::function<std::string(Case&)> steps;
    std::vector<std::string> names = {"dst", "src"};
    mode_t mode = 0644;
};

const UndoCase undoCases[] = {
    {"KilledBetweenTwoWritesIsRolledBack",
     [](Case& c) {
         EXPECT_EQ(c.patchTwoCutShort("dst", "kill").status, 128 + SIGKILL);
         EXPECT_EQ(c.journals().size(), 1u);
         EXPECT_FALSE(c.files.read("dst") == c.old);
         c.readThrough();
         return c.old;
     }},
    {"KilledAfterAllItsWritesIsCompleted",
     [](Case& c) {
         EXPECT_EQ(c.patch("dst", c.fileFlush(), "kill").status, 128 + SIGKILL);
         EXPECT_EQ(c.journals().size(), 1u);
         c.readThrough();
         return c.patched();
     }},
    {"StaleJournalAfterAnAppendIsRemovedUnused",
     [](Case& c) {
         c.patch("dst", c.fileFlush(), "kill");
         const std::string appended = c.patched() + "more";
         c.files.write("dst", appended); // the owner saves the file again, longer
         c.readThrough();
         return appended;
     }},
    {"StaleJournalAfterCpIsRemovedUnused",
     [](Case& c) {
         c.patch("dst", c.fileFlush(), "kill");
         const std::string other = countingBytes(fileSize, 99);
         c.files.write("other", other);
         EXPECT_EQ(
             std::system(("cp " + c.files.pathOf("other") + " " + c.files.pathOf("dst")).c_str()),
             0);
         std::remove(c.files.pathOf("other").c_str());
         c.readThrough();
         return other;
     }},
    {"JournalMovedAwayDuringTheRunFailsAndRollsBack",
     [](Case& c) {
         const std::string moveAway = "sh:mkdir " + c.state.path + "/moved && mv " + c.state.path +
                                      "/byterange/*.journal " + c.state.path + "/moved/";
         const Outcome outcome = c.patch("dst", c.fileFlush(), moveAway);
         EXPECT_EQ(outcome.status, 1) << outcome.output;
         EXPECT_NE(outcome.output.find("changed by another program"), std::string::npos)
             << outcome.output;
         // Moved back, it is void or finds the old file: nothing changes.
         EXPECT_EQ(std::system(("mv " + c.state.path + "/moved/* " + c.state.path +
                                "/byterange/ && rmdir " + c.state.path + "/moved")
                                   .c_str()),
                   0);
         c.readThrough();
         return c.old;
     }},
    {"PatchThroughOneNameIsRolledBackThroughTheOther",
     [](Case& c) {
         EXPECT_EQ(link(c.files.pathOf("dst").c_str(), c.files.pathOf("alias").c_str()), 0);
         c.patchTwoCutShort("dst", "kill");
         c.readThrough("alias");
         EXPECT_EQ(c.files.read("alias"), c.old);
         return c.old;
     },
     {"alias", "dst", "src"}},
    {"LaterPatchThroughTheOtherNameStaysDone",
     [](Case& c) {
         EXPECT_EQ(link(c.files.pathOf("dst").c_str(), c.files.pathOf("alias").c_str()), 0);
         c.patch("dst", c.fileFlush(), "kill");
         // The next run, through the other name, rolls back first and then patches.
         EXPECT_EQ(c.run({"patch", "src", "100-115", "alias", "0"}).status, 0);
         c.readThrough("dst");
         std::string expected = c.patched();
         expected.replace(0, 16, c.source.substr(100, 16));
         return expected;
     },
     {"alias", "dst", "src"}},
    {"ShrinkingCopyOntoAFileWithTwoNamesFailingAtTheFlush",
     [](Case& c) {
         EXPECT_EQ(link(c.files.pathOf("dst").c_str(), c.files.pathOf("alias").c_str()), 0);
         EXPECT_EQ(c.run({"copy", "src", "0-9", "dst"}, c.fileFlush(), "eio").status, 1);
         return c.old;
     },
     {"alias", "dst", "src"}},
    {"SigintBeforeTheCommitUndoesAndEndsAsTheSignalWould",
     [](Case& c) {
         const Outcome outcome = c.patch("dst", c.fileFlush(), "int");
         EXPECT_EQ(outcome.status, 128 + SIGINT);
         EXPECT_EQ(outcome.output.find("error"), std::string::npos) << outcome.output;
         return c.old;
     }},
    {"SigtermAfterTheCommitFinishesFirst",
     [](Case& c) {
         // The third positioned write (after the journal's and the patch's) voids the
         // journal with zeros: the commit.
         EXPECT_EQ(c.run({"patch", "src", "0-15", "dst", std::to_string(patchAt)}, 3, "term", 0,
                         "SHIM_AT_WRITE=")
                       .status,
                   128 + SIGTERM);
         return c.patched();
     }},
    {"SetUserIdFileKilledKeepsItsMode",
     [](Case& c) {
         chmod(c.files.pathOf("dst").c_str(), 04755);
         c.patchTwoCutShort("dst", "kill");
         c.readThrough();
         return c.old;
     },
     {"dst", "src"},
     04755},
    {"SetUserIdFileFailingKeepsItsMode",
     [](Case& c) {
         chmod(c.files.pathOf("dst").c_str(), 04755);
         EXPECT_EQ(c.patch("dst", c.fileFlush(), "eio").status, 1);
         return c.old;
     },
     {"dst", "src"},
     04755},
    {"SetGroupIdFileInterruptedKeepsItsMode",
     [](Case& c) {
         chmod(c.files.pathOf("dst").c_str(), 02775);
         EXPECT_EQ(c.patch("dst", c.fileFlush(), "int").status, 128 + SIGINT);
         return c.old;
     },
     {"dst", "src"},
     02775},
    {"SetUserIdFilePatchedKeepsItsMode",
     [](Case& c) {
         chmod(c.files.pathOf("dst").c_str(), 04755);
         EXPECT_EQ(c.patch().status, 0);
         return c.patched();
     },
     {"dst", "src"},
     04755},
    {"FileSizeLimitFailsBeforeAnythingChanges",
     [](Case& c) {
         const Outcome outcome =
             c.run({"patch", "src", "0-15", "dst", std::to_string(patchAt)}, 0, "", 64 << 10);
         EXPECT_EQ(outcome.status, 1);
         EXPECT_NE(outcome.output.find("dst: File too large"), std::string::npos) << outcome.output;
         return c.old;
     }},
    {"TwoNewCopiesToOneNameNeverTakeEachOthersFile",
     [](Case& c) {
         // While the first copy flushes its new file, a second one makes the name.
         const std::string second = "sh:cd " + c.files.path + " && XDG_STATE_HOME=" + c.state.path +
                                    " " + BYTERANGE_PROGRAM + " copy src 100-199 dst2 >/dev/null";
         const Outcome first = c.run({"copy", "src", "0-99", "dst2"}, 1, second);
         EXPECT_EQ(first.status, 1) << first.output;
         EXPECT_NE(first.output.find("changed by another program"), std::string::npos);
         EXPECT_EQ(c.files.read("dst2"), c.source.substr(100, 100));
         std::remove(c.files.pathOf("dst2").c_str());
         return c.old;
     }},
    {"LongNamesNeverShareAJournal",
     [](Case& c) {
         const std::string longest(255, 'a');
         const std::string shorter = std::string(236, 'a');
         c.files.write(longest, c.old);
         c.files.write(shorter, c.old);
         c.patch(longest, c.fileFlush(), "kill");
         c.readThrough(shorter);
         EXPECT_EQ(c.journals().size(), 1u) << "the other file's journal is gone";
         c.readThrough(longest);
         EXPECT_EQ(c.files.read(longest), c.patched());
         std::remove(c.files.pathOf(longest).c_str());
         std::remove(c.files.pathOf(shorter).c_str());
         return c.old;
     }},
    {"OversizedJournalIsRefusedUnread",
     [](Case& c) {
         c.patch("dst", c.fileFlush(), "kill");
         // The journal grows to 1 GiB (a hole): far more than a file of 256 KiB could need.
         const std::string journal = c.state.path + "/byterange/" + c.journals().at(0);
         EXPECT_EQ(truncate(journal.c_str(), 1 << 30), 0);
         c.readThrough();
         return c.patched();
     }},
};

class Undo : public ::testing::TestWithParam<UndoCase> {};

TEST_P(Undo, EndsOldOrNewWithNothingBeside) {
    Case c;
    const std::string expected = GetParam().steps(c);
    EXPECT_TRUE(c.files.read("dst") == expected) << "the destination is not what it must be";
    EXPECT_EQ(modeOf(c.files.pathOf("dst")), GetParam().mode);
    EXPECT_EQ(namesIn(c.files.path), GetParam().names);
    EXPECT_TRUE(c.journals().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Undo, ::testing::ValuesIn(undoCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UndoWithAttributes, CapabilityOfALinkedFileSurvivesAKill) {
    if (geteuid() != 0 || std::system("command -v setcap getcap >/dev/null") != 0) {
        GTEST_SKIP() << "needs root and setcap/getcap (libcap2-bin)";
    }
    Case c;
    ASSERT_EQ(link(c.files.pathOf("dst").c_str(), c.files.pathOf("alias").c_str()), 0);
    ASSERT_EQ(std::system(("setcap cap_net_raw=ep " + c.files.pathOf("dst")).c_str()), 0);
    char before[256];
    const ssize_t length =
        getxattr(c.files.pathOf("dst").c_str(), "security.capability", before, sizeof before);
    ASSERT_GT(length, 0);
    for (const char* what : {"kill", "eio", "int"}) {
        if (std::string(what) == "kill") {
            c.patchTwoCutShort("dst", what);
        } else {
            c.patch("dst", c.fileFlush(), what);
        }
        c.readThrough("alias");
        char after[256];
        EXPECT_EQ(
            getxattr(c.files.pathOf("dst").c_str(), "security.capability", after, sizeof after),
            length)
            << what;
        EXPECT_EQ(std::string(after, static_cast<std::size_t>(length)),
                  std::string(before, static_cast<std::size_t>(length)))
            << what;
        EXPECT_TRUE(c.files.read("dst") == c.old) << what;
    }
    // Done, it keeps its capability too.
    EXPECT_EQ(c.patch().status, 0);
    EXPECT_GT(getxattr(c.files.pathOf("dst").c_str(), "security.capability", nullptr, 0), 0);
    EXPECT_TRUE(c.journals().empty());
}

TEST(UndoInAFolder, AppendOnlyFolderTakesTheJournalAndKeepsNothing) {
    Case c;
    if (geteuid() != 0 ||
        std::system(("chattr +a " + c.files.path + " 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "needs root and a file system with append-only folders (chattr +a)";
    }
    // A copy onto a small file would replace it: here nothing can be renamed or removed.
    const Outcome killed = c.patch("dst", c.fileFlush(), "kill");
    c.readThrough("dst");
    const Outcome copied = c.run({"copy", "src", "0-99", "dst"});
    std::system(("chattr -a " + c.files.path).c_str());
    EXPECT_EQ(copied.status, 0) << copied.output;
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    EXPECT_EQ(c.files.read("dst"), c.source.substr(0, 100));
    EXPECT_EQ(namesIn(c.files.path), (std::vector<std::string>{"dst", "src"}));
    EXPECT_TRUE(c.journals().empty());
}

// A target created through a link that led nowhere goes again when the run is interrupted.
TEST(UndoThroughALink, TargetCreatedThroughADanglingLinkGoesOnSigint) {
    Case c;
    ASSERT_EQ(symlink("target", c.files.pathOf("link").c_str()), 0);
    for (const char* what : {"int", "term", "eio"}) {
        const Outcome outcome = c.run({"copy", "src", "0-99", "link"}, 1 + c.folderFlushes(), what);
        EXPECT_NE(outcome.status, 0) << what;
        EXPECT_EQ(namesIn(c.files.path), (std::vector<std::string>{"dst", "link", "src"})) << what;
    }
    EXPECT_TRUE(c.journals().empty());
}

// A block device (a loop device over a file) takes the journal too: a kill leaves its blocks
// old or new, and the next run puts the old ones back.
TEST(UndoOnADevice, LoopDeviceKilledIsRolledBack) {
    Case c;
    const std::string image = c.files.pathOf("image");
    c.files.write("image", c.old);
    FILE* attach = geteuid() == 0
                       ? popen(("losetup -f --show " + image + " 2>/dev/null").c_str(), "r")
                       : nullptr;
    char device[64] = {};
    if (attach == nullptr || fgets(device, sizeof device, attach) == nullptr) {
        if (attach != nullptr) {
            pclose(attach);
        }
        GTEST_SKIP() << "needs root and a free loop device (losetup)";
    }
    pclose(attach);
    const std::string loop = std::string(device).substr(0, std::strlen(device) - 1);
    for (const char* what : {"kill", "int", "eio"}) {
        if (std::string(what) == "kill") {
            c.patchTwoCutShort(loop, what);
        } else {
            c.patch(loop, c.fileFlush(), what);
        }
        c.readThrough(loop);
        EXPECT_TRUE(c.files.read("image") == c.old) << what;
    }
    EXPECT_EQ(c.patch(loop).status, 0);
    std::system(("losetup -d " + loop).c_str());
    EXPECT_TRUE(c.files.read("image") == c.patched());
    EXPECT_TRUE(c.journals().empty());
}

// Entries that another user lays beside a file in a shared sticky folder, under the names
// byterange once used there, neither block nor mislead a run, and are left alone.
TEST(UndoInAFolder, EntriesPlantedByAnotherUserAreNeitherUsedNorRemoved) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two users";
    }
    Case c;
    ASSERT_EQ(chmod(c.files.path.c_str(), 01777), 0);
    ASSERT_EQ(symlink("/etc/shadow", c.files.pathOf(".dst.byterange-journal").c_str()), 0);
    ASSERT_EQ(mkdir(c.files.pathOf(".dst.byterange-new").c_str(), 0755), 0);
    for (const char* planted : {".dst.byterange-journal", ".dst.byterange-new"}) {
        ASSERT_EQ(lchown(c.files.pathOf(planted).c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(c.run({"copy", "dst", "0-15", "out"}).status, 0);
    EXPECT_EQ(c.patch().status, 0);
    EXPECT_EQ(c.run({"copy", "src", "0-99", "dst"}).status, 0);
    EXPECT_EQ(c.files.read("dst"), c.source.substr(0, 100));
    EXPECT_EQ(namesIn(c.files.path),
              (std::vector<std::string>{".dst.byterange-journal", ".dst.byterange-new", "dst",
                                        "out", "src"}));
    EXPECT_TRUE(c.journals().empty());
}

} // namespace
} // namespace byterange::testing
