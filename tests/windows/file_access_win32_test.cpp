// Tests of whole-file access on Windows: existence, reads and their failures with the
// system's texts, and replacement that keeps the old file whole on every failure, follows
// links, writes devices and multiply linked files in place, and leaves no temporary file.
#include "fileio/file_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "console/failure.h"
#include "fileio/win32/files_win32.h"
#include "journal_files_win32.h"
#include "support/scratch_folder.h"
#include "support_win32.h"

namespace byterange {
namespace {

using Files = std::map<std::string, std::string>;
using testing::countingBytes;
using testing::HeldFile;
using testing::journalOf;
using testing::liveJournal;
using testing::ScratchFolder;
using testing::systemMessage;
using testing::toUtf16;

// Runs `action` and returns the failure it raises.
template <typename Action> Failure failureOf(Action action) {
    try {
        action();
    } catch (const Failure& failure) {
        return failure;
    }
    ADD_FAILURE() << "no failure";
    return Failure(FailureKind::Plain, "");
}

// The file failure for `path` and the system's error `code`.
void expectFileFailure(const Failure& failure, const std::string& path, DWORD code) {
    EXPECT_EQ(failure.kind, FailureKind::File) << failure.message;
    EXPECT_EQ(static_cast<DWORD>(failure.errorCode), code) << failure.message;
    const std::string text = systemMessage(code);
    EXPECT_EQ(failure.message, text.empty() ? path : path + ": " + text);
}

// The whole of `from` written to `to` through the file layer.
void copyWhole(const std::string& from, const std::string& to) {
    const FileContents source = readWholeFile(from);
    const FileSlice all{&source, 0, source.size};
    writeWholeFile(to, {&all, source.size > 0 ? 1u : 0u});
}

class FileAccess : public ::testing::Test {
  protected:
    ScratchFolder scratch;
    std::string at(const std::string& name) const { return scratch.pathOf(name); }
    std::wstring wideAt(const std::string& name) const { return toUtf16(at(name)).value(); }
    DWORD attributesOf(const std::string& name) const {
        return GetFileAttributesW(wideAt(name).c_str());
    }
    void patchSixteenBytesInPlace(const std::string& old);
};

TEST_F(FileAccess, Existence) {
    scratch.write("f", "x");
    EXPECT_TRUE(fileExists(at("f")));
    EXPECT_TRUE(fileExists(scratch.path));
    EXPECT_FALSE(fileExists(at("missing")));
    EXPECT_FALSE(fileExists(""));
    EXPECT_FALSE(fileExists(at("f") + "/below"));
}

TEST_F(FileAccess, ReadsAndReplacesWholeFiles) {
    scratch.write("out", std::string(100000, 'o'));
    for (const std::size_t size : {0u, 1u, 70000u}) {
        scratch.write("in", countingBytes(size));
        EXPECT_EQ(readWholeFile(at("in")).size, size);
        copyWhole(at("in"), at("out"));
        // A longer old file is cut to the new length, and no temporary file stays behind.
        EXPECT_EQ(scratch.entries(),
                  (Files{{"in", countingBytes(size)}, {"out", countingBytes(size)}}));
    }
}

TEST_F(FileAccess, WritesSlicesInOrderIncludingBytesOfTheDestinationItself) {
    scratch.write("a", "abcdef");
    scratch.write("f", "ABCDefgh");
    const FileContents a = readWholeFile(at("a"));
    const FileContents f = readWholeFile(at("f"));
    const FileSlice slices[] = {{&f, 4, 4}, {&a, 1, 2}, {&f, 0, 4}};
    writeWholeFile(at("f"), slices);
    EXPECT_EQ(scratch.read("f"), "efghbcABCD");
}

TEST_F(FileAccess, ReplacementKeepsTheAttributes) {
    scratch.write("in", "new");
    scratch.write("out", "old");
    if (!SetFileAttributesW(wideAt("out").c_str(), FILE_ATTRIBUTE_HIDDEN) ||
        !(attributesOf("out") & FILE_ATTRIBUTE_HIDDEN)) {
        GTEST_SKIP() << "this file system keeps no hidden attribute";
    }
    copyWhole(at("in"), at("out"));
    EXPECT_EQ(scratch.read("out"), "new");
    EXPECT_TRUE(attributesOf("out") & FILE_ATTRIBUTE_HIDDEN);
}

enum class Setup { Nothing, File, Folder };

struct ReadFailureCase {
    const char* name;
    Setup setup;
    DWORD heldAccess; // 0: nobody else holds the file
    DWORD heldSharing;
    DWORD error;
};

TEST_F(FileAccess, ReadFailuresNameThePathAndTheSystemText) {
    const ReadFailureCase cases[] = {
        {"missing", Setup::Nothing, 0, 0, ERROR_FILE_NOT_FOUND},
        {"folder", Setup::Folder, 0, 0, ERROR_ACCESS_DENIED},
        {"held", Setup::File, GENERIC_READ, 0, ERROR_SHARING_VIOLATION},
        {"written", Setup::File, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
         ERROR_SHARING_VIOLATION},
    };
    for (const ReadFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup == Setup::File) {
            scratch.write(c.name, "bytes");
        } else if (c.setup == Setup::Folder) {
            ASSERT_TRUE(CreateDirectoryW(wideAt(c.name).c_str(), nullptr));
        }
        std::optional<HeldFile> held;
        if (c.heldAccess != 0) {
            held.emplace(wideAt(c.name), c.heldAccess, c.heldSharing);
        }
        expectFileFailure(failureOf([&] { readWholeFile(at(c.name)); }), at(c.name), c.error);
    }
}

struct WriteFailureCase {
    const char* name;
    const char* destination;
    Setup setup;
    DWORD heldAccess; // 0: nobody else holds the destination
    DWORD heldSharing;
    DWORD error;
};

TEST_F(FileAccess, WriteFailuresLeaveEverythingAsItWas) {
    const WriteFailureCase cases[] = {
        {"HeldForReading", "out", Setup::File, GENERIC_READ, FILE_SHARE_READ,
         ERROR_SHARING_VIOLATION},
        // A write shares the file with nobody, however much the other side shares.
        {"HeldSharingEverything", "out", Setup::File, GENERIC_READ,
         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, ERROR_SHARING_VIOLATION},
        {"Folder", "sub", Setup::Folder, 0, 0, ERROR_ACCESS_DENIED},
        {"MissingFolder", "no/out", Setup::Nothing, 0, 0, ERROR_PATH_NOT_FOUND},
    };
    scratch.write("in", "new contents");
    for (const WriteFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup == Setup::File) {
            scratch.write(c.destination, "old");
        } else if (c.setup == Setup::Folder) {
            ASSERT_TRUE(CreateDirectoryW(wideAt(c.destination).c_str(), nullptr));
        }
        const Files before = scratch.entries();
        std::optional<HeldFile> held;
        if (c.heldAccess != 0) {
            held.emplace(wideAt(c.destination), c.heldAccess, c.heldSharing);
        }
        expectFileFailure(failureOf([&] { copyWhole(at("in"), at(c.destination)); }),
                          at(c.destination), c.error);
        held.reset();
        EXPECT_EQ(scratch.entries(), before);
    }
}

