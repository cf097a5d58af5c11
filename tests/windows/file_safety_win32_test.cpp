// End-to-end tests of how the Windows program treats files as a Windows user meets them:
// memory that does not grow with the file, a destination held from its read to its
// replacement, a file with several names written in place without ever shrinking, names of
// every valid length, and no temporary file left by a run that is killed part-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "run_program_win32.h"
#include "running_program_win32.h"
#include "support/scratch_folder.h"
#include "support_win32.h"

namespace byterange::testing {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

std::wstring utf16(std::string_view text) {
    return toUtf16(text).value();
}

HANDLE openShared(const std::wstring& path, DWORD access) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A file of `size` bytes made by setting its end only: quick, and on most file systems it
// takes no room until written.
void makeFileOfSize(const std::wstring& path, std::uint64_t size) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    const bool sized = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    CloseHandle(file);
    ASSERT_TRUE(sized);
}

void writeAt(const std::wstring& path, std::uint64_t offset, std::string_view bytes) {
    const HANDLE file = openShared(path, GENERIC_WRITE);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD put = 0;
    const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put, &at);
    CloseHandle(file);
    ASSERT_TRUE(ok && put == bytes.size());
}

std::string readAt(const std::wstring& path, std::uint64_t offset, DWORD length) {
    const HANDLE file = openShared(path, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) {
        return "<cannot open>";
    }
    std::string bytes(length, '\0');
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    ReadFile(file, bytes.data(), length, &got, &at);
    CloseHandle(file);
    bytes.resize(got);
    return bytes;
}

std::uint64_t sizeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return ~std::uint64_t{0};
    }
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

struct Entry {
    std::string name;
    DWORD attributes;
    std::uint64_t size;
};

// The folder's entries by name, without reading what they hold.
std::vector<Entry> listing(const std::string& folder) {
    std::vector<Entry> entries;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(utf16(folder + "/*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return entries;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            entries.push_back({toUtf8(name), found.dwFileAttributes,
                               (std::uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow});
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return entries;
}

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const Entry& entry : listing(folder)) {
        names.insert(entry.name);
    }
    return names;
}

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / MiB);
    return text;
}

