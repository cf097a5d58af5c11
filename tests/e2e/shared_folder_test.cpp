// End-to-end cases of files in shared places and of sources and destinations that are not plain
// files, each run as root and as an ordinary user: a file in another user's 0711 home folder,
// a new file in a 1733 drop box, /dev/null held by another run, a running program, a FIFO whose
// writer comes late, /dev/urandom read far in, ranges beyond the size limit, a full temporary
// folder, a link followed without /proc, and bytes moved within a file with two names. Each is
// checked by status, bytes, mode, owner, attribute and every name left in the folder.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <set>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "e2e/run_program.h"
#include "support/scratch_folder.h"

namespace byterange::testing {
namespace {

// Who runs the program.
struct Runner {
    const char* name;
    uid_t uid;
};

// Another user, whose files and folders the runner meets.
constexpr uid_t otherUser = 1001;

// What a case prepares and what it holds while the program runs.
struct Scene {
    const ScratchFolder& scratch;
    uid_t runner;
    std::vector<pid_t> children = {}; // ended after the run
    std::vector<int> held = {};       // descriptors closed after the run
    std::vector<std::string> mounts = {};
    std::vector<std::string> environment = {"LC_ALL=C.UTF-8"};
    bool withoutProc = false;

    void write(const std::string& name, const std::string& bytes, uid_t owner, mode_t mode) const {
        scratch.write(name, bytes);
        ownAs(name, owner, mode);
    }
    void folder(const std::string& name, uid_t owner, mode_t mode) const {
        ASSERT_EQ(mkdir(scratch.pathOf(name).c_str(), 0700), 0) << name;
        ownAs(name, owner, mode);
    }
    void ownAs(const std::string& name, uid_t owner, mode_t mode) const {
        ASSERT_EQ(chown(scratch.pathOf(name).c_str(), owner, owner), 0) << name;
        ASSERT_EQ(chmod(scratch.pathOf(name).c_str(), mode), 0) << name;
    }
};

// A case: the scene, the command, and everything about the folder afterwards.
struct SharedCase {
    const char* name;
    std::function<void(Scene&)> setup;
    std::vector<std::string> arguments; // after the program's name
    int status;
    // Every entry of the scratch folder afterwards: bytes, "<dir>", "<link>", or "*N" for N
    // bytes of anything.
    std::map<std::string, std::string> entries;
    std::string message = {}; // a text the output must hold
    std::map<std::string, mode_t> modes = {};
    std::map<std::string, uid_t> owners = {};           // "runner" files are checked by uid 0
    std::map<std::string, std::string> marks = {};      // the user.mark attribute of a file
    std::function<void(Scene&)> whileRunning = nullptr; // acts once the run has started
    bool needsRoot = false; // beyond running as another user: a mount, say
};

void PrintTo(const SharedCase& c, std::ostream* out) {
    *out << c.name;
}

const std::string tenBytes = "0123456789";

// Opens the FIFO at `path` for writing once the run under test reads it, without ever waiting
// for a reader that is not coming: -1 when none came within 20 s. A run takes a while to open
// it on a loaded machine, or under the sanitizers.
int openFifoOnceRead(const std::string& path) {
    int fd = -1;
    for (int tries = 0; tries < 2000 && fd < 0; ++tries) {
        usleep(10 * 1000);
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    }
    return fd;
}

// Bytes that do not repeat at any distance a test moves them by (counting bytes repeat every
// 256), so that a stretch taken from the wrong place shows.
std::string unrepeatingBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// `bytes` with `length` of them from `from` put at `to`, as a patch of a file onto itself does.
std::string moved(std::string bytes, std::size_t from, std::size_t length, std::size_t to) {
    const std::string original = bytes;
    bytes.replace(to, length, original, from, length);
    return bytes;
}

// A program that runs for a while and is larger than 64 KiB: sleep, with bytes after its end.
void startProgram(Scene& scene, const std::string& name) {
    const std::string path = scene.scratch.pathOf(name);
    ASSERT_EQ(std::system(("cp /bin/sleep " + path + " && truncate -s 262144 " + path).c_str()), 0);
    scene.ownAs(name, scene.runner, 0755);
    // The child's end of the pipe closes when its exec succeeds; a failed exec writes its
    // errno first. Probing the file by opening it for writing instead would race with the
    // exec itself, which a writer makes fail with ETXTBSY.
    int started[2];
    ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        execl(path.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
        const int error = errno;
        static_cast<void>(write(started[1], &error, sizeof error));
        _exit(127);
    }
    close(started[1]);
    scene.children.push_back(child);
    int error = 0;
    ssize_t got = 0;
    do {
        got = read(started[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(started[0]);
    if (got != 0) {
        FAIL() << "the program did not start: " << std::strerror(error);
    }
}

const SharedCase cases[] = {
    {"ReadFromAnotherUsersHomeFolder",
     [](Scene& s) {
         s.folder("home", otherUser, 0711);
         s.write("home/f", tenBytes, otherUser, 0644);
         s.folder("own", s.runner, 0755);
     },
     {"copy", "home/f", "2-4", "own/o"},
     0,
     {{"home", "<dir>"}, {"home/f", tenBytes}, {"own", "<dir>"}, {"own/o", "234"}},
     "",
     {{"home/f", 0644}, {"own/o", 0644}},
     {{"home/f", otherUser}}},
    {"PatchInAnotherUsersHomeFolder",
     [](Scene& s) {
         s.folder("home", otherUser, 0711);
         s.write("home/f", tenBytes, otherUser, 0666);
         ASSERT_EQ(setxattr(s.scratch.pathOf("home/f").c_str(), "user.mark", "kept", 4, 0), 0);
         s.write("src", "ABC", s.runner, 0644);
     },
     {"patch", "src", "0-2", "home/f", "5"},
     0,
     {{"home", "<dir>"}, {"home/f", "01234ABC89"}, {"src", "ABC"}},
     "",
     {{"home/f", 0666}},
     {{"home/f", otherUser}},
     {{"home/f", "kept"}}},
    {"NewFileInADropBox",
     [](Scene& s) {
         s.folder("drop", 0, 01733);
         s.write("src", tenBytes, s.runner, 0644);
     },
     {"copy", "src", "3-6", "drop/new"},
     0,
     {{"drop", "<dir>"}, {"drop/new", "3456"}, {"src", tenBytes}},
     "",
     {{"drop/new", 0644}}},
    {"DevNullHeldByAnotherRun",
     [](Scene& s) {
         const int fd = open("/dev/null", O_RDONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
         s.held.push_back(fd);
     },
     {"copy", "/dev/zero", "0-9", "/dev/null"},
     0,
     {}},
    {"RunningProgramIsReplaced",
     [](Scene& s) {
         s.folder("own", s.runner, 0755);
         startProgram(s, "own/program");
         s.write("src", "ABCD", s.runner, 0644);
     },
     {"patch", "src", "0-3", "own/program", "262140"},
     0,
     {{"own", "<dir>"}, {"own/program", "*262144"}, {"src", "ABCD"}},
     "",
     {{"own/program", 0755}}},
    {"FifoWaitsForItsWriter",
     [](Scene& s) {
         ASSERT_EQ(mkfifo(s.scratch.pathOf("fifo").c_str(), 0666), 0);
         s.folder("own", s.runner, 0755);
     },
     {"copy", "fifo", "2-4", "own/o"},
     0,
     {{"fifo", "<fifo>"}, {"own", "<dir>"}, {"own/o", "234"}},
     "",
     {},
     {},
     {},
     [](Scene& s) {
         // Without waiting: a run that did not wait for its writer has gone (ENXIO).
         const int fd = openFifoOnceRead(s.scratch.pathOf("fifo"));
         ASSERT_GE(fd, 0) << "nobody reads the FIFO";
         ASSERT_EQ(write(fd, tenBytes.data(), tenBytes.size()), 10);
         close(fd);
     }},
    {"FifoBetweenTwoRuns",
     [](Scene& s) {
         ASSERT_EQ(mkfifo(s.scratch.pathOf("fifo").c_str(), 0666), 0);
         s.folder("own", s.runner, 0755);
         s.write("src", countingBytes(1 << 20), 0, 0644);
     },
     {"copy", "fifo", "0-1048575", "own/o"},
     0,
     {{"fifo", "<fifo>"},
      {"own", "<dir>"},
      {"own/o", countingBytes(1 << 20)},
      {"src", countingBytes(1 << 20)}},
     "",
     {},
     {},
     {},
     [](Scene& s) {
         // More than a pipe holds, so that the two runs hold the FIFO at once.
         Invocation writer{{"byterange", "copy", "src", "0-1048575", "fifo"}};
         writer.folder = s.scratch.path;
         const Outcome outcome = runByterange(writer);
         EXPECT_EQ(outcome.status, 0) << outcome.output;
     }},
    {"FifoKeepsOnlyTheBytesAskedFor",
     [](Scene& s) {
         ASSERT_EQ(mkfifo(s.scratch.pathOf("fifo").c_str(), 0666), 0);
         s.folder("own", s.runner, 0755);
     },
     {"copy", "fifo", "700000-700009,300000-300004", "own/o"},
     0,
     {{"fifo", "<fifo>"},
      {"own", "<dir>"},
      {"own/o",
       unrepeatingBytes(1 << 20).substr(700000, 10) + unrepeatingBytes(1 << 20).substr(300000, 5)}},
     "",
     {},
     {},
     {},
     [](Scene& s) {
         // The bytes before the first one asked for are read and dropped, in pieces.
         const int fd = openFifoOnceRead(s.scratch.pathOf("fifo"));
         ASSERT_GE(fd, 0) << "nobody reads the FIFO";
         ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
         const std::string bytes = unrepeatingBytes(1 << 20);
         // The run stops reading after the last byte asked for: the rest finds no reader.
         const auto previous = signal(SIGPIPE, SIG_IGN);
         EXPECT_GE(write(fd, bytes.data(), bytes.size()), 700010);
         close(fd);
         signal(SIGPIPE, previous);
     }},
    {"RandomBytesFarIn",
     [](Scene& s) { s.folder("own", s.runner, 0755); },
     {"copy", "/dev/urandom", "4294967000-4294967293", "own/o"},
     0,
     {{"own", "<dir>"}, {"own/o", "*294"}}},
    {"RangeBeyondTheSizeLimitFailsBeforeReading",
     [](Scene& s) { s.folder("own", s.runner, 0755); },
     {"copy", "/dev/zero", "0-4294967295", "own/o"},
     1,
     {{"own", "<dir>"}},
     "/dev/zero: File too large"},
    {"FullTemporaryFolderIsNamed",
     [](Scene& s) {
         s.folder("own", s.runner, 0755);
         s.folder("full", 0, 01777);
         ASSERT_EQ(mount("none", s.scratch.pathOf("full").c_str(), "tmpfs", 0, "size=64k"), 0);
         s.mounts.push_back(s.scratch.pathOf("full"));
         s.environment.push_back("TMPDIR=" + s.scratch.pathOf("full"));
     },
     {"copy", "/dev/zero", "0-200000", "own/o"},
     1,
     {{"own", "<dir>"}, {"full", "<dir>"}},
     "/full: No space left on device",
     {},
     {},
     {},
     nullptr,
     true},
    {"ThroughALinkWithoutProc",
     [](Scene& s) {
         s.withoutProc = true;
         s.folder("d", s.runner, 0755);
         s.write("d/t", std::string(100000, 'x'), s.runner, 0640);
         ASSERT_EQ(symlink("d/t", s.scratch.pathOf("link").c_str()), 0);
         s.write("src", "ABC", s.runner, 0644);
     },
     {"patch", "src", "0-2", "link", "99997"},
     0,
     {{"d", "<dir>"}, {"d/t", std::string(99997, 'x') + "ABC"}, {"link", "<link>"}, {"src", "ABC"}},
     "",
     {{"d/t", 0640}},
     {},
     {},
     nullptr,
     true},
    {"DanglingLinkWithoutProcLeavesNoTarget",
     [](Scene& s) {
         s.withoutProc = true;
         s.folder("full", 0, 01777);
         ASSERT_EQ(mount("none", s.scratch.pathOf("full").c_str(), "tmpfs", 0, "size=64k"), 0);
         s.mounts.push_back(s.scratch.pathOf("full"));
         s.folder("own", s.runner, 0755);
         ASSERT_EQ(symlink("../full/t", s.scratch.pathOf("own/link").c_str()), 0);
     },
     {"copy", "/dev/zero", "0-200000", "own/link"},
     1,
     {{"own", "<dir>"}, {"own/link", "<link>"}, {"full", "<dir>"}},
     "own/link: No space left on device",
     {},
     {},
     {},
     nullptr,
     true},
    {"MoveWithinAFileWithTwoNames",
     [](Scene& s) {
         s.folder("own", s.runner, 0755);
         s.write("own/f", unrepeatingBytes(1 << 20), s.runner, 0600);
         ASSERT_EQ(link(s.scratch.pathOf("own/f").c_str(), s.scratch.pathOf("own/g").c_str()), 0);
     },
     {"patch", "own/f", "0-786431", "own/f", "262144"},
     0,
     {{"own", "<dir>"},
      {"own/f", moved(unrepeatingBytes(1 << 20), 0, 786432, 262144)},
      {"own/g", moved(unrepeatingBytes(1 << 20), 0, 786432, 262144)}},
     "",
     {{"own/f", 0600}}},
};

// Entries as ScratchFolder lists them, with FIFOs told apart (it would read them).
std::map<std::string, std::string> entriesOf(const ScratchFolder& scratch) {
    std::map<std::string, std::string> found;
    std::function<void(const std::string&)> walk = [&](const std::string& relative) {
        const std::string path = relative.empty() ? scratch.path : scratch.pathOf(relative);
        std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(path.c_str()), closedir);
        ASSERT_NE(folder, nullptr) << path;
        while (const dirent* entry = readdir(folder.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            const std::string inner = relative.empty() ? name : relative + "/" + name;
            struct stat info {};
            ASSERT_EQ(lstat(scratch.pathOf(inner).c_str(), &info), 0) << inner;
            if (S_ISDIR(info.st_mode)) {
                found[inner] = "<dir>";
                walk(inner);
            } else if (S_ISLNK(info.st_mode)) {
                found[inner] = "<link>";
            } else if (S_ISFIFO(info.st_mode)) {
                found[inner] = "<fifo>";
            } else {
                found[inner] = scratch.read(inner);
            }
        }
    };
    walk("");
    return found;
}

bool matches(const std::string& expected, const std::string& bytes) {
    if (!expected.empty() && expected[0] == '*') {
        return bytes.size() == std::stoul(expected.substr(1));
    }
    return expected == bytes;
}

class SharedFolders : public ::testing::TestWithParam<std::tuple<SharedCase, Runner>> {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to make other users' files and run as another user";
        }
        if (access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "needs setpriv (util-linux)";
        }
    }
};

TEST_P(SharedFolders, StatusBytesModesAndNamesLeft) {
    const auto& [c, runner] = GetParam();
    if (c.needsRoot && std::system("unshare -m true 2>/dev/null") != 0) {
        GTEST_SKIP() << "cannot make a mount namespace here";
    }
    const mode_t previousMask = umask(022);
    ScratchFolder scratch;
    ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
    Scene scene{scratch, runner.uid};
    // Whatever ends the test, the scene goes: programs, held descriptors and mounts.
    struct SceneCleanup {
        Scene& scene;
        mode_t mask;
        ~SceneCleanup() {
            for (const pid_t child : scene.children) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
            for (const int fd : scene.held) {
                close(fd);
            }
            for (const std::string& mountPoint : scene.mounts) {
                umount(mountPoint.c_str());
            }
            umask(mask);
        }
    } cleanup{scene, previousMask};
    c.setup(scene);
    const std::string program = scratch.pathOf("own/program");
    struct stat programBefore {};
    const bool runsProgram = stat(program.c_str(), &programBefore) == 0;

    Invocation invocation{{"byterange"}};
    invocation.arguments.insert(invocation.arguments.end(), c.arguments.begin(), c.arguments.end());
    invocation.folder = scratch.path;
    invocation.environment = scene.environment;
    if (scene.withoutProc) {
#ifdef BYTERANGE_SANITIZED
        // The program needs no /proc, but the sanitizers' runtime reads its options and
        // checks for leaks through it, and fails at exit without it.
        GTEST_SKIP() << "a sanitized build cannot run without /proc";
#endif
        // A mount namespace of its own, with an empty file system over /proc.
        invocation.wrapper = {"/usr/bin/unshare",
                              "-m",
                              "--",
                              "/bin/sh",
                              "-c",
                              "mount -t tmpfs none /proc && exec \"$@\"",
                              "sh"};
    }
    if (runner.uid != 0) {
        for (const std::string& part :
             {std::string("/usr/bin/setpriv"), "--reuid=" + std::to_string(runner.uid),
              "--regid=" + std::to_string(runner.uid), std::string("--clear-groups")}) {
            invocation.wrapper.push_back(part);
        }
    }
    Outcome outcome;
    if (c.whileRunning) {
        StartedRun run = startByterange(invocation);
        c.whileRunning(scene);
        outcome = finishByterange(run);
    } else {
        outcome = runByterange(invocation);
    }
    const std::map<std::string, std::string> entries = entriesOf(scratch);

    EXPECT_EQ(outcome.status, c.status) << outcome.output;
    if (!c.message.empty()) {
        EXPECT_NE(outcome.output.find(c.message), std::string::npos) << outcome.output;
    }
    // Every name left, with its bytes: nothing of the run's own remains.
    std::set<std::string> names;
    for (const auto& [name, bytes] : entries) {
        names.insert(name);
    }
    std::set<std::string> expectedNames;
    for (const auto& [name, bytes] : c.entries) {
        expectedNames.insert(name);
        if (entries.contains(name)) {
            EXPECT_TRUE(matches(bytes, entries.at(name)))
                << name << ": " << entries.at(name).size() << " bytes";
        }
    }
    EXPECT_EQ(names, expectedNames);
    for (const auto& [name, mode] : c.modes) {
        struct stat info {};
        ASSERT_EQ(lstat(scratch.pathOf(name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 07777, mode) << name;
        const uid_t owner = c.owners.contains(name) ? c.owners.at(name) : runner.uid;
        EXPECT_EQ(info.st_uid, owner) << name;
    }
    for (const auto& [name, mark] : c.marks) {
        char value[64];
        const ssize_t length =
            getxattr(scratch.pathOf(name).c_str(), "user.mark", value, sizeof value);
        EXPECT_EQ(std::string(value, static_cast<std::size_t>(std::max<ssize_t>(length, 0))), mark)
            << name;
    }
    if (runsProgram) {
        // Replaced, not written: the running program kept its own bytes.
        struct stat info {};
        ASSERT_EQ(stat(program.c_str(), &info), 0);
        EXPECT_NE(info.st_ino, programBefore.st_ino);
        EXPECT_EQ(entries.at("own/program").substr(262140), "ABCD");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedFolders,
                         ::testing::Combine(::testing::ValuesIn(cases),
                                            ::testing::Values(Runner{"Root", 0},
                                                              Runner{"User", 1000})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    std::get<1>(info.param).name;
                         });

// Stretches of one file moved within it, on the journal's way (a file with two names): each
// reads the file as it was, however the stretches overlap where they land, and in whichever
// order one covers another's bytes.
TEST(MovingWithinAFile, EveryKindOfOverlap) {
    // Larger than the 1 MiB buffer the bytes pass through, so that they move in pieces.
    constexpr std::size_t size = 4 << 20;
    constexpr std::size_t mib = 1 << 20;
    struct Move {
        const char* name;
        std::vector<std::pair<std::size_t, std::size_t>> stretches; // first byte, length
        std::vector<std::size_t> offsets;
    };
    const Move moves[] = {
        {"towards the end, overlapping", {{1000, 3 * mib}}, {mib / 2}},
        {"towards the start, overlapping", {{mib / 2, 3 * mib}}, {1000}},
        {"towards the end by a few bytes", {{0, 3 * mib + 5}}, {17}},
        {"two stretches swapped", {{0, mib + 300}, {2 * mib, mib + 300}}, {2 * mib, 0}},
        {"a chain, each covering the next one's bytes",
         {{0, mib + 1}, {mib + 1, mib + 1}, {2 * mib + 2, mib}},
         {mib + 1, 2 * mib + 2, 3 * mib + 3}},
        {"a later stretch covering an earlier one's bytes",
         {{3 * mib, mib / 2}, {0, 2 * mib}},
         {0, mib + mib / 2}},
    };
    for (const Move& move : moves) {
        ScratchFolder scratch;
        const std::string before = unrepeatingBytes(size + 7);
        scratch.write("f", before);
        ASSERT_EQ(link(scratch.pathOf("f").c_str(), scratch.pathOf("g").c_str()), 0);
        std::string ranges;
        std::string offsets;
        std::string expected = before;
        for (std::size_t i = 0; i < move.stretches.size(); ++i) {
            const auto [first, length] = move.stretches[i];
            if (i > 0) {
                ranges += ',';
                offsets += ',';
            }
            ranges += std::to_string(first) + "-" + std::to_string(first + length - 1);
            offsets += std::to_string(move.offsets[i]);
            expected.replace(move.offsets[i], length, before, first, length);
        }
        Invocation invocation{{"byterange", "patch", "f", ranges, "f", offsets}};
        invocation.folder = scratch.path;
        const Outcome outcome = runByterange(invocation);
        EXPECT_EQ(outcome.status, 0) << move.name << ": " << outcome.output;
        EXPECT_TRUE(scratch.read("g") == expected) << move.name;
        EXPECT_EQ(scratch.entries().size(), 2u) << move.name;
    }
}

// Peak memory of a run that moves most of a large file within itself, overlapping where it
// lands, on the ways that write a file where it is: under the journal (a file with two names)
// and in place (a folder the runner may not write). Bytes move through one buffer, so memory
// stays the same whatever the size.
TEST(MovingWithinAFile, PeakMemoryStaysSmall) {
    if (access("/usr/bin/time", X_OK) != 0) {
        GTEST_SKIP() << "needs GNU time (apt-get install time)";
    }
    constexpr std::size_t size = 96 << 20;
#ifdef BYTERANGE_SANITIZED
    // The sanitizers' shadow memory and quarantine count too; half the file still shows that no
    // copy of it is held.
    constexpr std::size_t limitKiB = 48 << 10;
#else
    constexpr std::size_t limitKiB = 16 << 10;
#endif
    struct Way {
        const char* name;
        bool inPlace; // a folder the runner may not write: needs root to run as another user
        std::vector<std::string> arguments;
    };
    const Way ways[] = {
        {"journal, towards the end", false, {"patch", "d/f", "0-67108863", "d/f", "33554432"}},
        {"journal, towards the start", false, {"patch", "d/f", "33554432-100663295", "d/f", "0"}},
        {"in place, towards the end", true, {"patch", "d/f", "0-67108863", "d/f", "33554432"}},
    };
    for (const Way& way : ways) {
        if (way.inPlace && geteuid() != 0) {
            continue;
        }
        ScratchFolder scratch;
        ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(scratch.pathOf("d").c_str(), 0755), 0);
        const std::string before = unrepeatingBytes(size);
        scratch.write("d/f", before);
        if (way.inPlace) {
            ASSERT_EQ(chown(scratch.pathOf("d/f").c_str(), 1000, 1000), 0);
            ASSERT_EQ(chmod(scratch.pathOf("d").c_str(), 0555), 0);
        } else {
            ASSERT_EQ(link(scratch.pathOf("d/f").c_str(), scratch.pathOf("d/g").c_str()), 0);
        }
        Invocation invocation{{"byterange"}};
        invocation.arguments.insert(invocation.arguments.end(), way.arguments.begin(),
                                    way.arguments.end());
        invocation.folder = scratch.path;
        const std::string peak = scratch.pathOf("peak");
        invocation.wrapper = {"/usr/bin/time", "-f", "%M", "-o", peak};
        if (way.inPlace) {
            for (const char* part :
                 {"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"}) {
                invocation.wrapper.push_back(part);
            }
        }
        const Outcome outcome = runByterange(invocation);
        EXPECT_EQ(outcome.status, 0) << way.name << ": " << outcome.output;
        std::string expected = before;
        const std::size_t from = std::stoul(way.arguments[2]);
        const std::size_t to = std::stoul(way.arguments[2].substr(way.arguments[2].find('-') + 1));
        expected.replace(std::stoul(way.arguments[4]), to - from + 1, before, from, to - from + 1);
        EXPECT_TRUE(scratch.read("d/f") == expected) << way.name;
        const std::size_t peakKiB = std::stoul(scratch.read("peak"));
        EXPECT_LT(peakKiB, limitKiB) << way.name;
        RecordProperty(std::string("peakKiB ") + way.name, static_cast<int>(peakKiB));
        ASSERT_EQ(chmod(scratch.pathOf("d").c_str(), 0755), 0);
    }
}

} // namespace
} // namespace byterange::testing
