// Faults put into every system call of reading and replacing a file, one call at a time. An
// interrupted call is repeated without a trace; every other fault ends in a file failure that
// names the file and the real cause, with the destination exactly as it was and no temporary
// file left behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// Which call to break, on which of its uses, and how.
struct Fault {
    std::string call;
    int use = 0;   // 1 for the first use of the call
    int error = 0; // errno to report, or 0 with a short count
    bool shortCount = false;
};

Fault fault;
std::map<std::string, int> uses;
const PosixCalls real = realPosixCalls();

// True when this use of `call` is the one to break; sets errno for it.
bool strikes(const char* call) {
    const int use = ++uses[call];
    if (fault.call != call || fault.use != use) {
        return false;
    }
    errno = fault.error;
    return true;
}

PosixCalls faultyCalls() {
    PosixCalls calls = real;
    calls.open = [](const char* p, int f, mode_t m) {
        return strikes("open") ? -1 : real.open(p, f, m);
    };
    calls.openat = [](int d, const char* p, int f, mode_t m) {
        return strikes("openat") ? -1 : real.openat(d, p, f, m);
    };
    calls.fstatat = [](int d, const char* p, struct stat* i, int f) {
        return strikes("fstatat") ? -1 : real.fstatat(d, p, i, f);
    };
    calls.fstat = [](int fd, struct stat* i) { return strikes("fstat") ? -1 : real.fstat(fd, i); };
    calls.stat = [](const char* p, struct stat* i) {
        return strikes("stat") ? -1 : real.stat(p, i);
    };
    calls.flock = [](int fd, int op) { return strikes("flock") ? -1 : real.flock(fd, op); };
    calls.pread = [](int fd, void* b, size_t n, off_t o) -> ssize_t {
        if (strikes("pread")) {
            return fault.shortCount ? real.pread(fd, b, n / 2, o) : -1;
        }
        return real.pread(fd, b, n, o);
    };
    calls.write = [](int fd, const void* b, size_t n) -> ssize_t {
        if (strikes("write")) {
            return fault.shortCount ? real.write(fd, b, n / 2) : -1;
        }
        return real.write(fd, b, n);
    };
    calls.pwrite = [](int fd, const void* b, size_t n, off_t o) -> ssize_t {
        if (strikes("pwrite")) {
            return fault.shortCount ? real.pwrite(fd, b, n / 2, o) : -1;
        }
        return real.pwrite(fd, b, n, o);
    };
    calls.pwritev = [](int fd, const struct iovec* v, int n, off_t o) -> ssize_t {
        if (strikes("pwritev")) {
            // Half of the first piece only.
            const struct iovec half = {v[0].iov_base, v[0].iov_len / 2};
            return fault.shortCount ? real.pwritev(fd, &half, 1, o) : -1;
        }
        return real.pwritev(fd, v, n, o);
    };
    calls.copyFileRange = [](int i, off_t* io, int o, off_t* oo, size_t n, unsigned f) -> ssize_t {
        if (strikes("copyFileRange")) {
            return fault.shortCount ? real.copyFileRange(i, io, o, oo, n / 2, f) : -1;
        }
        return real.copyFileRange(i, io, o, oo, n, f);
    };
    calls.cloneFile = [](int to, int from) {
        return strikes("cloneFile") ? -1 : real.cloneFile(to, from);
    };
    calls.fsync = [](int fd) { return strikes("fsync") ? -1 : real.fsync(fd); };
    calls.fdatasync = [](int fd) { return strikes("fdatasync") ? -1 : real.fdatasync(fd); };
    calls.ftruncate = [](int fd, off_t n) {
        return strikes("ftruncate") ? -1 : real.ftruncate(fd, n);
    };
    calls.fchmod = [](int fd, mode_t m) { return strikes("fchmod") ? -1 : real.fchmod(fd, m); };
    calls.fchown = [](int fd, uid_t u, gid_t g) {
        return strikes("fchown") ? -1 : real.fchown(fd, u, g);
    };
    calls.fallocate = [](int fd, int m, off_t o, off_t n) {
        return strikes("fallocate") ? -1 : real.fallocate(fd, m, o, n);
    };
    calls.copyAccessList = [](int from, int to) {
        return strikes("copyAccessList") ? -1 : real.copyAccessList(from, to);
    };
    calls.copyAttributes = [](int from, int to) {
        return strikes("copyAttributes") ? -1 : real.copyAttributes(from, to);
    };
    calls.linkat = [](int fd, const char* f, int td, const char* t, int fl) {
        return strikes("linkat") ? -1 : real.linkat(fd, f, td, t, fl);
    };
    calls.renameat2 = [](int fd, const char* f, int td, const char* t, unsigned fl) {
        return strikes("renameat2") ? -1 : real.renameat2(fd, f, td, t, fl);
    };
    calls.unlinkat = [](int d, const char* p, int f) {
        return strikes("unlinkat") ? -1 : real.unlinkat(d, p, f);
    };
    calls.close = [](int fd) {
        // A close that reports a fault has still closed the descriptor, as on Linux.
        const int result = real.close(fd);
        return strikes("close") ? -1 : result;
    };
    return calls;
}

