// End-to-end tests of runs that end early: SIGINT, SIGTERM or SIGKILL at chosen moments of a
// long copy and of long patches leave the destination old or new and no file beside it (a
// journal that a killed run left is rolled back by the next run that opens the file, and one
// that another user made is never acted on), and a file size limit ends the run with the
// failure report and status 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include "e2e/run_program.h"
#include "support/folder_names.h"
#include "support/scratch_folder.h"
#include "support/state_home.h"

namespace byterange::testing {
namespace {

constexpr std::size_t bigSize = 8 << 20;

// In memory: the runs flush whole files, and only their order of steps matters here.
std::string scratchBase() {
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

// The size of the file that the run holds open under a name containing `marker`; -1 when
// there is none.
off_t sizeOfOpen(pid_t pid, const std::string& marker) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        return -1;
    }
    off_t size = -1;
    while (const dirent* entry = readdir(listing)) {
        const std::string link = folder + "/" + entry->d_name;
        char target[4096];
        const ssize_t length = readlink(link.c_str(), target, sizeof target);
        struct stat info {};
        if (length > 0 &&
            std::string(target, static_cast<std::size_t>(length)).find(marker) !=
                std::string::npos &&
            stat(link.c_str(), &info) == 0) {
            size = info.st_size;
        }
    }
    closedir(listing);
    return size;
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

bool isRunning(pid_t pid) {
    char state = 0;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return false;
    }
    const int read = std::fscanf(file, "%*d %*s %c", &state);
    std::fclose(file);
    return read == 1 && state != 'Z' && state != 'X';
}

// Waits until `reached` holds or the run is over; true when it was reached.
bool waitFor(pid_t pid, const std::function<bool()>& reached) {
    while (isRunning(pid)) {
        if (reached()) {
            return true;
        }
        usleep(100);
    }
    return false;
}

// Reads the terminal until the run printed `text` (its last line before the write).
bool waitForOutput(const StartedRun& run, std::string& output, const std::string& text) {
    while (output.find(text) == std::string::npos) {
        pollfd ready{run.output, POLLIN, 0};
        if (poll(&ready, 1, 10000) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = read(run.output, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        output.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

struct Command {
    const char* name;
    std::vector<std::string> arguments;
    std::function<std::string(const std::string& source, const std::string& old)> result;
    const char* newFileMarker; // in the name of the file the run writes before the destination
};

// Where the run is when the signal comes.
enum class Moment {
    Printed,     // its last line is out: the write begins
    NewFileOpen, // the new file or the journal is open
    HalfWritten, // the new file holds half its bytes
};

struct InterruptionCase {
    const char* name;
    Command command;
    Moment moment;
};

void PrintTo(const InterruptionCase& c, std::ostream* out) {
    *out << c.name;
}

const Command copyAll{"Copy",
                      {"byterange", "copy", "big", "0-" + std::to_string(bigSize - 1), "dst"},
                      [](const std::string& source, const std::string&) { return source; },
                      "(deleted)"};
const Command replacingPatch{
    "ReplacingPatch",
    {"byterange", "patch", "big", "0-" + std::to_string(bigSize / 8 * 5 - 1), "dst", "0"},
    [](const std::string& source, const std::string& old) {
        return source.substr(0, bigSize / 8 * 5) + old.substr(bigSize / 8 * 5);
    },
    "(deleted)"};
const Command journaledPatch{
    "JournaledPatch",
    {"byterange", "patch", "big", "0-" + std::to_string(bigSize / 16 - 1), "dst", "4096"},
    [](const std::string& source, const std::string& old) {
        std::string bytes = old;
        bytes.replace(4096, bigSize / 16, source.substr(0, bigSize / 16));
        return bytes;
    },
    ".journal"};

class Interruption : public ::testing::TestWithParam<InterruptionCase> {};

TEST_P(Interruption, LeavesOldOrNewAndNothingElse) {
    // The run's lines show on a terminal as they come, and /proc shows its open files.
    if (!havePseudoTerminal()) {
        GTEST_SKIP() << noPseudoTerminal;
    }
    if (!haveProcFileSystem()) {
        GTEST_SKIP() << noProcFileSystem;
    }
    const InterruptionCase& c = GetParam();
    const std::string source = countingBytes(bigSize, 1);
    const std::string old = countingBytes(bigSize, 7);
    const std::string result = c.command.result(source, old);
    int reached = 0;
    for (const int signalNumber : {SIGINT, SIGTERM, SIGKILL}) {
        const std::string what = strsignal(signalNumber);
        ScratchFolder scratch(scratchBase());
        scratch.write("big", source);
        scratch.write("dst", old);
        Invocation invocation{c.command.arguments};
        invocation.folder = scratch.path;
        invocation.terminal = true; // line by line, so that the last line shows when it is out
        StartedRun run = startByterange(invocation);
        std::string output;
        bool atMoment = waitForOutput(run, output, "ed=");
        if (atMoment && c.moment != Moment::Printed) {
            atMoment = waitFor(run.pid, [&] {
                const off_t size = sizeOfOpen(run.pid, c.command.newFileMarker);
                return c.moment == Moment::NewFileOpen ? size >= 0
                                                       : size >= static_cast<off_t>(bigSize / 2);
            });
        }
        kill(run.pid, SIGSTOP);
        kill(run.pid, signalNumber);
        kill(run.pid, SIGCONT);
        const Outcome outcome = finishByterange(run);
        // A run may also have ended just before the signal came.
        if (outcome.status != 0) {
            EXPECT_EQ(outcome.status, 128 + signalNumber) << what << ": " << output;
        }
        reached += atMoment && outcome.status == 128 + signalNumber ? 1 : 0;
        // The next run that opens the file rolls back what a killed run left half done.
        Invocation next{{"byterange", "copy", "dst", "0-0", "probe"}};
        next.folder = scratch.path;
        EXPECT_EQ(runByterange(next).status, 0) << what;
        std::remove(scratch.pathOf("probe").c_str());
        EXPECT_EQ(namesIn(scratch.path), (std::vector<std::string>{"big", "dst"})) << what;
        const std::string dst = scratch.read("dst");
        EXPECT_TRUE(dst == old || dst == result)
            << what << ": the destination is neither old nor new";
    }
    // How many runs the signal caught at the moment, and not before it or after the run: the
    // moments last milliseconds, so this depends on the machine and is only recorded.
    RecordProperty("caughtAtTheMoment", reached);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, Interruption,
    ::testing::Values(
        InterruptionCase{"CopyPrinted", copyAll, Moment::Printed},
        InterruptionCase{"CopyNewFileOpen", copyAll, Moment::NewFileOpen},
        InterruptionCase{"CopyHalfWritten", copyAll, Moment::HalfWritten},
        InterruptionCase{"ReplacingPatchPrinted", replacingPatch, Moment::Printed},
        InterruptionCase{"ReplacingPatchHalfWritten", replacingPatch, Moment::HalfWritten},
        InterruptionCase{"JournaledPatchPrinted", journaledPatch, Moment::Printed},
        InterruptionCase{"JournaledPatchJournalOpen", journaledPatch, Moment::NewFileOpen}),
    [](const auto& info) { return std::string(info.param.name); });

// Each way of writing, stopped by SIGINT or SIGTERM (or failed with EIO) at a chosen call: the
// data write, the flush of the data, and the commit (the exchange, the link of the new name,
// the voiding of the journal). Before the commit the run ends as the signal would, with the
// old file, its mode and capability, no other name and no room kept in the state folder; a
// signal that comes during the commit waits for it and the run then ends with the new file.
struct ShimPoint {
    const char* variable; // SHIM_AT_WRITE, SHIM_AT_FLUSH, SHIM_AT_TRUNCATE, SHIM_AT_RENAME,
                          // SHIM_AT_LINK
    int count;
};

struct WayOfWriting {
    const char* name;
    std::vector<std::string> arguments; // after "byterange"
    std::string written;                // the name the run writes
    ShimPoint dataWrite, dataFlush, commit;
    // A step that prepares the commit, where there is one: the new file's name in the state
    // folder, or the journal's first write (a failure there once cut the file to its own
    // size, which cleared its set-id bits and capabilities).
    ShimPoint preparing = {nullptr, 0};
    bool twoNames = false;    // the destination has a second name, so it is journaled
    bool throughLink = false; // the destination is a link to nothing
    bool setIdAndCapability = false;
};

constexpr std::size_t smallSize = 256 << 10;
constexpr std::size_t patchAt = 70000;

const WayOfWriting ways[] = {
    // The new file is named, in the state folder, just before the exchange.
    {"Replace",
     {"copy", "src", "0-2999", "dst"},
     "dst",
     {"SHIM_AT_WRITE", 1},
     {"SHIM_AT_FLUSH", 1},
     {"SHIM_AT_RENAME", 1},
     {"SHIM_AT_LINK", 1}},
    {"Create",
     {"copy", "src", "0-2999", "new"},
     "new",
     {"SHIM_AT_WRITE", 1},
     {"SHIM_AT_FLUSH", 1},
     {"SHIM_AT_LINK", 1}},
    // A journal this small is written whole in one write of a sector, then the data; it is
    // voided by a write of zeros over it. The flushes: the journal's, its new name's folder,
    // the file's.
    {"Journal",
     {"patch", "src", "0-15", "dst", std::to_string(patchAt)},
     "dst",
     {"SHIM_AT_WRITE", 2},
     {"SHIM_AT_FLUSH", 3},
     {"SHIM_AT_WRITE", 3},
     {"SHIM_AT_WRITE", 1},
     true},
    {"SetIdJournal",
     {"patch", "src", "0-15", "dst", std::to_string(patchAt)},
     "dst",
     {"SHIM_AT_WRITE", 2},
     {"SHIM_AT_FLUSH", 3},
     {"SHIM_AT_WRITE", 3},
     {"SHIM_AT_WRITE", 1},
     true,
     false,
     true},
    // No commit: the file is complete with the run's last call.
    {"ThroughLink",
     {"copy", "src", "0-2999", "link"},
     "target",
     {"SHIM_AT_WRITE", 1},
     {"SHIM_AT_FLUSH", 1},
     {nullptr, 0},
     {nullptr, 0},
     false,
     true},
};

enum class Stop { Int, Term, Eio, Kill };

std::vector<std::string> allNamesIn(const std::string& folder) {
    return namesIn(folder);
}

std::string capabilityOf(const std::string& path) {
    char value[256];
    const ssize_t length = getxattr(path.c_str(), "security.capability", value, sizeof value);
    return length > 0 ? std::string(value, static_cast<std::size_t>(length)) : "";
}

TEST(InterruptionTable, EveryWayMomentAndSignal) {
    const bool root = geteuid() == 0;
    int cases = 0;
    for (const WayOfWriting& way : ways) {
        for (const char* moment : {"data write", "data flush", "preparing step", "commit"}) {
            const ShimPoint point = std::string(moment) == "data write"       ? way.dataWrite
                                    : std::string(moment) == "data flush"     ? way.dataFlush
                                    : std::string(moment) == "preparing step" ? way.preparing
                                                                              : way.commit;
            if (point.variable == nullptr) {
                continue;
            }
            for (const Stop stop : {Stop::Int, Stop::Term, Stop::Eio, Stop::Kill}) {
                // A target created through a link may stay after a kill.
                if (stop == Stop::Kill && way.throughLink) {
                    continue;
                }
                const char* what = stop == Stop::Int    ? "int"
                                   : stop == Stop::Term ? "term"
                                   : stop == Stop::Eio  ? "eio"
                                                        : "kill";
                const std::string label = std::string(way.name) + " at the " + moment + ", " + what;
                ScratchFolder files;
                StateHome state;
                // Made beforehand: making it flushes folders of its own, which would shift
                // the calls counted here.
                ASSERT_EQ(mkdir((state.folder.path + "/byterange").c_str(), 0700), 0);
                const std::string source = countingBytes(smallSize, 1);
                const std::string old = countingBytes(smallSize, 7);
                files.write("src", source);
                std::vector<std::string> namesBefore = {"src"};
                if (way.throughLink) {
                    ASSERT_EQ(symlink("target", files.pathOf("link").c_str()), 0);
                    namesBefore.push_back("link");
                } else if (way.written == "dst") {
                    files.write("dst", std::string(way.arguments[0]) == "copy" ? old.substr(0, 4000)
                                                                               : old);
                    namesBefore.push_back("dst");
                }
                if (way.twoNames) {
                    ASSERT_EQ(link(files.pathOf("dst").c_str(), files.pathOf("dst2").c_str()), 0);
                    namesBefore.push_back("dst2");
                }
                std::sort(namesBefore.begin(), namesBefore.end());
                std::string capability;
                if (way.setIdAndCapability) {
                    ASSERT_EQ(chmod(files.pathOf("dst").c_str(), 02755), 0);
                    if (root && std::system(("setcap cap_net_raw+ep " + files.pathOf("dst") +
                                             " 2>/dev/null")
                                                .c_str()) == 0) {
                        capability = capabilityOf(files.pathOf("dst"));
                    }
                }
                const std::string oldBytes =
                    way.written == "dst" ? files.read(way.written) : std::string();
                struct stat before {};
                stat(files.pathOf("src").c_str(), &before);
                const mode_t oldMode = way.written == "dst" ? modeOf(files.pathOf("dst")) : 0;

                Invocation invocation{{"byterange"}};
                invocation.arguments.insert(invocation.arguments.end(), way.arguments.begin(),
                                            way.arguments.end());
                invocation.folder = files.path;
                invocation.environment.push_back("XDG_STATE_HOME=" + state.folder.path);
                invocation.environment.push_back(std::string("LD_PRELOAD=") + BYTERANGE_CALL_SHIM);
                invocation.environment.push_back(std::string(point.variable) + "=" +
                                                 std::to_string(point.count));
                invocation.environment.push_back(std::string("SHIM_DO=") + what);
                invocation.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
                const auto started = std::chrono::steady_clock::now();
                const Outcome outcome = runByterange(invocation);
                const auto took = std::chrono::steady_clock::now() - started;
                ++cases;
                RecordProperty(
                    label + " ms",
                    static_cast<int>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

                // A signal that came before the commit leaves the old file; one that came
                // during it, the new one. A failure leaves the old file and says so.
                const bool atCommit = std::string(moment) == "commit";
                // Killed once the journaled bytes are all written (before their flush, or
                // before the journal is voided), the run leaves a file that holds all of them:
                // the next run finds it new, and leaves it so.
                const bool newFile = (atCommit && (stop == Stop::Int || stop == Stop::Term)) ||
                                     (stop == Stop::Kill && way.twoNames &&
                                      (std::string(moment) == "data flush" || atCommit));
                const int signalNumber = stop == Stop::Int    ? SIGINT
                                         : stop == Stop::Term ? SIGTERM
                                                              : SIGKILL;
                if (stop == Stop::Kill) {
                    EXPECT_EQ(outcome.status, 128 + SIGKILL) << label;
                    // The next run that opens the file finishes or undoes what was left.
                    Invocation next{{"byterange", "copy", "src", "0-0", state.folder.pathOf("p")}};
                    next.folder = files.path;
                    next.environment.push_back("XDG_STATE_HOME=" + state.folder.path);
                    if (way.written == "dst") {
                        next.arguments[2] = "dst";
                    }
                    EXPECT_EQ(runByterange(next).status, 0) << label;
                    std::remove(state.folder.pathOf("p").c_str());
                } else if (stop == Stop::Eio) {
                    EXPECT_EQ(outcome.status, 1) << label << ": " << outcome.output;
                    EXPECT_NE(outcome.output.find("Input/output error"), std::string::npos)
                        << label << ": " << outcome.output;
                } else {
                    EXPECT_EQ(outcome.status, 128 + signalNumber)
                        << label << ": " << outcome.output;
                    EXPECT_EQ(outcome.output.find("error@"), std::string::npos)
                        << label << ": " << outcome.output;
                }
                std::vector<std::string> namesAfter = namesBefore;
                if (newFile && way.written == "new") {
                    namesAfter.push_back("new");
                    std::sort(namesAfter.begin(), namesAfter.end());
                }
                EXPECT_EQ(allNamesIn(files.path), namesAfter) << label;
                if (way.written == "dst") {
                    std::string expected = oldBytes;
                    if (newFile) {
                        expected = way.twoNames ? old : source.substr(0, 3000);
                        if (way.twoNames) {
                            expected.replace(patchAt, 16, source.substr(0, 16));
                        }
                    }
                    EXPECT_TRUE(files.read("dst") == expected) << label << ": bytes";
                    if (way.twoNames) {
                        EXPECT_TRUE(files.read("dst2") == expected) << label << ": other name";
                    }
                    EXPECT_EQ(modeOf(files.pathOf("dst")), oldMode) << label;
                    EXPECT_EQ(capabilityOf(files.pathOf("dst")), capability) << label;
                } else if (newFile) {
                    EXPECT_TRUE(files.read(way.written) == source.substr(0, 3000)) << label;
                }
                // Nothing in the state folder that a later run would act on, and no room kept.
                EXPECT_TRUE(state.journals().empty()) << label;
                std::error_code missing;
                for (const auto& entry :
                     std::filesystem::directory_iterator(state.journalFolder(), missing)) {
                    EXPECT_LE(entry.file_size(), 64u << 10) << label << ": " << entry.path();
                }
            }
        }
    }
    EXPECT_EQ(cases, 66);
}

// A new file that a killed run left waiting in the state folder for its swap is removed by the
// next run, but never one that a running run still holds (its lock).
TEST(WaitingForTheSwap, LeftByAKilledRunGoesHeldByARunningOneStays) {
    ScratchFolder files;
    StateHome state;
    files.write("src", "source bytes");
    ASSERT_EQ(mkdir(state.journalFolder().c_str(), 0700), 0);
    const std::string waiting = state.journalFolder() + "/.swap.AbCd1234.byterange-new";
    {
        std::ofstream out(waiting);
        out << "a new file, complete";
    }
    Invocation invocation{{"byterange", "copy", "src", "0-3", "out"}};
    invocation.folder = files.path;
    invocation.environment.push_back("XDG_STATE_HOME=" + state.folder.path);
    const int held = open(waiting.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    EXPECT_EQ(runByterange(invocation).status, 0);
    EXPECT_EQ(access(waiting.c_str(), F_OK), 0) << "a running run's new file was removed";
    close(held);
    EXPECT_EQ(runByterange(invocation).status, 0);
    EXPECT_NE(access(waiting.c_str(), F_OK), 0) << "a killed run's new file stayed";
}

TEST(FileSizeLimit, EndsInTheFailureReportAndStatusOne) {
    for (const std::string destination : {"new", "old"}) {
        ScratchFolder scratch;
        scratch.write("src", countingBytes(1 << 20));
        scratch.write("old", "old contents");
        Invocation invocation{{"byterange", "copy", "src", "0-1048575", destination}};
        invocation.folder = scratch.path;
        invocation.fileSizeLimit = 64 << 10;
        const Outcome outcome = runByterange(invocation);
        EXPECT_EQ(outcome.status, 1) << destination;
        EXPECT_NE(outcome.output.find(": " + destination + ": File too large\n"), std::string::npos)
            << outcome.output;
        EXPECT_EQ(scratch.entries().size(), 2u) << destination;
        EXPECT_EQ(scratch.read("old"), "old contents");
    }
}

// A rollback journal as a killed run leaves it, made by another user for a file of root's in a
// folder open to all: its "old bytes" are the other user's choice.
void forgeJournal(const std::string& folder, const std::string& name, const std::string& bytes) {
    const std::string path = folder + "/" + name;
    struct statx info {};
    ASSERT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info), 0);
    struct Header {
        char magic[8] = {'B', 'R', 'J', 'O', 'U', 'R', 'N', '1'};
        std::uint64_t inode, bornSeconds, bornNanoseconds, size, records, recordBytes;
        std::uint32_t checksum = 0, unused = 0;
    };
    const std::uint64_t record[2] = {0, bytes.size()};
    std::string body(reinterpret_cast<const char*>(record), sizeof record);
    body += bytes;
    Header header{};
    header.inode = info.stx_ino;
    header.bornSeconds = static_cast<std::uint64_t>(info.stx_btime.tv_sec);
    header.bornNanoseconds = (info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime.tv_nsec : 0;
    header.size = info.stx_size;
    header.records = 1;
    header.recordBytes = body.size();
    std::string journal(reinterpret_cast<const char*>(&header), sizeof header);
    journal += body;
    header.checksum = static_cast<std::uint32_t>(crc32(
        0, reinterpret_cast<const Bytef*>(journal.data()), static_cast<uInt>(journal.size())));
    journal.replace(0, sizeof header, reinterpret_cast<const char*>(&header), sizeof header);
    const std::string journalPath = folder + "/." + name + ".byterange-journal";
    {
        std::ofstream out(journalPath, std::ios::binary);
        out.write(journal.data(), static_cast<std::streamsize>(journal.size()));
    }
    ASSERT_EQ(chown(journalPath.c_str(), 65534, 65534), 0);
}

TEST(Journal, MadeBySomeoneElseIsNeverActedOn) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make files of two users";
    }
    ScratchFolder scratch;
    ASSERT_EQ(chmod(scratch.path.c_str(), 01777), 0);
    scratch.write("rootfile", "root's own contents");
    forgeJournal(scratch.path, "rootfile", "PWNED!");
    for (const char* command : {"copy", "patch"}) {
        // Read as a source, and written.
        Invocation invocation{{"byterange", command, "rootfile", "0-3", "out", "0"}};
        if (std::string(command) == "copy") {
            invocation.arguments.pop_back();
        } else {
            scratch.write("out", "0123456789");
        }
        invocation.folder = scratch.path;
        EXPECT_EQ(runByterange(invocation).status, 0) << command;
        EXPECT_EQ(scratch.read("rootfile"), "root's own contents") << command;
        EXPECT_EQ(scratch.read("out").substr(0, 4), "root") << command;
    }
}

} // namespace
} // namespace byterange::testing