TEST(BoundedMemory, CopyAndPatchOfAGibibyteTakeAboutWhatHelpTakes) {
    ScratchFolder scratch;
    const std::wstring big = utf16(scratch.pathOf("big.bin"));
    makeFileOfSize(big, 1024 * MiB);
    writeAt(big, 1024 * MiB - 4, "tail");

    DWORD status = 0;
    const MemoryPeak help = peakMemoryOf(L"byterange help", scratch.path, status);
    ASSERT_EQ(status, 0u);
    ASSERT_GT(help.workingSet, 0u) << "no memory figures for the program";

    const MemoryPeak copy =
        peakMemoryOf(L"byterange copy big.bin 0-1073741823 out.bin", scratch.path, status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(sizeOf(utf16(scratch.pathOf("out.bin"))), 1024 * MiB);
    EXPECT_EQ(readAt(utf16(scratch.pathOf("out.bin")), 1024 * MiB - 4, 4), "tail");
    DeleteFileW(utf16(scratch.pathOf("out.bin")).c_str());

    // A patch of the file onto itself: its last 4 bytes at 500000000.
    const MemoryPeak patch = peakMemoryOf(
        L"byterange patch big.bin 1073741820-1073741823 big.bin 500000000", scratch.path, status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(readAt(big, 500000000 - 2, 8), std::string(2, '\0') + "tail" + std::string(2, '\0'));
    EXPECT_EQ(sizeOf(big), 1024 * MiB);

    // One copy buffer and the bookkeeping around it; a file read whole would add 1024 MiB.
    const std::uint64_t allowance = 8 * MiB;
    for (const auto& [name, peak] : {std::pair{"copy", copy}, std::pair{"patch", patch}}) {
        SCOPED_TRACE(name);
        EXPECT_LT(peak.workingSet, help.workingSet + allowance);
        EXPECT_LT(peak.committed, help.committed + allowance);
    }
    std::printf("peak working set / committed: help %s / %s, copy of 1 GiB %s / %s, "
                "patch of 1 GiB %s / %s\n",
                megabytes(help.workingSet).c_str(), megabytes(help.committed).c_str(),
                megabytes(copy.workingSet).c_str(), megabytes(copy.committed).c_str(),
                megabytes(patch.workingSet).c_str(), megabytes(patch.committed).c_str());
}

// Ranges and offsets for a patch of `count` single bytes: enough lines that the program's
// output outgrows its buffer after the files are read, and stalls on a pipe nobody reads.
std::wstring manySingleBytes(std::size_t count) {
    std::wstring ranges;
    std::wstring offsets;
    for (std::size_t i = 0; i < count; ++i) {
        ranges += i == 0 ? L"0-0" : L",0-0";
        offsets += i == 0 ? L"0" : L",0";
    }
    return ranges + L" dst.bin " + offsets;
}

TEST(HeldFiles, APatchStalledOnItsOutputHoldsOffASecondPatchOfItsDestination) {
    ScratchFolder scratch;
    scratch.write("dst.bin", countingBytes(64));
    scratch.write("a.bin", "A");
    scratch.write("b.bin", "BBBB");

    RunningProgram first(L"byterange patch a.bin " + manySingleBytes(2000), scratch.path);
    while (first.running() && !first.hasWritten()) {
        Sleep(1);
    }
    // The echo lines fit in the buffer; what comes out is the first range lines, written after
    // both files were read and before the destination is written.
    ASSERT_TRUE(first.running()) << "the first patch did not stall on its output";

    WindowsInvocation second{L"byterange patch b.bin 0-3 dst.bin 8"};
    second.folder = scratch.path;
    const Outcome secondOutcome = runWindows(second);

    DWORD firstStatus = 0;
    const std::string firstOutput = first.finish(firstStatus);
    EXPECT_EQ(firstStatus, 0u) << firstOutput.substr(0, 200);
    // The second cannot replace a file the first holds; it says so and changes nothing.
    EXPECT_EQ(secondOutcome.status, 1);
    EXPECT_NE(secondOutcome.output.find("dst.bin: " + systemMessage(ERROR_SHARING_VIOLATION)),
              std::string::npos)
        << secondOutcome.output;
    std::string expected = countingBytes(64);
    expected[0] = 'A';
    EXPECT_EQ(scratch.read("dst.bin"), expected);
    EXPECT_EQ(namesIn(scratch.path), (std::set<std::string>{"a.bin", "b.bin", "dst.bin"}));
}

TEST(HeldFiles, AFileWithSeveralNamesIsPatchedInPlaceWithoutEverShrinking) {
    ScratchFolder scratch;
    const std::wstring linked = utf16(scratch.pathOf("linked.bin"));
    const std::wstring other = utf16(scratch.pathOf("other.bin"));
    constexpr std::uint64_t size = 256 * MiB;
    makeFileOfSize(linked, size);
    writeAt(linked, size - 4, "tail");
    if (!CreateHardLinkW(other.c_str(), linked.c_str(), nullptr)) {
        GTEST_SKIP() << "no hard links here";
    }
    scratch.write("patch.bin", "0123456789abcdef");

    RunningProgram patch(L"byterange patch patch.bin 0-15 linked.bin 100000000", scratch.path);
    std::uint64_t smallest = size;
    int samples = 0;
    // Its lines stay buffered until the end: once they come, the file has been written.
    do {
        smallest = std::min(smallest, sizeOf(linked));
        ++samples;
    } while (patch.running() && !patch.hasWritten());
    DWORD status = 0;
    patch.finish(status);

    EXPECT_EQ(status, 0u);
    EXPECT_EQ(smallest, size) << "over " << samples << " looks at its size";
    for (const std::wstring& name : {linked, other}) {
        EXPECT_EQ(readAt(name, 100000000, 16), "0123456789abcdef");
        EXPECT_EQ(readAt(name, size - 4, 4), "tail");
        EXPECT_EQ(sizeOf(name), size);
    }
    EXPECT_EQ(namesIn(scratch.path),
              (std::set<std::string>{"linked.bin", "other.bin", "patch.bin"}));
}

TEST(Temporaries, ARunKilledWhileWritingLeavesNothingBehind) {
    ScratchFolder scratch;
    makeFileOfSize(utf16(scratch.pathOf("big.bin")), 1024 * MiB);
    scratch.write("out.bin", "old contents");
    const std::set<std::string> before = {"big.bin", "out.bin"};

    RunningProgram copy(L"byterange copy big.bin 0-1073741823 out.bin", scratch.path);
    std::optional<Entry> temporary;
    while (copy.running() && !copy.hasWritten() && !(temporary && temporary->size > 0)) {
        temporary.reset();
        for (const Entry& entry : listing(scratch.path)) {
            if (before.count(entry.name) == 0) {
                temporary = entry;
            }
        }
    }
    ASSERT_FALSE(copy.hasWritten()) << "the copy ended before it could be caught writing";
    copy.kill(99);
    DWORD status = 0;
    copy.finish(status);
    EXPECT_EQ(status, 99u);

    ASSERT_TRUE(temporary);
    EXPECT_TRUE(temporary->attributes & FILE_ATTRIBUTE_HIDDEN) << temporary->name;
    EXPECT_LE(temporary->name.size(), 40u) << temporary->name;
    EXPECT_EQ(namesIn(scratch.path), before);
    EXPECT_EQ(scratch.read("out.bin"), "old contents");
}

// A destination name of `length` characters, up to the 255 that a name may have.
class LongNames : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LongNames, AreCreatedAndReplaced) {
    ScratchFolder scratch;
    scratch.write("src.bin", countingBytes(10));
    const std::string name = std::string(GetParam() - 4, 'n') + ".bin";
    for (const char* range : {"0-3", "4-9"}) {
        SCOPED_TRACE(range);
        WindowsInvocation invocation{commandLineOf({"byterange", "copy", "src.bin", range, name})};
        invocation.folder = scratch.path;
        const Outcome outcome = runWindows(invocation);
        EXPECT_EQ(outcome.status, 0) << outcome.output;
    }
    EXPECT_EQ(namesIn(scratch.path), (std::set<std::string>{"src.bin", name}));
    EXPECT_EQ(readBytes(utf16(scratch.pathOf(name))), countingBytes(10).substr(4));
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongNames, ::testing::Values(238u, 250u, 255u));

} // namespace
} // namespace byterange::testing
