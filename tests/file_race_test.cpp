// Races with another program: while a patch is written, another program acts on the file
// before one system call of the write, every call in turn: it points the link that names the
// file elsewhere, saves the file as an editor does (a new file renamed over it), deletes it,
// writes into it or cuts it short. Whatever the moment, the other program's work survives, and
// the file holds either the patch or, with a clear failure, what it held before.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <optional>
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

// How the patch is written: a large share replaces the file, a small one is journaled in
// place, and on a file system with shared extents the new file starts as a clone; and where:
// also on file systems whose times are too coarse to tell two changes apart.
struct Way {
    const char* name;
    std::size_t patchLength;
    FileSystemKind fileSystem;
    // Written in place: once the space for its bytes is reserved, the patch's writes and
    // another program's truncation meet in the same file, as any two programs writing one
    // file do.
    bool inPlace;
};

constexpr std::size_t fileSize = 64 << 10;
const std::string oldBytes = countingBytes(fileSize, 100);
const std::string sourceBytes = countingBytes(fileSize, 1);
const std::string otherBytes = "the other program's file";
const std::string editorBytes = "saved by an editor meanwhile";

std::string patched(const Way& way) {
    std::string bytes = oldBytes;
    bytes.replace(1000, way.patchLength, sourceBytes.substr(5, way.patchLength));
    return bytes;
}

// The files of a run: `target`, named by the symbolic link `link` the patch is given, the
// source `src` and an unrelated file `other`. Absent entries are left out.
using Files = std::map<std::string, std::string>;

struct Action {
    const char* name;
    std::function<void(const ScratchFolder&)> act;
    // The files afterwards, given what `target` held when the other program was done (old or
    // patched): the other program's work applied to it.
    std::function<Files(const std::string& target)> after;
    // Cannot be told apart from the patch's own writes in a file written in place.
    bool meetsWritesInPlace = false;
    // Takes the file away from its name: a patch written in place after this would go where
    // nobody sees it, so before the patch's writes begin, it must fail instead.
    bool takesTheName = false;
};

Files filesWith(const std::string& target) {
    Files files = {{"src", sourceBytes}, {"other", otherBytes}, {"link", "<link>"}};
    files["target"] = target;
    return files;
}

// Files shown briefly: their names with sizes and a hash of their bytes.
std::map<std::string, std::string> brief(const Files& files) {
    std::map<std::string, std::string> shown;
    for (const auto& [name, bytes] : files) {
        shown[name] = std::to_string(bytes.size()) + " bytes #" +
                      std::to_string(std::hash<std::string>{}(bytes) % 100000);
    }
    return shown;
}

void require(bool done, const char* what) {
    if (!done) {
        throw std::runtime_error(std::string("the other program failed to ") + what);
    }
}

const Action actions[] = {
    {"RetargetLink",
     [](const ScratchFolder& s) {
         require(symlink("other", s.pathOf("link.new").c_str()) == 0 &&
                     rename(s.pathOf("link.new").c_str(), s.pathOf("link").c_str()) == 0,
                 "retarget the link");
     },
     filesWith},
    {"EditorSave",
     [](const ScratchFolder& s) {
         s.write("target.new", editorBytes);
         require(rename(s.pathOf("target.new").c_str(), s.pathOf("target").c_str()) == 0, "save");
     },
     [](const std::string&) { return filesWith(editorBytes); }, false, true},
    {"Delete",
     [](const ScratchFolder& s) { require(unlink(s.pathOf("target").c_str()) == 0, "delete"); },
     [](const std::string&) {
         Files files = filesWith("");
         files.erase("target");
         return files;
     },
     false, true},
    {"WriteInto",
     [](const ScratchFolder& s) {
         const int fd = open(s.pathOf("target").c_str(), O_WRONLY);
         require(fd >= 0 && pwrite(fd, "OTHER", 5, 0) == 5, "write");
         close(fd);
     },
     [](const std::string& target) { return filesWith("OTHER" + target.substr(5)); }},
    {"Truncate",
     [](const ScratchFolder& s) {
         require(truncate(s.pathOf("target").c_str(), 100) == 0, "truncate");
     },
     [](const std::string& target) { return filesWith(target.substr(0, 100)); }, true},
};

// The patch as the command makes it, of the file named `name`.
void runPatch(const ScratchFolder& scratch, const std::string& name, const Way& way,
              bool withOtherProgram) {
    const std::string path = scratch.pathOf(name);
    const std::string src = scratch.pathOf("src"); // outlives the view the read keeps of it
    const FileContents source = readWholeFile(src);
    const FileContents destination = readWholeFile(path);
    SliceOverlay overlay = overlayOf(destination);
    placeSlice(overlay, 1000, {&source, 5, way.patchLength});
    seen = 0;
    posixCalls = callsWithOtherProgram();
    if (!withOtherProgram) {
        actAt = 0;
    }
    try {
        writeWholeFile(path, overlaySlices(overlay));
    } catch (...) {
        posixCalls = real;
        throw;
    }
    posixCalls = real;
}