TEST_F(FileAccess, ReadOnlyFileIsNotReplaced) {
    scratch.write("in", "new");
    scratch.write("out", "old");
    ASSERT_TRUE(SetFileAttributesW(wideAt("out").c_str(), FILE_ATTRIBUTE_READONLY));
    if (!(attributesOf("out") & FILE_ATTRIBUTE_READONLY)) {
        GTEST_SKIP() << "this file system keeps no read-only attribute";
    }
    const Failure failure = failureOf([&] { copyWhole(at("in"), at("out")); });
    SetFileAttributesW(wideAt("out").c_str(), FILE_ATTRIBUTE_NORMAL);
    expectFileFailure(failure, at("out"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(scratch.entries(), (Files{{"in", "new"}, {"out", "old"}}));
}

TEST_F(FileAccess, FilesOf4GiBAndMoreAreRefusedAtTheSize) {
    for (const LONGLONG size : {4294967295LL, 4294967296LL}) {
        {
            // Only the end is set and nothing is written, so this is quick and takes no room.
            const HANDLE file = CreateFileW(wideAt("big").c_str(), GENERIC_WRITE, 0, nullptr,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            LARGE_INTEGER end{};
            end.QuadPart = size;
            const bool sized =
                SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
            CloseHandle(file);
            ASSERT_TRUE(sized);
        }
        expectFileFailure(failureOf([&] { readWholeFile(at("big")); }), at("big"),
                          ERROR_FILE_TOO_LARGE);
        DeleteFileW(wideAt("big").c_str());
    }
}

TEST_F(FileAccess, DeviceIsWrittenInPlace) {
    scratch.write("in", "to nowhere");
    copyWhole(at("in"), at("NUL"));
    EXPECT_EQ(scratch.entries(), (Files{{"in", "to nowhere"}}));
}

TEST_F(FileAccess, FileWithSeveralNamesIsWrittenInPlace) {
    scratch.write("in", "new");
    scratch.write("a", "old");
    if (!CreateHardLinkW(wideAt("b").c_str(), wideAt("a").c_str(), nullptr)) {
        GTEST_SKIP() << "no hard links here";
    }
    copyWhole(at("in"), at("a"));
    EXPECT_EQ(scratch.entries(), (Files{{"in", "new"}, {"a", "new"}, {"b", "new"}}));
}

// A file with several names, written in place: each row writes slices of the file itself
// ("f") and of another file ("in") to "f", as a patch or a copy onto it would.
struct InPlaceCase {
    const char* name;
    std::vector<std::tuple<bool, std::uint64_t, std::uint64_t>> slices; // from f?, offset, length
    std::string result;
};

TEST_F(FileAccess, FileWithSeveralNamesIsWrittenInPlaceWhateverItsSlices) {
    const InPlaceCase cases[] = {
        {"Patch", {{true, 0, 2}, {false, 0, 3}, {true, 5, 3}}, "ABxyzFGH"},
        {"Longer", {{false, 0, 6}, {true, 0, 8}}, "xyzuvwABCDEFGH"},
        {"Shorter", {{false, 1, 2}}, "yz"},
        // Bytes of the file itself that move are read before anything is overwritten.
        {"OwnBytesMove", {{true, 4, 4}, {true, 0, 4}}, "EFGHABCD"},
        {"OwnBytesOverlap", {{true, 1, 7}, {false, 0, 1}}, "BCDEFGHx"},
        {"Empty", {}, ""},
    };
    scratch.write("in", "xyzuvw");
    for (const InPlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        scratch.write("f", "ABCDEFGH");
        DeleteFileW(wideAt("g").c_str());
        if (!CreateHardLinkW(wideAt("g").c_str(), wideAt("f").c_str(), nullptr)) {
            GTEST_SKIP() << "no hard links here";
        }
        {
            const FileContents in = readWholeFile(at("in"));
            const FileContents f = readWholeFile(at("f"));
            std::vector<FileSlice> slices;
            for (const auto& [fromF, offset, length] : c.slices) {
                slices.push_back({fromF ? &f : &in, offset, length});
            }
            writeWholeFile(at("f"), slices);
        }
        EXPECT_EQ(scratch.entries(), (Files{{"in", "xyzuvw"}, {"f", c.result}, {"g", c.result}}));
    }
}

TEST_F(FileAccess, ReadOnlyFileThatWasReadIsNotReplaced) {
    scratch.write("out", "old");
    ASSERT_TRUE(SetFileAttributesW(wideAt("out").c_str(), FILE_ATTRIBUTE_READONLY));
    if (!(attributesOf("out") & FILE_ATTRIBUTE_READONLY)) {
        GTEST_SKIP() << "this file system keeps no read-only attribute";
    }
    const Failure failure = failureOf([&] {
        const FileContents out = readWholeFile(at("out"));
        const FileSlice slice{&out, 1, 2};
        writeWholeFile(at("out"), {&slice, 1});
    });
    SetFileAttributesW(wideAt("out").c_str(), FILE_ATTRIBUTE_NORMAL);
    expectFileFailure(failure, at("out"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(scratch.entries(), (Files{{"out", "old"}}));
}

TEST_F(FileAccess, FileThatWasReadStaysSharedForReadingOnlyUntilItIsClosed) {
    scratch.write("f", "bytes");
    {
        const FileContents f = readWholeFile(at("f"));
        const HANDLE reader = CreateFileW(wideAt("f").c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(reader, INVALID_HANDLE_VALUE);
        CloseHandle(reader);
        for (const DWORD access : {DWORD{GENERIC_WRITE}, DWORD{DELETE}}) {
            const HANDLE writer = CreateFileW(
                wideAt("f").c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                nullptr, OPEN_EXISTING, 0, nullptr);
            EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << access;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
            CloseHandle(writer);
        }
    }
    HeldFile writer(wideAt("f"), GENERIC_WRITE, 0);
}

TEST_F(FileAccess, PathsLongerThanMaxPathAreWrittenWhereTheSystemTakesThem) {
    std::string folder = scratch.path;
    while (folder.size() < MAX_PATH + 40) {
        folder += "/" + std::string(60, 'd');
        ASSERT_TRUE(CreateDirectoryW(toUtf16(folder).value().c_str(), nullptr));
    }
    scratch.write("in", "new");
    const std::string out = folder + "/out";
    copyWhole(at("in"), out);
    copyWhole(at("in"), out);
    EXPECT_EQ(testing::readBytes(toUtf16(out).value()), "new");
}

TEST_F(FileAccess, SymbolicLinkIsFollowedAndKept) {
    scratch.write("in", "new");
    scratch.write("target", "old");
    // Some systems (Wine among them) report success without making a link.
    if (!CreateSymbolicLinkW(wideAt("link").c_str(), L"target", 0) ||
        attributesOf("link") == INVALID_FILE_ATTRIBUTES ||
        !(attributesOf("link") & FILE_ATTRIBUTE_REPARSE_POINT)) {
        GTEST_SKIP() << "no symbolic links here";
    }
    copyWhole(at("in"), at("link"));
    EXPECT_EQ(scratch.read("target"), "new");
    EXPECT_TRUE(attributesOf("link") & FILE_ATTRIBUTE_REPARSE_POINT);
}

// byterange.exe, which the build puts beside the test program, run to its end in `folder`
// with its output dropped; its exit code.
DWORD runProgram(const std::wstring& arguments, const std::string& folder) {
    std::wstring program(32768, L'\0');
    program.resize(GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size())));
    program = program.substr(0, program.find_last_of(L"\\/") + 1) + L"byterange.exe";
    std::wstring line = L"byterange " + arguments;
    const std::wstring where = toUtf16(folder).value();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, where.c_str(), &startup, &started)) {
        ADD_FAILURE() << "cannot start byterange.exe: " << systemMessage(GetLastError());
        return ~DWORD{0};
    }
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(started.hProcess, &status);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return status;
}

FileIdentity identityOf(const std::wstring& path) {
    const win32::HandleGuard file(CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, 0, nullptr));
    return win32::stateOf(file.handle, "").identity;
}

// A replacement paused after its last check, with its lock held, just before the rename:
// whatever another program tries on the file in that moment, the paused run's update and the
// other's outcome are both whole, never one lost under the other's success.
class PausedBeforeTheRename : public FileAccess {
  protected:
    static inline std::function<void()> during;
    static void pause() { during(); }
    void SetUp() override { win32::beforeReplacing = &pause; }
    void TearDown() override { win32::beforeReplacing = nullptr; }

    // Patches "new" into dst at 0 through the file layer, running `other` in the pause.
    void patchWith(std::function<void()> other) {
        scratch.write("dst", "old contents");
        scratch.write("new", "new");
        during = std::move(other);
        const FileContents source = readWholeFile(at("new"));
        const FileContents destination = readWholeFile(at("dst"));
        const FileSlice slices[] = {{&source, 0, 3}, {&destination, 3, 9}};
        writeWholeFile(at("dst"), slices);
    }
};

TEST_F(PausedBeforeTheRename, AnotherRunsPatchFailsAndChangesNothing) {
    scratch.write("other", "X");
    DWORD status = 0;
    for (const char* destination : {"dst", "DST"}) {
        SCOPED_TRACE(destination);
        patchWith([&] {
            status = runProgram(L"patch other 0-0 " + toUtf16(destination).value() + L" 11",
                                scratch.path);
        });
        EXPECT_EQ(status, 1u);
        EXPECT_EQ(scratch.read("dst"), "new contents");
    }
    EXPECT_EQ(scratch.entries(), (Files{{"dst", "new contents"}, {"new", "new"}, {"other", "X"}}));
}

// A program that holds the file open at the rename, sharing everything, is a sharing
// conflict: where the rename cannot replace an open file, the run says so, never "Access
// denied.", and changes nothing; where it can, the file is new.
TEST_F(PausedBeforeTheRename, AReaderThatSharesEverythingIsASharingConflict) {
    win32::HandleGuard reader;
    std::string message;
    try {
        patchWith([&] {
            reader = win32::HandleGuard(
                CreateFileW(toUtf16(at("dst")).value().c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(reader.valid()) << GetLastError();
        });
    } catch (const Failure& failure) {
        message = failure.message;
    }
    reader.reset();
    if (message.empty()) {
        EXPECT_EQ(scratch.read("dst"), "new contents");
    } else {
        EXPECT_EQ(message.find("Access denied"), std::string::npos) << message;
        EXPECT_EQ(message, at("dst") + ": " + systemMessage(ERROR_SHARING_VIOLATION)) << message;
        EXPECT_EQ(scratch.read("dst"), "old contents");
    }
    RecordProperty("refused", message.empty() ? 0 : 1);
}

TEST_F(PausedBeforeTheRename, TheFileCanNeitherBeWrittenNorLockedMeanwhile) {
    const std::map<DWORD, DWORD> writers = {
        {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
        {GENERIC_READ, FILE_SHARE_READ},
    };
    patchWith([&] {
        for (const auto& [access, sharing] : writers) {
            const HANDLE other = CreateFileW(wideAt("dst").c_str(), access, sharing, nullptr,
                                             OPEN_EXISTING, 0, nullptr);
            EXPECT_EQ(other, INVALID_HANDLE_VALUE) << access;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
            if (other != INVALID_HANDLE_VALUE) {
                CloseHandle(other);
            }
        }
        // Another thread stands for another run: the lock is not to be had.
        const FileIdentity identity = identityOf(wideAt("dst"));
        std::thread([&] {
            const Failure failure =
                failureOf([&] { win32::lockFile(identity, wideAt("dst"), at("dst")); });
            EXPECT_EQ(static_cast<DWORD>(failure.errorCode), DWORD{ERROR_SHARING_VIOLATION});
        }).join();
    });
    EXPECT_EQ(scratch.read("dst"), "new contents");
    EXPECT_EQ(scratch.entries(), (Files{{"dst", "new contents"}, {"new", "new"}}));
}

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Patches 16 bytes of the 1 MiB file "dst" at 500000 with those of "src", and checks that the
// file was written where it is, not replaced.
void FileAccess::patchSixteenBytesInPlace(const std::string& old) {
    const FileIdentity before = identityOf(wideAt("dst"));
    {
        const FileContents src = readWholeFile(at("src"));
        const FileContents dst = readWholeFile(at("dst"));
        const FileSlice slices[] = {{&dst, 0, 500000}, {&src, 0, 16}, {&dst, 500016, 548560}};
        writeWholeFile(at("dst"), slices);
    }
    EXPECT_EQ(identityOf(wideAt("dst")), before) << "replaced, not written in place";
    EXPECT_EQ(scratch.read("dst"), old.substr(0, 500000) + "0123456789abcdef" + old.substr(500016));
}

TEST_F(FileAccess, SmallChangeOfALargeFileIsWrittenWhereItIsAndLeavesNoJournal) {
    const std::string old = countingBytes(1 << 20);
    scratch.write("dst", old);
    scratch.write("src", "0123456789abcdef");
    patchSixteenBytesInPlace(old);
    EXPECT_FALSE(liveJournal(journalOf(wideAt("dst"))));
}

// A journal as a killed run leaves it: written for a patch of two blocks (the second past the
// old end), then the file brought into some state, then the run gone without its commit.
struct LeftJournalCase {
    const char* name;
    bool firstNew;    // the first block holds the new bytes
    bool secondNew;   // the second block holds the new bytes and the file its new size
    bool otherChange; // another program wrote into the first block since
    bool tornJournal; // the journal was cut short
    bool rolledBack;  // the next run puts the old file back
    // Only the sectors of the first block from 1024 to 1535 hold the new bytes, as a power
    // loss may leave them.
    bool firstPartly = false;
    // The second block's new bytes reached the file but its new size did not.
    bool secondWithoutSize = false;
    // Where a torn journal ends: cut short, or cut to nothing (by damage, or a disk that lost
    // it), which beside a half-written file is never taken for a void journal.
    std::int64_t tornLength = 100;
};

class LeftJournal : public FileAccess, public ::testing::WithParamInterface<LeftJournalCase> {};

TEST_P(LeftJournal, IsAppliedByTheNextRunOnlyToTheStateItsRunLeft) {
    const LeftJournalCase& kind = GetParam();
    const std::string old = countingBytes(300000);
    scratch.write("dst", old);
    scratch.write("new", std::string(1000, 'N'));
    const std::wstring dst = wideAt("dst");
    {
        const FileContents source = readWholeFile(at("new"));
        win32::HandleGuard file(CreateFileW(dst.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(file.valid());
        const win32::InPlacePiece pieces[] = {
            {{source.file->handle, "new", 0, 1000}, 1000},
            {{source.file->handle, "new", 0, 1000}, 299500},
        };
        win32::Journal journal = win32::writeJournal(file.handle, win32::stateOf(file.handle, ""),
                                                     300500, pieces, "dst");
        ASSERT_TRUE(liveJournal(journal.name));
    }
    std::string state = old;
    if (kind.firstNew) {
        state.replace(1000, 1000, std::string(1000, 'N'));
    }
    if (kind.firstPartly) {
        state.replace(1024, 512, std::string(512, 'N'));
    }
    if (kind.secondNew) {
        state.resize(299500);
        state += std::string(1000, 'N');
    }
    if (kind.secondWithoutSize) {
        state.replace(299500, 500, std::string(500, 'N'));
    }
    if (kind.otherChange) {
        state[1500] = 'X';
    }
    scratch.write("dst", state);
    const std::wstring journal = journalOf(dst);
    if (kind.tornJournal) {
        const HANDLE file =
            CreateFileW(journal.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        LARGE_INTEGER end{};
        end.QuadPart = kind.tornLength;
        SetFilePointerEx(file, end, nullptr, FILE_BEGIN);
        SetEndOfFile(file);
        CloseHandle(file);
    }
    if (kind.tornJournal) {
        // Damaged: kept, and the run fails naming the file, which it does not read.
        const Failure failure = failureOf([&] { readWholeFile(at("dst")); });
        EXPECT_NE(failure.message.find("left half-written by an interrupted run"),
                  std::string::npos)
            << failure.message;
        EXPECT_TRUE(kind.tornLength == 0 ? exists(journal) : liveJournal(journal));
        EXPECT_EQ(scratch.read("dst"), state);
        DeleteFileW(journal.c_str());
        return;
    }
    readWholeFile(at("dst"));
    EXPECT_EQ(scratch.read("dst"), kind.rolledBack ? old : state);
    EXPECT_FALSE(liveJournal(journal));
}

INSTANTIATE_TEST_SUITE_P(
    States, LeftJournal,
    ::testing::Values(LeftJournalCase{"NothingWrittenYet", false, false, false, false, true},
                      LeftJournalCase{"FirstBlockWritten", true, false, false, false, true},
                      LeftJournalCase{"AllWritten", true, true, false, false, false},
                      LeftJournalCase{"ChangedSince", true, true, true, false, false},
                      LeftJournalCase{"TornJournal", true, true, false, true, false},
                      LeftJournalCase{"JournalCutToNothing", true, false, false, true, false, false,
                                      false, 0},
                      LeftJournalCase{"SomeSectorsWritten", false, false, false, false, true, true},
                      LeftJournalCase{"SomeSectorsWrittenAndChangedSince", false, false, true,
                                      false, false, true},
                      LeftJournalCase{"GrowingBytesWithoutTheirSize", true, false, false, false,
                                      true, false, true}),
    [](const ::testing::TestParamInfo<LeftJournalCase>& info) { return info.param.name; });

// A journal left for a file of 300000 bytes by a run killed after the first of its two blocks:
// the file holds one block of new bytes. Returns the journal's path.
std::wstring leaveJournal(const ScratchFolder& scratch, const std::wstring& dst,
                          const std::string& old) {
    scratch.write("dst", old);
    scratch.write("new", std::string(1000, 'N'));
    std::wstring name;
    {
        const FileContents source = readWholeFile(scratch.pathOf("new"));
        win32::HandleGuard file(CreateFileW(dst.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
        const win32::InPlacePiece pieces[] = {{{source.file->handle, "new", 0, 1000}, 1000},
                                              {{source.file->handle, "new", 0, 1000}, 200000}};
        name =
            win32::writeJournal(file.handle, win32::stateOf(file.handle, ""), 300000, pieces, "dst")
                .name;
    }
    std::string torn = old;
    torn.replace(1000, 1000, std::string(1000, 'N'));
    scratch.write("dst", torn);
    return name;
}

// A file held by another program while its journal waits is not read, and the run says why;
// let go, the next run puts it back.
TEST_F(FileAccess, HalfWrittenFileHeldElsewhereFailsUntilLetGo) {
    const std::string old = countingBytes(300000);
    const std::wstring journal = leaveJournal(scratch, wideAt("dst"), old);
    {
        win32::HandleGuard holder(CreateFileW(wideAt("dst").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                              nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(holder.valid());
        const Failure failure = failureOf([&] { readWholeFile(at("dst")); });
        EXPECT_NE(failure.message.find("dst: left half-written by an interrupted run; another "
                                       "program holds it now"),
                  std::string::npos)
            << failure.message;
        EXPECT_TRUE(liveJournal(journal));
    }
    readWholeFile(at("dst"));
    EXPECT_EQ(scratch.read("dst"), old);
    EXPECT_FALSE(liveJournal(journal));
}

// On a volume without a serial number (Wine's drives over several Linux file systems) two files
// can have one index: each still has a lock of its own, and a file's lock is still one.
TEST_F(FileAccess, FilesWithOneIndexOnAVolumeWithoutSerialNeverShareALock) {
    scratch.write("a", "a");
    scratch.write("b", "b");
    const FileIdentity shared{0, 7, 42};
    const win32::FileLock first = win32::lockFile(shared, wideAt("a"), at("a"));
    // Another thread stands for another run.
    std::thread([&] {
        EXPECT_NO_THROW(win32::lockFile(shared, wideAt("b"), at("b")));
        const Failure failure = failureOf([&] { win32::lockFile(shared, wideAt("a"), at("a")); });
        EXPECT_EQ(static_cast<DWORD>(failure.errorCode), DWORD{ERROR_SHARING_VIOLATION});
    }).join();
}

// A journal held by another program (an indexer, a backup) while its file is free: the run
// fails naming the journal as what is held, and the file as what may be half-written; let go,
// the next run puts the file back.
TEST_F(FileAccess, HeldJournalIsNamedAsWhatIsHeld) {
    const std::string old = countingBytes(300000);
    const std::wstring journal = leaveJournal(scratch, wideAt("dst"), old);
    const std::string torn = scratch.read("dst");
    {
        win32::HandleGuard holder(CreateFileW(journal.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                              nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(holder.valid());
        const Failure failure = failureOf([&] { readWholeFile(at("dst")); });
        EXPECT_NE(failure.message.find(at("dst") + ": may have been left half-written"),
                  std::string::npos)
            << failure.message;
        EXPECT_NE(failure.message.find(".journal: " + systemMessage(ERROR_SHARING_VIOLATION)),
                  std::string::npos)
            << failure.message;
        EXPECT_EQ(scratch.read("dst"), torn);
    }
    readWholeFile(at("dst"));
    EXPECT_EQ(scratch.read("dst"), old);
    EXPECT_FALSE(liveJournal(journal));
}

// A journal folder that refuses the journal (here its name is taken by a folder; a read-only
// folder refuses it so too) is passed over for the temporary folder's, and the small change is
// still written where it is, under a journal.
TEST_F(FileAccess, UnwritableJournalFolderFallsBackToTheTemporaryFolder) {
    const std::string old = countingBytes(1 << 20);
    scratch.write("dst", old);
    scratch.write("src", "0123456789abcdef");
    const std::wstring blocked = journalOf(wideAt("dst"));
    CreateDirectoryW(blocked.substr(0, blocked.rfind(L'\\')).c_str(), nullptr);
    // A void journal kept from an earlier file on the same index holds the name.
    DeleteFileW(blocked.c_str());
    ASSERT_TRUE(CreateDirectoryW(blocked.c_str(), nullptr));
    // Gone again however the test ends: the folder of journals is the whole prefix's.
    struct Unblock {
        const std::wstring& name;
        ~Unblock() { RemoveDirectoryW(name.c_str()); }
    } unblock{blocked};
    patchSixteenBytesInPlace(old);
}

// A journal is applied only to the file its header names, whatever name it is found under (as
// under Wine, where every Linux file system is one volume with serial 0 and two files on two of
// them can have the same index): another file is not rolled back with it, and the journal stays
// for its own file.
TEST_F(FileAccess, JournalUnderAnotherFilesNameIsNeverApplied) {
    const std::string old = countingBytes(300000);
    const std::wstring journal = leaveJournal(scratch, wideAt("dst"), old);
    const std::string torn = scratch.read("dst");
    scratch.write("copy", torn);
    const std::wstring foreign = journalOf(wideAt("copy"));
    ASSERT_TRUE(MoveFileW(journal.c_str(), foreign.c_str()));
    readWholeFile(at("copy"));
    EXPECT_EQ(scratch.read("copy"), torn);
    EXPECT_TRUE(liveJournal(foreign)) << "another file's journal was taken";
    ASSERT_TRUE(MoveFileW(foreign.c_str(), journal.c_str()));
    readWholeFile(at("dst"));
    EXPECT_EQ(scratch.read("dst"), old);
    EXPECT_FALSE(liveJournal(journal));
}

// A profile folder that names a missing folder is passed over for the temporary folder, which
// every run also searches.
TEST_F(FileAccess, MissingProfileFolderFallsBackToTheTemporaryFolder) {
    wchar_t profile[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", profile, MAX_PATH);
    ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", wideAt("missing").c_str()));
    const std::string old = countingBytes(300000);
    const std::wstring journal = leaveJournal(scratch, wideAt("dst"), old);
    SetEnvironmentVariableW(L"LOCALAPPDATA", std::wstring(profile, length).c_str());
    EXPECT_TRUE(liveJournal(journal));
    EXPECT_EQ(journal.find(wideAt("missing")), std::wstring::npos);
    readWholeFile(at("dst"));
    EXPECT_EQ(scratch.read("dst"), old);
    EXPECT_FALSE(liveJournal(journal));
    EXPECT_FALSE(exists(wideAt("missing")));
}

TEST_F(FileAccess, NonAsciiPathsReachTheSystemAndShowAsTyped) {
    scratch.write("in", "bytes");
    copyWhole(at("in"), at("データ.bin"));
    EXPECT_EQ(testing::readBytes(wideAt("データ.bin")), "bytes");
    EXPECT_TRUE(fileExists(at("データ.bin")));
    expectFileFailure(failureOf([&] { readWholeFile(at("無い.bin")); }), at("無い.bin"),
                      ERROR_FILE_NOT_FOUND);
}

TEST_F(FileAccess, MalformedPathFailsBeforeAnySystemCall) {
    const std::string path = at("ab\xFF");
    const std::vector<Failure> failures = {
        failureOf([&] { fileExists(path); }),
        failureOf([&] { readWholeFile(path); }),
        failureOf([&] { writeWholeFile(path, {}); }),
    };
    for (const Failure& failure : failures) {
        EXPECT_EQ(failure.kind, FailureKind::MalformedText);
        EXPECT_EQ(failure.message, "invalid UTF-8 sequence");
    }
    EXPECT_TRUE(scratch.entries().empty());
}

} // namespace
} // namespace byterange
