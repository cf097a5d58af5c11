// A run that ends at any moment, as if killed or as if the power went: the process is ended
// before each system call of a patch in turn, and the next run that opens the file must find
// exactly the old bytes or exactly the new ones, with no journal or temporary file beside
// them. Journals that are torn or belong to another file are never applied.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/slice_overlay.h"
#include "console/failure.h"
#include "fileio/file_access.h"
#include "fileio/undo_record.h"
#include "fileio/posix/posix_calls.h"
#include "support/scratch_folder.h"
#include "support/state_home.h"

namespace byterange {
namespace {

using testing::countingBytes;
using testing::ScratchFolder;
using testing::StateHome;

const PosixCalls real = realPosixCalls();
int callsMade = 0;
int endAtCall = 0; // 0: never

// Counts the call and ends the process before it when its turn has come.
void step() {
    if (++callsMade == endAtCall) {
        _exit(0);
    }
}

PosixCalls endingCalls() {
    PosixCalls c = real;
    c.open = [](const char* p, int f, mode_t m) { return step(), real.open(p, f, m); };
    c.openat = [](int d, const char* p, int f, mode_t m) {
        return step(), real.openat(d, p, f, m);
    };
    c.fstat = [](int fd, struct stat* i) { return step(), real.fstat(fd, i); };
    c.fstatat = [](int d, const char* p, struct stat* i, int f) {
        return step(), real.fstatat(d, p, i, f);
    };
    c.stat = [](const char* p, struct stat* i) { return step(), real.stat(p, i); };
    c.flock = [](int fd, int op) { return step(), real.flock(fd, op); };
    c.read = [](int fd, void* b, size_t n) { return step(), real.read(fd, b, n); };
    c.pread = [](int fd, void* b, size_t n, off_t o) { return step(), real.pread(fd, b, n, o); };
    c.write = [](int fd, const void* b, size_t n) { return step(), real.write(fd, b, n); };
    c.pwrite = [](int fd, const void* b, size_t n, off_t o) {
        return step(), real.pwrite(fd, b, n, o);
    };
    c.pwritev = [](int fd, const struct iovec* v, int n, off_t o) {
        return step(), real.pwritev(fd, v, n, o);
    };
    c.copyFileRange = [](int i, off_t* io, int o, off_t* oo, size_t n, unsigned f) {
        return step(), real.copyFileRange(i, io, o, oo, n, f);
    };
    c.cloneFile = [](int to, int from) { return step(), real.cloneFile(to, from); };
    c.lseek = [](int fd, off_t o, int w) { return step(), real.lseek(fd, o, w); };
    c.fallocate = [](int fd, int m, off_t o, off_t n) {
        return step(), real.fallocate(fd, m, o, n);
    };
    c.fsync = [](int fd) { return step(), real.fsync(fd); };
    c.fdatasync = [](int fd) { return step(), real.fdatasync(fd); };
    c.ftruncate = [](int fd, off_t n) { return step(), real.ftruncate(fd, n); };
    c.fchmod = [](int fd, mode_t m) { return step(), real.fchmod(fd, m); };
    c.fchown = [](int fd, uid_t u, gid_t g) { return step(), real.fchown(fd, u, g); };
    c.copyAccessList = [](int from, int to) { return step(), real.copyAccessList(from, to); };
    c.copyAttributes = [](int from, int to) { return step(), real.copyAttributes(from, to); };
    c.fgetxattr = [](int fd, const char* n, void* v, size_t s) {
        return step(), real.fgetxattr(fd, n, v, s);
    };
    c.fsetxattr = [](int fd, const char* n, const void* v, size_t s, int f) {
        return step(), real.fsetxattr(fd, n, v, s, f);
    };
    c.linkat = [](int fd, const char* f, int td, const char* t, int fl) {
        return step(), real.linkat(fd, f, td, t, fl);
    };
    c.renameat2 = [](int fd, const char* f, int td, const char* t, unsigned fl) {
        return step(), real.renameat2(fd, f, td, t, fl);
    };
    c.unlinkat = [](int d, const char* p, int f) { return step(), real.unlinkat(d, p, f); };
    c.close = [](int fd) { return step(), real.close(fd); };
    return c;
}

struct Scenario {
    const char* name;
    std::size_t fileSize;
    std::size_t patchLength; // taken from the source at 5, laid at `at`
    bool secondName;         // the destination has a second name: written in place
    std::size_t at = 1000;
};

void runPatch(const ScratchFolder& scratch, const Scenario& scenario) {
    // The paths outlive the file contents, as the argument list does in a run.
    const std::string src = scratch.pathOf("src");
    const std::string dst = scratch.pathOf("dst");
    const FileContents source = readWholeFile(src);
    const FileContents destination = readWholeFile(dst);
    SliceOverlay overlay = overlayOf(destination);
    placeSlice(overlay, scenario.at, {&source, 5, scenario.patchLength});
    writeWholeFile(dst, overlaySlices(overlay));
}

void prepare(const ScratchFolder& scratch, const Scenario& scenario) {
    scratch.write("src", countingBytes(scenario.fileSize, 1));
    scratch.write("dst", countingBytes(scenario.fileSize, 100));
    if (scenario.secondName) {
        ASSERT_EQ(link(scratch.pathOf("dst").c_str(), scratch.pathOf("alias").c_str()), 0);
    }
}

// Runs the patch in a child process that ends before call `at` (never, for 0); returns how
// many calls the child made when it ran to the end.
void runInChild(const ScratchFolder& scratch, const Scenario& scenario, int at) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        posixCalls = endingCalls();
        callsMade = 0;
        endAtCall = at;
        try {
            runPatch(scratch, scenario);
        } catch (const Failure&) {
            _exit(2);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
}

int callsOfAWholeRun(const Scenario& scenario) {
    ScratchFolder scratch("/dev/shm");
    prepare(scratch, scenario);
    posixCalls = endingCalls();
    callsMade = 0;
    endAtCall = 0;
    runPatch(scratch, scenario);
    posixCalls = real;
    return callsMade;
}

class Crash : public ::testing::TestWithParam<Scenario> {
  protected:
    void TearDown() override { posixCalls = realPosixCalls(); }
};

TEST_P(Crash, EndedBeforeAnyCallTheNextRunFindsOldOrNew) {
    const Scenario& scenario = GetParam();
    const StateHome state;
    const std::string before = countingBytes(scenario.fileSize, 100);
    std::string after = before;
    after.replace(scenario.at, scenario.patchLength,
                  countingBytes(scenario.fileSize, 1).substr(5, scenario.patchLength));
    const int calls = callsOfAWholeRun(scenario);
    ASSERT_GT(calls, 10);
    int sawOld = 0;
    int sawNew = 0;
    for (int at = 1; at <= calls + 1; ++at) {
        ScratchFolder scratch("/dev/shm");
        prepare(scratch, scenario);
        runInChild(scratch, scenario, at);
        // The next run opens the file.
        EXPECT_NO_THROW(readWholeFile(scratch.pathOf("dst"))) << "ended before call " << at;
        auto entries = scratch.entries();
        const std::string dst = entries["dst"];
        EXPECT_TRUE(dst == before || dst == after) << "ended before call " << at;
        (dst == before ? sawOld : sawNew) += 1;
        std::map<std::string, std::string> expected = {{"src", entries["src"]}, {"dst", dst}};
        if (scenario.secondName) {
            expected["alias"] = dst;
        }
        // Compared whole but reported briefly: the files are large.
        EXPECT_TRUE(entries == expected)
            << "ended before call " << at << ": " << entries.size() << " entries";
        EXPECT_TRUE(state.journals().empty()) << "ended before call " << at;
    }
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
    RecordProperty("moments", calls);
}

INSTANTIATE_TEST_SUITE_P(Ways, Crash,
                         ::testing::Values(Scenario{"Journal", 256 << 10, 16, false},
                                           Scenario{"JournalOfALinkedFile", 64 << 10, 40000, true},
                                           Scenario{"Replacement", 64 << 10, 40000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs the patch in a child process that ends once the journal is flushed, before the file is
// written.
void endOnceTheJournalIsFlushed(const ScratchFolder& scratch, const Scenario& scenario) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A journal larger than a sector has its body flushed before its header is written:
        // it counts as written at the flush that finds a header.
        posixCalls.fdatasync = [](int fd) {
            real.fdatasync(fd);
            char head[8] = {};
            if (::pread(fd, head, sizeof head, 0) == sizeof head &&
                std::any_of(head, head + sizeof head, [](char c) { return c != 0; })) {
                _exit(0);
            }
            return 0;
        };
        runPatch(scratch, scenario);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
}

// `bytes` with the given 512-byte sectors taken from `from`.
std::string withSectorsOf(std::string bytes, const std::string& from,
                          std::initializer_list<std::size_t> sectors) {
    for (std::size_t sector : sectors) {
        bytes.replace(sector * 512, 512, from.substr(sector * 512, 512));
    }
    return bytes;
}

// What a power loss leaves of a journaled patch is judged sector by sector, as far as the
// present size reaches: any mix of sectors old and new, and any size from the old to the new
// one, is put back; a byte that is neither old nor new marks the journal stale.
TEST(LeftJournalOfAPatch, IsJudgedSectorBySector) {
    struct Case {
        const char* name;
        Scenario scenario;
        // The file as the power loss left it, from its old and its new bytes.
        std::string (*laid)(const std::string& old, const std::string& patched);
        bool rolledBack; // else left as laid, and the journal removed
    };
    const Case cases[] = {
        {"some sectors of each block kept, the others lost",
         {"", 256 << 10, 6000, false},
         [](const std::string& old, const std::string& patched) {
             return withSectorsOf(old, patched, {2, 5, 9, 10});
         },
         true},
        {"every sector kept",
         {"", 256 << 10, 6000, false},
         [](const std::string&, const std::string& patched) { return patched; },
         false},
        {"a growing write's bytes kept but not its size",
         {"", 70000, 4000, true, 69000},
         [](const std::string&, const std::string& patched) { return patched.substr(0, 70000); },
         true},
        {"a growing write's size kept but not its bytes",
         {"", 70000, 4000, true, 69000},
         [](const std::string& old, const std::string&) { return old + std::string(3000, '\0'); },
         true},
        {"a growing write kept up to a block boundary",
         {"", 70000, 4000, true, 69000},
         [](const std::string&, const std::string& patched) { return patched.substr(0, 71680); },
         true},
        {"a byte of a changed sector neither old nor new",
         {"", 256 << 10, 6000, false},
         [](const std::string& old, const std::string& patched) {
             std::string bytes = withSectorsOf(old, patched, {2, 5});
             bytes[3000] = static_cast<char>(bytes[3000] ^ 0x55);
             return bytes;
         },
         false},
        {"a growing write's byte past the old end neither",
         {"", 70000, 4000, true, 69000},
         [](const std::string&, const std::string& patched) {
             std::string bytes = patched.substr(0, 71680);
             bytes[70500] = static_cast<char>(bytes[70500] ^ 0x55);
             return bytes;
         },
         false},
    };
    for (const Case& testCase : cases) {
        const Scenario& scenario = testCase.scenario;
        const StateHome state;
        ScratchFolder scratch("/dev/shm");
        prepare(scratch, scenario);
        const std::string old = scratch.read("dst");
        std::string patched = old;
        patched.resize(std::max(old.size(), scenario.at + scenario.patchLength));
        patched.replace(scenario.at, scenario.patchLength,
                        scratch.read("src").substr(5, scenario.patchLength));
        endOnceTheJournalIsFlushed(scratch, scenario);
        ASSERT_EQ(state.journals().size(), 1u) << testCase.name;
        const std::string laid = testCase.laid(old, patched);
        scratch.write("dst", laid);
        EXPECT_NO_THROW(readWholeFile(scratch.pathOf("dst"))) << testCase.name;
        EXPECT_TRUE(scratch.read("dst") == (testCase.rolledBack ? old : laid)) << testCase.name;
        EXPECT_TRUE(state.journals().empty()) << testCase.name;
    }
}

// A journal as a killed run leaves it: complete and flushed, the file not yet touched.
class LeftJournal : public ::testing::Test {
  protected:
    const StateHome state;
    ScratchFolder scratch{"/dev/shm"};
    // Across a block boundary, so that a torn state can hold part of the patch.
    const Scenario scenario{"Journal", 256 << 10, 16, false, 4090};
    std::string journal; // in the state folder
    std::string before = countingBytes(scenario.fileSize, 100);

    void SetUp() override {
        prepare(scratch, scenario);
        endOnceTheJournalIsFlushed(scratch, scenario);
        const std::vector<std::string> journals = state.journals();
        ASSERT_EQ(journals.size(), 1u);
        journal = state.journalFolder() + "/" + journals[0];
        // The patch's first block reached the file before the end came, its second did not.
        std::string torn = before;
        torn.replace(scenario.at, 6, countingBytes(scenario.fileSize, 1).substr(5, 6));
        scratch.write("dst", torn);
    }
    void TearDown() override { posixCalls = realPosixCalls(); }

    std::string dstAfterTheNextRun(bool journalOfThisFile = true) {
        readWholeFile(scratch.pathOf("dst"));
        EXPECT_EQ(state.journals().empty(), journalOfThisFile)
            << "a journal of this file is still there, or another file's is gone";
        return scratch.read("dst");
    }
};

TEST_F(LeftJournal, IsRolledBackByTheNextRun) {
    EXPECT_EQ(dstAfterTheNextRun(), before);
}

TEST_F(LeftJournal, RolledBackAlsoWhenTheNextRunOnlyWrites) {
    scratch.write("other", "abc");
    const std::string otherPath = scratch.pathOf("other");
    const FileContents other = readWholeFile(otherPath);
    const FileSlice all{&other, 0, 3};
    // A copy onto the file: a whole new file of three bytes.
    writeWholeFile(scratch.pathOf("dst"), {&all, 1});
    EXPECT_EQ(scratch.read("dst"), "abc");
    EXPECT_TRUE(state.journals().empty());
}

std::uint64_t bytesRead = 0;

// The failure of the next run that opens the file, or "" when it succeeds.
std::string failureOfTheNextRun(const std::string& path) {
    try {
        readWholeFile(path);
    } catch (const Failure& failure) {
        return failure.message;
    }
    return "";
}

// A journal that claims far more than its file could need is refused without being read whole
// (an owner's journal of 1 GiB beside a small file once cost a read of all of it), and the
// file, which it cannot put back, is not read either.
TEST_F(LeftJournal, OversizedIsRefusedUnread) {
    constexpr off_t claimed = off_t{1} << 30;
    const int fd = open(journal.c_str(), O_RDWR);
    journal::Header header{};
    ASSERT_EQ(pread(fd, &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    header.bodyBytes = claimed - sizeof header;
    header.headerChecksum = journal::headerChecksumOf(header);
    ASSERT_EQ(pwrite(fd, &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    ASSERT_EQ(ftruncate(fd, claimed), 0);
    close(fd);
    posixCalls.pread = [](int fd, void* b, size_t n, off_t o) {
        const ssize_t got = real.pread(fd, b, n, o);
        bytesRead += got > 0 ? static_cast<std::uint64_t>(got) : 0;
        return got;
    };
    bytesRead = 0;
    const std::string failure = failureOfTheNextRun(scratch.pathOf("dst"));
    EXPECT_NE(failure.find("dst: left half-written by an interrupted run; its journal " + journal +
                           " is damaged"),
              std::string::npos)
        << failure;
    EXPECT_LT(bytesRead, std::uint64_t{1} << 20);
    EXPECT_EQ(state.journals().size(), 1u);
}

// Where the journal's last byte lies: a small journal fills a whole sector, zeros after it.
off_t journalEnd(const std::string& path) {
    journal::Header header{};
    const int fd = open(path.c_str(), O_RDONLY);
    const bool read = pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    close(fd);
    EXPECT_TRUE(read);
    return static_cast<off_t>(sizeof header + header.bodyBytes);
}

// A damaged journal is never applied and never dropped: the run fails, naming the file and
// the journal, and the file is not read.
TEST_F(LeftJournal, DamagedIsKeptAndTheRunFails) {
    struct Damage {
        const char* name;
        void (*apply)(const std::string& journal);
    };
    const Damage damages[] = {
        {"a byte of the old bytes changed (wrong checksum)",
         [](const std::string& path) {
             const int fd = open(path.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, "?", 1, journalEnd(path) - 1), 1);
             close(fd);
         }},
        {"a byte of the header changed",
         [](const std::string& path) {
             const int fd = open(path.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, "?", 1, 60), 1);
             close(fd);
         }},
        {"cut short (wrong size)",
         [](const std::string& path) {
             ASSERT_EQ(truncate(path.c_str(), journalEnd(path) - 1), 0);
         }},
        {"cut within its header",
         [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 100), 0); }},
    };
    bool first = true;
    for (const Damage& damage : damages) {
        if (!first) {
            truncate(journal.c_str(), 0);
            SetUp();
        }
        first = false;
        damage.apply(journal);
        const std::string torn = scratch.read("dst");
        struct stat before {};
        stat(journal.c_str(), &before);
        const std::string failure = failureOfTheNextRun(scratch.pathOf("dst"));
        EXPECT_NE(failure.find("dst: left half-written by an interrupted run; its journal " +
                               journal + " is damaged and was kept"),
                  std::string::npos)
            << damage.name << ": " << failure;
        struct stat after {};
        stat(journal.c_str(), &after);
        EXPECT_EQ(after.st_size, before.st_size) << damage.name;
        EXPECT_TRUE(scratch.read("dst") == torn) << damage.name;
    }
}

// A journal of another file, or a void one, is never applied.
TEST_F(LeftJournal, ForeignOrVoidIsNeverApplied) {
    // Another file under the name: the one the journal was for is gone.
    const std::string bytes = scratch.read("dst");
    scratch.write("new", bytes);
    ASSERT_EQ(rename(scratch.pathOf("new").c_str(), scratch.pathOf("dst").c_str()), 0);
    EXPECT_TRUE(dstAfterTheNextRun(false) == bytes);
    // Void: empty.
    truncate(journal.c_str(), 0);
    SetUp();
    ASSERT_EQ(truncate(journal.c_str(), 0), 0);
    const std::string torn = scratch.read("dst");
    EXPECT_TRUE(dstAfterTheNextRun() == torn);
}

} // namespace
} // namespace byterange
