// Where a file system cannot make unnamed files, the new file has a hidden name while it is
// written: a run interrupted by SIGINT, SIGTERM, SIGHUP or SIGQUIT removes it before it ends
// as the signal would, and a signal that comes while the names are swapped waits until the
// swap is complete.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "fileio/file_access.h"
#include "fileio/posix/posix_calls.h"
#include "support/scratch_folder.h"

namespace byterange {
namespace {

using testing::countingBytes;
using testing::ScratchFolder;

const PosixCalls real = realPosixCalls();
int signalToRaise = 0;

// The calls of a file system without O_TMPFILE, where the signal comes while the new file is
// written, or just before it takes the old one's place.
PosixCalls callsWithoutUnnamedFiles(bool whileSwapping) {
    PosixCalls calls = real;
    calls.openat = [](int folder, const char* name, int flags, mode_t mode) {
        if ((flags & O_TMPFILE) == O_TMPFILE) {
            errno = EOPNOTSUPP;
            return -1;
        }
        return real.openat(folder, name, flags, mode);
    };
    if (whileSwapping) {
        calls.renameat2 = [](int from, const char* fromName, int to, const char* toName,
                             unsigned flags) {
            raise(signalToRaise);
            return real.renameat2(from, fromName, to, toName, flags);
        };
    } else {
        calls.copyFileRange = [](int in, off_t* inAt, int out, off_t* outAt, size_t length,
                                 unsigned flags) -> ssize_t {
            raise(signalToRaise);
            return real.copyFileRange(in, inAt, out, outAt, length, flags);
        };
    }
    return calls;
}

void copyWhole(const std::string& from, const std::string& to) {
    const FileContents source = readWholeFile(from);
    const FileSlice all{&source, 0, source.size};
    writeWholeFile(to, {&all, 1});
}

TEST(NamedTemporary, GoesWithTheRunThatASignalEnds) {
    const std::string source = countingBytes(300 << 10, 1);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        for (const bool whileSwapping : {false, true}) {
            const std::string what =
                std::string(strsignal(signalNumber)) + (whileSwapping ? " while swapping" : "");
            ScratchFolder scratch;
            scratch.write("src", source);
            scratch.write("dst", "old contents");
            signalToRaise = signalNumber;
            EXPECT_EXIT(
                {
                    posixCalls = callsWithoutUnnamedFiles(whileSwapping);
                    copyWhole(scratch.pathOf("src"), scratch.pathOf("dst"));
                    std::_Exit(0);
                },
                ::testing::KilledBySignal(signalNumber), "")
                << what;
            // Killed while writing: the old file; killed while swapping: the swap completed.
            const std::string dst = whileSwapping ? source : "old contents";
            EXPECT_TRUE(scratch.entries() ==
                        (std::map<std::string, std::string>{{"src", source}, {"dst", dst}}))
                << what;
        }
    }
}

} // namespace
} // namespace byterange