// A patch as the command makes it: both files read, a slice of the source laid over the
// destination, the destination replaced. With `buffered`, the kernel copy is unavailable and
// every byte goes through pread and write.
struct Scenario {
    const char* name;
    bool buffered;
    bool inPlace;   // the destination has a second name, so it is patched in place under a journal
    bool scattered; // three stretches, the middle one written in two pieces
    bool withinItself = false; // a stretch of the file moved towards its end, written backwards
};

const std::string sourceBytes = countingBytes(300 << 10, 1);
const std::string oldBytes = countingBytes(300 << 10, 100);

// Where each stretch of the source goes: at, from, length.
struct Placed {
    std::uint64_t at;
    std::uint64_t from;
    std::uint64_t length;
};

std::vector<Placed> placements(const Scenario& scenario) {
    if (scenario.withinItself) {
        return {{20000, 5, 270 << 10}};
    }
    if (!scenario.scattered) {
        return {{1000, 5, 280 << 10}};
    }
    return {{100, 5, 4096}, {20000, 9000, 270 << 10}, {299 << 10, 7, 512}};
}

std::string expectedBytes(const Scenario& scenario) {
    std::string bytes = oldBytes;
    const std::string& from = scenario.withinItself ? oldBytes : sourceBytes;
    for (const Placed& placed : placements(scenario)) {
        bytes.replace(placed.at, placed.length, from.substr(placed.from, placed.length));
    }
    return bytes;
}

void runPatch(const ScratchFolder& scratch, const Scenario& scenario) {
    const std::string src = scratch.pathOf("src");
    const std::string dst = scratch.pathOf("dst");
    const FileContents source = readWholeFile(src);
    const FileContents destination = readWholeFile(dst);
    SliceOverlay overlay = overlayOf(destination);
    const FileContents& from = scenario.withinItself ? destination : source;
    for (const Placed& placed : placements(scenario)) {
        placeSlice(overlay, placed.at, {&from, placed.from, placed.length});
    }
    writeWholeFile(dst, overlaySlices(overlay));
}

void prepare(const ScratchFolder& scratch, const Scenario& scenario) {
    scratch.write("src", sourceBytes);
    scratch.write("dst", oldBytes);
    if (scenario.inPlace) {
        ASSERT_EQ(link(scratch.pathOf("dst").c_str(), scratch.pathOf("alias").c_str()), 0);
    }
}

std::map<std::string, std::string> filesAfter(const Scenario& scenario, const std::string& dst) {
    std::map<std::string, std::string> files = {{"src", sourceBytes}, {"dst", dst}};
    if (scenario.inPlace) {
        files["alias"] = dst;
    }
    return files;
}

// This user's state folder, where journals are kept.
std::string stateFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    return state != nullptr ? std::string(state) + "/byterange" : "";
}

