// End-to-end reliability: many runs patching one file at once never lose an update, and
// standard output that fails (a closed pipe, a full disk, a pipe that would block) never
// changes the status or the files.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "e2e/run_program.h"
#include "support/scratch_folder.h"

namespace byterange::testing {
namespace {

// Starts the program with standard output on `outFd`, without waiting for it.
pid_t start(const std::vector<std::string>& arguments, const std::string& folder, int outFd) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    char locale[] = "LC_ALL=C.UTF-8";
    // The journals of killed runs go to the test program's own state folder.
    const char* stateHome = std::getenv("XDG_STATE_HOME");
    std::string state = std::string("XDG_STATE_HOME=") + (stateHome != nullptr ? stateHome : "");
    char* envp[] = {locale, stateHome != nullptr ? state.data() : nullptr, nullptr};
    const pid_t child = fork();
    if (child == 0) {
        dup2(outFd, STDOUT_FILENO);
        if (chdir(folder.c_str()) != 0) {
            _exit(126);
        }
        execve(BYTERANGE_PROGRAM, argv.data(), envp);
        _exit(127);
    }
    return child;
}

int waitFor(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Built by appending: g++ 12 warns wrongly (-Wrestrict) about "s" + std::to_string(i).
std::string sourceName(int i) {
    std::string name = "s";
    name += std::to_string(i);
    return name;
}

TEST(Concurrency, FiftyPatchesOfOneFileLoseNoUpdate) {
    constexpr int runs = 50;
    ScratchFolder scratch;
    ScratchFolder logs;
    const std::string original(runs, '.');
    scratch.write("dst.bin", original);
    for (int i = 0; i < runs; ++i) {
        scratch.write(sourceName(i), std::string(1, static_cast<char>('A' + i)));
    }
    std::vector<pid_t> children;
    for (int i = 0; i < runs; ++i) {
        const int out = open(logs.pathOf(std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
        children.push_back(
            start({"byterange", "patch", sourceName(i), "0-0", "dst.bin", std::to_string(i)},
                  scratch.path, out));
        close(out);
    }
    int succeeded = 0;
    const std::string result = [&] {
        std::vector<int> statuses;
        for (const pid_t child : children) {
            statuses.push_back(waitFor(child));
        }
        const std::string bytes = scratch.read("dst.bin");
        for (int i = 0; i < runs; ++i) {
            const std::string log = logs.read(std::to_string(i));
            if (statuses[i] == 0) {
                ++succeeded;
                EXPECT_EQ(bytes[i], 'A' + i) << "run " << i << " succeeded but its byte is gone";
            } else {
                EXPECT_EQ(statuses[i], 1) << log;
                EXPECT_EQ(log.rfind("file error@", 0), 0u) << log;
            }
        }
        return bytes;
    }();
    EXPECT_EQ(result.size(), original.size());
    EXPECT_GT(succeeded, 0);
    // Only the destination and the sources: no temporary file left.
    EXPECT_EQ(scratch.entries().size(), static_cast<std::size_t>(runs + 1));
}

// Real runs killed at random moments: a journaled patch (256 KiB into 4 MiB) and a replacement
// (a whole new 4 MiB). After the next run has opened the file it holds the old bytes or the
// new ones, whole, and nothing else is left in the folder.
TEST(Killed, RunsKilledAtRandomMomentsLeaveOldOrNew) {
    constexpr std::size_t size = 4 << 20;
    ScratchFolder scratch;
    const std::string before = countingBytes(size, 100);
    const std::string source = countingBytes(size, 1);
    scratch.write("src.bin", source);
    std::string patched = before;
    patched.replace(4096, 256 << 10, source.substr(0, 256 << 10));
    struct Way {
        std::vector<std::string> arguments;
        const std::string& after;
    };
    const Way ways[] = {
        {{"byterange", "patch", "src.bin", "0-$3FFFF", "dst.bin", "4096"}, patched},
        {{"byterange", "copy", "src.bin", "0-$3FFFFF", "dst.bin"}, source},
    };
    // How long each way takes here whole, so that the kills fall before, during and after.
    long durations[2];
    for (int i = 0; i < 2; ++i) {
        scratch.write("dst.bin", before);
        timespec start{};
        timespec end{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        const int out = open("/dev/null", O_WRONLY);
        EXPECT_EQ(waitFor(byterange::testing::start(ways[i].arguments, scratch.path, out)), 0);
        close(out);
        clock_gettime(CLOCK_MONOTONIC, &end);
        durations[i] = (end.tv_sec - start.tv_sec) * 1000000 + (end.tv_nsec - start.tv_nsec) / 1000;
    }
    std::srand(12345);
    int sawOld = 0;
    int sawNew = 0;
    for (int round = 0; round < 24; ++round) {
        const Way& way = ways[round % 2];
        scratch.write("dst.bin", before);
        const int out = open("/dev/null", O_WRONLY);
        const pid_t child = start(way.arguments, scratch.path, out);
        close(out);
        usleep(static_cast<useconds_t>(std::rand() % (durations[round % 2] * 3 / 2 + 1)));
        kill(child, SIGKILL);
        waitFor(child);
        // The next run opens the file (its copy of one byte is of no interest).
        const int quiet = open("/dev/null", O_WRONLY);
        EXPECT_EQ(waitFor(start({"byterange", "copy", "dst.bin", "0-0", "probe.bin"}, scratch.path,
                                quiet)),
                  0);
        close(quiet);
        const std::string bytes = scratch.read("dst.bin");
        EXPECT_TRUE(bytes == before || bytes == way.after) << "round " << round;
        (bytes == before ? sawOld : sawNew) += 1;
        const auto entries = scratch.entries();
        EXPECT_EQ(entries.size(), 3u) << "round " << round << ": something was left behind";
    }
    RecordProperty("old", sawOld);
    RecordProperty("new", sawNew);
}

struct BrokenOutputCase {
    const char* name;
    std::function<int()> openOutput; // the descriptor standard output gets
};

class BrokenOutput : public ::testing::TestWithParam<BrokenOutputCase> {};

TEST_P(BrokenOutput, NeitherStatusNorFilesChange) {
    ScratchFolder scratch;
    scratch.write("src.bin", countingBytes(100));
    // Enough trace lines to fill any pipe buffer several times over.
    std::string ranges = "0-99";
    for (int i = 0; i < 5000; ++i) {
        ranges += ",1-2";
    }
    const int out = GetParam().openOutput();
    ASSERT_GE(out, 0);
    const pid_t child =
        start({"byterange", "copy", "src.bin", ranges, "out.bin"}, scratch.path, out);
    close(out);
    EXPECT_EQ(waitFor(child), 0);
    std::string expected = countingBytes(100);
    for (int i = 0; i < 5000; ++i) {
        expected += countingBytes(2, 1);
    }
    EXPECT_TRUE(scratch.read("out.bin") == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenOutput,
    ::testing::Values(BrokenOutputCase{"ClosedPipe",
                                       [] {
                                           int fds[2];
                                           if (pipe(fds) != 0) {
                                               return -1;
                                           }
                                           close(fds[0]); // nobody reads: EPIPE
                                           return fds[1];
                                       }},
                      BrokenOutputCase{"FullDisk", [] { return open("/dev/full", O_WRONLY); }},
                      BrokenOutputCase{"PipeThatWouldBlock",
                                       [] {
                                           int fds[2];
                                           if (pipe(fds) != 0) {
                                               return -1;
                                           }
                                           // Nobody reads until the run is over: writes fail with
                                           // EAGAIN once the pipe is full. The read end leaks with
                                           // the test.
                                           fcntl(fds[1], F_SETFL, O_NONBLOCK);
                                           return fds[1];
                                       }}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace byterange::testing
