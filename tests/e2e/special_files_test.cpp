// End-to-end tests of files that are not plain files in a plain folder: sparse files stay
// sparse, a device whose writes fail and a full disk are failures, pipes, FIFOs, devices and
// /proc files are read as far as the ranges ask, and a long path, a running program and a
// file in a read-only folder can be written.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/run_program.h"
#include "support/scratch_folder.h"

namespace byterange::testing {
namespace {

Outcome runIn(const std::string& folder, std::vector<std::string> arguments) {
    Invocation invocation{std::move(arguments)};
    invocation.folder = folder;
    return runByterange(invocation);
}

struct stat statusOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info;
}

// The first line a shell command prints; empty when it fails.
std::string firstLineOf(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    char line[4096] = "";
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    std::string text = got && status == 0 ? line : "";
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// A small file system of its own, full or nearly so; only root can mount one.
struct SmallFileSystem {
    ScratchFolder folder;
    std::string mountPoint = folder.pathOf("mnt");
    bool mounted = false;

    // `kind` is "tmpfs" (64 KiB) or "ext2" (4 MiB, in an image on a loop device).
    explicit SmallFileSystem(const std::string& kind) {
        if (geteuid() != 0 || mkdir(mountPoint.c_str(), 0755) != 0) {
            return;
        }
        if (kind == "tmpfs") {
            mounted = mount("byterange-test", mountPoint.c_str(), "tmpfs", 0, "size=64k") == 0;
            return;
        }
        const std::string image = folder.pathOf("fs.img");
        mounted = std::system(("truncate -s 4M " + image + " && mkfs.ext2 -q -F " + image +
                               " >/dev/null 2>&1 && mount -o loop " + image + " " + mountPoint +
                               " >/dev/null 2>&1")
                                  .c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted) {
            umount(mountPoint.c_str());
        }
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // Fills what room is left with one file.
    void fill() const {
        std::system(("head -c 16M /dev/zero > " + mountPoint + "/filler 2>/dev/null").c_str());
    }
};

TEST(SparseFiles, StaySparseThroughCopyAndPatch) {
    ScratchFolder scratch;
    constexpr off_t gibibyte = off_t{1} << 30;
    const int fd = open(scratch.pathOf("sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, gibibyte), 0);
    ASSERT_EQ(pwrite(fd, "data", 4, 5000000), 4);
    close(fd);
    scratch.write("four", "ABCD");
    constexpr blkcnt_t fewBlocks = 2048; // 1 MiB in 512-byte blocks
    ASSERT_LT(statusOf(scratch.pathOf("sparse")).st_blocks, fewBlocks)
        << "this file system cannot hold holes";

    EXPECT_EQ(runIn(scratch.path, {"byterange", "copy", "sparse", "0-1073741823", "copied"}).status,
              0);
    const struct stat copied = statusOf(scratch.pathOf("copied"));
    EXPECT_EQ(copied.st_size, gibibyte);
    EXPECT_LT(copied.st_blocks, fewBlocks);

    EXPECT_EQ(
        runIn(scratch.path, {"byterange", "patch", "four", "0-3", "sparse", "100000000"}).status,
        0);
    const struct stat patched = statusOf(scratch.pathOf("sparse"));
    EXPECT_EQ(patched.st_size, gibibyte);
    EXPECT_LT(patched.st_blocks, fewBlocks);
    char bytes[4] = {};
    const int check = open(scratch.pathOf("sparse").c_str(), O_RDONLY);
    EXPECT_EQ(pread(check, bytes, 4, 100000000), 4);
    EXPECT_EQ(std::string(bytes, 4), "ABCD");
    EXPECT_EQ(pread(check, bytes, 4, 5000000), 4);
    EXPECT_EQ(std::string(bytes, 4), "data");
    close(check);
}

TEST(FullDisk, BlockDeviceWhoseWritesFailIsAFailure) {
    SmallFileSystem full("ext2");
    if (!full.mounted) {
        GTEST_SKIP() << "cannot mount an ext2 image on a loop device here (needs root)";
    }
    // A device over a sparse file on a full file system: its writes fail when flushed.
    const std::string backing = full.mountPoint + "/backing";
    ASSERT_EQ(std::system(("truncate -s 4M " + backing).c_str()), 0);
    full.fill();
    const std::string device = firstLineOf("losetup -f --show " + backing + " 2>/dev/null");
    if (device.empty()) {
        GTEST_SKIP() << "no free loop device";
    }
    ScratchFolder scratch;
    scratch.write("src", countingBytes(256 << 10));
    const Outcome outcome = runIn(scratch.path, {"byterange", "copy", "src", "0-262143", device});
    std::system(("losetup -d " + device).c_str());
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_NE(outcome.output.find(": " + device + ": Input/output error\n"), std::string::npos)
        << outcome.output;
}

TEST(FullDisk, DanglingLinkLeavesNoHalfWrittenTarget) {
    // The same copy without /proc is a case of the shared-folder table, which hides /proc
    // from the run alone; this one keeps to a machine that has it.
    if (!haveProcFileSystem()) {
        GTEST_SKIP() << noProcFileSystem;
    }
    SmallFileSystem full("tmpfs");
    if (!full.mounted) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    }
    ScratchFolder scratch;
    scratch.write("src", countingBytes(1 << 20));
    const std::string link = full.mountPoint + "/link";
    ASSERT_EQ(symlink("target", link.c_str()), 0);
    const Outcome outcome = runIn(scratch.path, {"byterange", "copy", "src", "0-1048575", link});
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_NE(outcome.output.find(": " + link + ": No space left on device\n"), std::string::npos)
        << outcome.output;
    struct stat info {};
    EXPECT_EQ(lstat((full.mountPoint + "/target").c_str(), &info), -1) << "a half-written target";
    EXPECT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST(FullDisk, FileWithTwoNamesStaysWhole) {
    SmallFileSystem full("tmpfs");
    if (!full.mounted) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    }
    const std::string one = full.mountPoint + "/one";
    const std::string old = countingBytes(20000, 9);
    full.folder.write("mnt/one", old);
    ASSERT_EQ(link(one.c_str(), (full.mountPoint + "/two").c_str()), 0);
    full.fill();
    ScratchFolder scratch;
    scratch.write("src", countingBytes(100000, 1));
    // Longer than the file, and different in every byte: it cannot fit.
    const Outcome outcome = runIn(scratch.path, {"byterange", "copy", "src", "0-99999", one});
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_NE(outcome.output.find(": " + one + ": No space left on device\n"), std::string::npos)
        << outcome.output;
    EXPECT_TRUE(full.folder.read("mnt/one") == old);
    EXPECT_TRUE(full.folder.read("mnt/two") == old);
}

// Sources without a size of their own: the bytes read are the bytes asked for.
struct SizelessSource {
    const char* name;
    std::string path;
    std::string range;
    std::size_t size;      // of the output
    std::string beginning; // of the output
};

TEST(SizelessSources, GiveTheBytesAskedFor) {
    ScratchFolder scratch;
    // A pipe whose writer is gone, passed to the program as an open descriptor.
    int piped[2];
    ASSERT_EQ(pipe(piped), 0);
    ASSERT_EQ(write(piped[1], "abcdef", 6), 6);
    close(piped[1]);
    // A FIFO whose writer stays: only the range's bytes can be read, never its end.
    const std::string fifo = scratch.pathOf("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int fifoWriter = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(fifoWriter, 0);
    ASSERT_EQ(write(fifoWriter, "ghijkl", 6), 6);
    const SizelessSource sources[] = {
        {"Pipe", "/dev/fd/" + std::to_string(piped[0]), "0-1", 2, "ab"},
        {"Fifo", fifo, "1-2", 2, "hi"},
        {"ProcFile", "/proc/self/status", "0-5", 6, "Name:\t"},
        {"Zero", "/dev/zero", "0-9", 10, std::string(10, '\0')},
        {"Random", "/dev/urandom", "100-109,$FFFF-$FFFF", 11, ""},
    };
    // /dev/fd leads through /proc too.
    const bool procThere = haveProcFileSystem();
    for (const SizelessSource& source : sources) {
        if (!procThere &&
            (source.path.rfind("/dev/fd/", 0) == 0 || source.path.rfind("/proc/", 0) == 0)) {
            continue;
        }
        std::remove(scratch.pathOf("out").c_str());
        const Outcome outcome =
            runIn(scratch.path, {"byterange", "copy", source.path, source.range, "out"});
        EXPECT_EQ(outcome.status, 0) << source.name << ": " << outcome.output;
        const std::string out = scratch.read("out");
        EXPECT_EQ(out.size(), source.size) << source.name;
        EXPECT_EQ(out.substr(0, source.beginning.size()), source.beginning) << source.name;
    }
    close(piped[0]);
    close(fifoWriter);
    if (!procThere) {
        GTEST_SKIP() << noProcFileSystem << "; the pipe and /proc sources were not tried";
    }
}

TEST(LongPaths, NearTheLimitAreCopiedOntoAndPatched) {
    ScratchFolder scratch;
    scratch.write("src", "0123456789");
    // Folders of 200 letters each, until the file's path is a little short of PATH_MAX.
    std::string folder = scratch.path;
    const std::string step(200, 'd');
    while (folder.size() + 1 + step.size() + 1 + 8 < PATH_MAX - 40) {
        folder += "/" + step;
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    }
    const std::string file = folder + "/" + std::string(PATH_MAX - 2 - folder.size(), 'f');
    ASSERT_EQ(file.size(), static_cast<std::size_t>(PATH_MAX - 1));
    const std::string src = scratch.pathOf("src");
    EXPECT_EQ(runIn(scratch.path, {"byterange", "copy", src, "0-9", file}).status, 0);
    EXPECT_EQ(runIn(scratch.path, {"byterange", "copy", src, "5-9,0-4", file}).status, 0);
    EXPECT_EQ(runIn(scratch.path, {"byterange", "patch", src, "0-1", file, "8"}).status, 0);
    const int fd = open(file.c_str(), O_RDONLY);
    char bytes[16] = {};
    EXPECT_EQ(read(fd, bytes, sizeof bytes), 10);
    close(fd);
    EXPECT_EQ(std::string(bytes, 10), "5678901201");
    // Only the file in its folder: no temporary left.
    const std::map<std::string, std::string> files = scratch.entries();
    EXPECT_EQ(files.size(), 2u + (folder.size() - scratch.path.size()) / (step.size() + 1));
}

TEST(RunningProgram, IsReplacedByCopy) {
    // /proc shows when the program runs.
    if (!haveProcFileSystem()) {
        GTEST_SKIP() << noProcFileSystem;
    }
    ScratchFolder scratch;
    const std::string program = scratch.pathOf("program");
    ASSERT_EQ(std::system(("cp /bin/sleep " + program).c_str()), 0);
    const pid_t running = fork();
    if (running == 0) {
        execl(program.c_str(), "program", "30", static_cast<char*>(nullptr));
        std::perror("program");
        _exit(127);
    }
    // Running once the kernel shows the program as its executable.
    const std::string exe = "/proc/" + std::to_string(running) + "/exe";
    char target[4096];
    ssize_t length = 0;
    while ((length = readlink(exe.c_str(), target, sizeof target)) < 0 ||
           program != std::string(target, static_cast<std::size_t>(length))) {
        ASSERT_EQ(waitpid(running, nullptr, WNOHANG), 0) << "the program did not start";
        usleep(1000);
    }
    const int busy = open(program.c_str(), O_WRONLY);
    EXPECT_EQ(busy, -1);
    EXPECT_EQ(errno, ETXTBSY);
    scratch.write("src", "new program");
    const Outcome outcome = runIn(scratch.path, {"byterange", "copy", "src", "0-10", "program"});
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(scratch.read("program"), "new program");
    EXPECT_EQ(statusOf(program).st_mode & 07777, 0755u);
}

TEST(ReadOnlyFolder, WritableFileIsWrittenInPlace) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the program as another user";
    }
    ScratchFolder scratch;
    ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
    const std::string folder = scratch.pathOf("locked");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    scratch.write("locked/f", "0123456789");
    scratch.write("src", "ABCDEFGHIJKLMNOP");
    for (const std::string& path : {folder, folder + "/f"}) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const ino_t inode = statusOf(folder + "/f").st_ino;
    struct Step {
        std::vector<std::string> arguments;
        std::string bytes;
    };
    const Step steps[] = {
        {{"patch", "src", "0-3", "locked/f", "2"}, "01ABCD6789"},
        {{"copy", "src", "0-15", "locked/f"}, "ABCDEFGHIJKLMNOP"},
        {{"copy", "src", "2-5", "locked/f"}, "CDEF"},
    };
    for (const Step& step : steps) {
        Invocation invocation{{"byterange"}};
        invocation.arguments.insert(invocation.arguments.end(), step.arguments.begin(),
                                    step.arguments.end());
        invocation.folder = scratch.path;
        invocation.wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                              "--clear-groups"};
        const Outcome outcome = runByterange(invocation);
        EXPECT_EQ(outcome.status, 0) << step.arguments[0] << ": " << outcome.output;
        EXPECT_EQ(scratch.read("locked/f"), step.bytes) << step.arguments[0];
        EXPECT_EQ(statusOf(folder + "/f").st_ino, inode) << step.arguments[0];
    }
}

} // namespace
} // namespace byterange::testing