// Hundreds of runs each flush their file: in memory that costs nothing.
std::string scratchBase() {
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

// How many times each call is used by a run without faults.
std::map<std::string, int> countUses(const Scenario& scenario) {
    ScratchFolder scratch(scratchBase());
    prepare(scratch, scenario);
    fault = {};
    uses.clear();
    runPatch(scratch, scenario);
    return uses;
}

class FaultInjection : public ::testing::TestWithParam<Scenario> {
  protected:
    const testing::StateHome state;
    void SetUp() override {
        posixCalls = faultyCalls();
        if (GetParam().buffered) {
            posixCalls.copyFileRange = [](int, off_t*, int, off_t*, size_t, unsigned) -> ssize_t {
                errno = EXDEV;
                return -1;
            };
        }
    }
    void TearDown() override { posixCalls = realPosixCalls(); }
};

TEST_P(FaultInjection, EveryCallOneAtATime) {
    const Scenario& scenario = GetParam();
    const std::map<std::string, int> counts = countUses(scenario);
    const std::string expected = expectedBytes(scenario);
    struct Kind {
        int error;
        bool shortCount;
    };
    const Kind kinds[] = {
        {EINTR, false}, {EIO, false}, {ENOSPC, false}, {EACCES, false}, {0, true}};
    int tried = 0;
    for (const auto& [call, count] : counts) {
        for (int use = 1; use <= count; ++use) {
            for (const Kind kind : kinds) {
                if (kind.shortCount && call != "pread" && call != "write" && call != "pwrite" &&
                    call != "pwritev" && call != "copyFileRange") {
                    continue;
                }
                ScratchFolder scratch(scratchBase());
                prepare(scratch, scenario);
                fault = {call, use, kind.error, kind.shortCount};
                uses.clear();
                const std::string what = call + " #" + std::to_string(use) + " " +
                                         (kind.shortCount ? "short" : std::strerror(kind.error));
                ++tried;
                bool failed = false;
                try {
                    runPatch(scratch, scenario);
                } catch (const Failure& failure) {
                    failed = true;
                    EXPECT_EQ(failure.kind, FailureKind::File) << what;
                    const std::string cause = std::strerror(kind.error);
                    // The file, or the journal in the state folder, that the call was for.
                    EXPECT_TRUE(failure.message == scratch.pathOf("src") + ": " + cause ||
                                failure.message == scratch.pathOf("dst") + ": " + cause ||
                                (failure.message.find("/byterange") != std::string::npos &&
                                 (failure.message.ends_with(".journal: " + cause) ||
                                  failure.message.ends_with(".replacing: " + cause))) ||
                                failure.message == stateFolder() + ": " + cause)
                        << what << ": " << failure.message;
                    EXPECT_EQ(failure.message.find("Success"), std::string::npos) << what;
                }
                // Interrupted calls are repeated, short counts continued, and a kernel copy
                // that fails is redone through the buffer; none of these may show.
                const bool harmless = kind.error == EINTR && call != "close";
                const bool recoverable = kind.shortCount || call == "copyFileRange" || harmless;
                if (recoverable) {
                    EXPECT_FALSE(failed) << what;
                }
                // The next run that opens the file finds it whole: a journal that a failed
                // rollback left is rolled back then.
                posixCalls = realPosixCalls();
                if (failed) {
                    EXPECT_NO_THROW(readWholeFile(scratch.pathOf("dst"))) << what;
                }
                posixCalls = faultyCalls();
                // Compared whole but reported briefly: the files are large.
                EXPECT_TRUE(scratch.entries() == filesAfter(scenario, failed ? oldBytes : expected))
                    << what;
            }
        }
    }
    EXPECT_GT(tried, 40);
    RecordProperty("faultsTried", tried);
}

// A run's own rollback reads back only the old bytes it needs, and checks every chunk of its
// journal it reads against the sums it kept when writing it: a journal changed meanwhile is
// not applied, and is kept for the next run, which refuses it.
TEST(OwnRollback, RefusesAJournalChangedMeanwhile) {
    const testing::StateHome state;
    ScratchFolder scratch(scratchBase());
    const Scenario scenario{"InPlace", false, true, false};
    prepare(scratch, scenario);
    static struct stat destination;
    static std::string journalFolder;
    static int destinationWrites;
    ASSERT_EQ(stat(scratch.pathOf("dst").c_str(), &destination), 0);
    journalFolder = state.journalFolder();
    destinationWrites = 0;
    // The patch is written in two pieces: before the second, a byte of the journal's saved
    // old bytes changes, and the write fails.
    posixCalls.pwrite = [](int fd, const void* b, size_t n, off_t o) -> ssize_t {
        struct stat info {};
        if (fstat(fd, &info) == 0 && info.st_ino == destination.st_ino &&
            info.st_dev == destination.st_dev && ++destinationWrites == 2) {
            const std::vector<std::string> journals = testing::activeJournals(journalFolder);
            if (journals.size() == 1) {
                const int journal = open((journalFolder + "/" + journals[0]).c_str(), O_RDWR);
                char byte = 0;
                const off_t at = sizeof(journal::Header) + 10000;
                if (pread(journal, &byte, 1, at) == 1) {
                    byte = static_cast<char>(byte ^ 0x55);
                    pwrite(journal, &byte, 1, at);
                }
                close(journal);
            }
            errno = EIO;
            return -1;
        }
        return real.pwrite(fd, b, n, o);
    };
    try {
        runPatch(scratch, scenario);
        ADD_FAILURE() << "the patch succeeded";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.message, scratch.pathOf("dst") + ": " + std::strerror(EIO));
        ASSERT_EQ(failure.chained.size(), 1u);
        EXPECT_TRUE(failure.chained[0].message.ends_with(
            ".journal: journal damaged; the file was not wholly rolled back"))
            << failure.chained[0].message;
    }
    posixCalls = realPosixCalls();
    EXPECT_EQ(destinationWrites, 2);
    EXPECT_EQ(state.journals().size(), 1u) << "the journal is kept";
    try {
        readWholeFile(scratch.pathOf("dst"));
        ADD_FAILURE() << "the next run read the file";
    } catch (const Failure& failure) {
        EXPECT_NE(failure.message.find("is damaged and was kept"), std::string::npos)
            << failure.message;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultInjection,
                         ::testing::Values(Scenario{"KernelCopy", false, false, false},
                                           Scenario{"Buffered", true, false, false},
                                           Scenario{"InPlace", false, true, false},
                                           // A failure partway puts back only what was
                                           // written, and all of that.
                                           Scenario{"InPlaceScattered", false, true, true},
                                           Scenario{"InPlaceMovedBack", false, true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace byterange