void prepare(const ScratchFolder& scratch) {
    scratch.write("src", sourceBytes);
    scratch.write("target", oldBytes);
    scratch.write("other", otherBytes);
    ASSERT_EQ(symlink("target", scratch.pathOf("link").c_str()), 0);
}

void PrintTo(const Way& way, std::ostream* out) {
    *out << way.name;
}

class FileRace : public ::testing::TestWithParam<Way> {
  protected:
    std::optional<ScratchFileSystem> fileSystem;
    std::string base;

    void SetUp() override {
        fileSystem.emplace(GetParam().fileSystem);
        if (fileSystem->base.empty()) {
            GTEST_SKIP() << fileSystem->unavailable;
        }
        base = fileSystem->base;
    }
    void TearDown() override {
        posixCalls = real;
        otherProgram = nullptr;
    }
};

// The failures a run may end with when another program changed its file: the file was cut
// short while its bytes were read, or the change was found before anything was written.
bool isClearFailure(const std::string& message, const std::string& path) {
    return message == path + ": changed by another program during this run; nothing was written" ||
           message == path + ": file ended before the size it had when it was opened";
}

TEST_P(FileRace, OtherProgramActsBeforeAnyCallOfTheWrite) {
    const Way& way = GetParam();
    int tried = 0;
    // The file named directly, and through the symbolic link.
    for (const std::string name : {"target", "link"}) {
        int calls = 0;
        // The first call that writes anything: the reservation of space in the file, or
        // the journal's creation where no space needs reserving.
        int reservation = 0;
        {
            ScratchFolder scratch(base);
            prepare(scratch);
            callNames.clear();
            runPatch(scratch, name, way, false);
            calls = seen;
            ASSERT_EQ(brief(scratch.entries()), brief(filesWith(patched(way)))) << name;
            reservation = calls + 1;
            for (int call = calls; call >= 1; --call) {
                const bool writes = callNames[call - 1] == "fallocate" ||
                                    (way.inPlace && callNames[call - 1] == "openat");
                reservation = writes ? call : reservation;
            }
        }
        int failures = 0;
        for (const Action& action : actions) {
            for (int step = 1; step <= calls; ++step) {
                if (way.inPlace && action.meetsWritesInPlace && step >= reservation) {
                    break;
                }
                ScratchFolder scratch(base);
                prepare(scratch);
                const std::string what = name + ": " + action.name + " before call " +
                                         std::to_string(step) + " (" + callNames[step - 1] + ")";
                otherProgram = [&] { action.act(scratch); };
                actAt = step;
                std::string message;
                try {
                    runPatch(scratch, name, way, true);
                } catch (const Failure& failure) {
                    message = failure.message;
                }
                ++tried;
                EXPECT_GE(seen, step) << what << ": the other program never acted";
                if (message.empty()) {
                    EXPECT_FALSE(way.inPlace && action.takesTheName && step < reservation)
                        << what << ": patched a file no longer under its name";
                    EXPECT_EQ(brief(scratch.entries()), brief(action.after(patched(way)))) << what;
                } else {
                    ++failures;
                    EXPECT_TRUE(isClearFailure(message, scratch.pathOf(name)))
                        << what << ": " << message;
                    EXPECT_EQ(brief(scratch.entries()), brief(action.after(oldBytes))) << what;
                }
            }
        }
        // Most moments come before the file is written: those runs must have failed.
        EXPECT_GT(failures, calls) << name;
    }
    RecordProperty("runs", tried);
}

using enum FileSystemKind;

INSTANTIATE_TEST_SUITE_P(Ways, FileRace,
                         ::testing::Values(Way{"Replace", 48 << 10, Temporary, false},
                                           Way{"Journal", 4 << 10, Temporary, true},
                                           Way{"Clone", 4 << 10, SharedExtents, false},
                                           Way{"ReplaceOnExt4", 48 << 10, Ext4, false},
                                           Way{"JournalOnExt4", 4 << 10, Ext4, true},
                                           Way{"ReplaceOnExt2", 48 << 10, Ext2, false},
                                           Way{"JournalOnExt2", 4 << 10, Ext2, true},
                                           Way{"ReplaceOnDevtmpfs", 48 << 10, Devtmpfs, false},
                                           Way{"JournalOnDevtmpfs", 4 << 10, Devtmpfs, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace byterange
