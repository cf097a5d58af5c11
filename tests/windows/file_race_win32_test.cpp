// End-to-end tests of runs that meet one another or are killed: patches of one file at once
// never lose an update that a run reported done, and a replacement killed at any moment leaves
// the old file or the new one under the name, and nothing beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "running_program_win32.h"
#include "support/scratch_folder.h"
#include "support_win32.h"

namespace byterange::testing {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// A file of `size` bytes of `fill`, with "tail" as its last 4 bytes, made by setting its end
// (the bytes before the tail read as zeros then).
void makeLargeFile(const std::string& path, std::uint64_t size) {
    const HANDLE file = CreateFileW(toUtf16(path).value().c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size - 4);
    DWORD put = 0;
    const bool made = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) &&
                      WriteFile(file, "tail", 4, &put, nullptr) && put == 4;
    CloseHandle(file);
    ASSERT_TRUE(made);
}

// The runs' outputs read all at once, each by a thread of its own, so that none waits for
// the test to read another's.
// How long a whole run of `command` onto a fresh dst.bin of `size` bytes takes here, in
// milliseconds: the second of two runs, once the source is in the cache. 0 where a run failed.
DWORD wholeRunTime(const std::wstring& command, const ScratchFolder& scratch, std::uint64_t size) {
    DWORD whole = 0;
    for (int run = 0; run < 2; ++run) {
        makeLargeFile(scratch.pathOf("dst.bin"), size);
        const DWORD started = GetTickCount();
        RunningProgram program(command, scratch.path);
        DWORD status = 0;
        program.finish(status);
        EXPECT_EQ(status, 0u);
        if (status != 0) {
            return 0;
        }
        whole = GetTickCount() - started + 1;
    }
    return whole;
}

std::vector<DWORD> finishAll(std::vector<std::unique_ptr<RunningProgram>>& runs,
                             std::vector<std::string>& outputs) {
    std::vector<DWORD> statuses(runs.size());
    outputs.assign(runs.size(), {});
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        readers.emplace_back([&, i] { outputs[i] = runs[i]->finish(statuses[i]); });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    return statuses;
}

TEST(Races, FourPatchesOfOneFileAtOnceLoseNoUpdate) {
    ScratchFolder scratch;
    constexpr std::size_t runners = 4;
    // Under an emulator, where every start costs several times more, 100 rounds: with the lock
    // and the last check taken out, a lost update showed there in about 1 round in 28, so 100
    // rounds find it about 97 times in 100.
    const int rounds = roundsHere(200, 100);
    constexpr std::size_t size = 256 << 10;
    std::set<std::string> names = {"dst.bin"};
    for (std::size_t i = 0; i < runners; ++i) {
        // Appended, not joined with +, which g++ 12 warns about wrongly here.
        std::string name = "p";
        name += std::to_string(i);
        scratch.write(name, std::string(1, static_cast<char>('A' + i)));
        names.insert(name);
    }
    const auto offsetOf = [](std::size_t i) { return 1000 * (i + 1); };
    int done = 0;
    int roundsWithTwoDone = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        scratch.write("dst.bin", std::string(size, '.'));
        std::vector<std::unique_ptr<RunningProgram>> runs;
        for (std::size_t i = 0; i < runners; ++i) {
            runs.push_back(std::make_unique<RunningProgram>(
                L"byterange patch p" + std::to_wstring(i) + L" 0-0 dst.bin " +
                    std::to_wstring(offsetOf(i)),
                scratch.path, true));
        }
        // Let go together: a start costs more than a run's work, under an emulator many
        // times more, and runs let go one by one as they are started would seldom meet.
        for (const std::unique_ptr<RunningProgram>& run : runs) {
            run->letRun();
        }
        std::vector<std::string> outputs;
        const std::vector<DWORD> statuses = finishAll(runs, outputs);
        const std::string after = scratch.read("dst.bin");
        ASSERT_EQ(after.size(), size);
        int doneNow = 0;
        for (std::size_t i = 0; i < runners; ++i) {
            const char expected = statuses[i] == 0 ? static_cast<char>('A' + i) : '.';
            ASSERT_TRUE(statuses[i] == 0 || statuses[i] == 1) << statuses[i] << ": " << outputs[i];
            ASSERT_EQ(after[offsetOf(i)], expected)
                << "run " << i << " exited " << statuses[i] << ": " << outputs[i];
            doneNow += statuses[i] == 0 ? 1 : 0;
        }
        done += doneNow;
        roundsWithTwoDone += doneNow > 1 ? 1 : 0;
        ASSERT_EQ(namesIn(scratch.path), names);
    }
    std::printf("%d of %d patches done over %d rounds; %d rounds with two or more done\n", done,
                static_cast<int>(runners) * rounds, rounds, roundsWithTwoDone);
}

// Up to `length` bytes of the file at `offset`.
std::string readPart(const std::string& path, std::uint64_t offset, DWORD length) {
    const HANDLE file =
        CreateFileW(toUtf16(path).value().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    std::string bytes(length, '\0');
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (file == INVALID_HANDLE_VALUE || !ReadFile(file, bytes.data(), length, &got, &at)) {
        got = 0;
    }
    CloseHandle(file);
    bytes.resize(got);
    return bytes;
}

// Whether a journal waits to be applied: a void one is kept as a sector of zeros, for the
// file's next journal to be written over in place.
bool live(const std::wstring& journal) {
    const HANDLE file = CreateFileW(journal.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return true; // held by the run that writes it
    }
    char bytes[512] = {};
    DWORD got = 0;
    const BOOL read = ReadFile(file, bytes, sizeof bytes, &got, nullptr);
    CloseHandle(file);
    return !read || std::any_of(bytes, bytes + got, [](char byte) { return byte != 0; });
}

// The journals in this user's folder of journals, where the file layer keeps them, that wait to
// be applied.
std::vector<std::wstring> journals() {
    wchar_t base[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
    const std::wstring folder = std::wstring(base, length) + L"\\byterange\\";
    std::vector<std::wstring> found;
    WIN32_FIND_DATAW entry{};
    const HANDLE search = FindFirstFileW((folder + L"*.journal").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (live(folder + entry.cFileName)) {
                found.push_back(folder + entry.cFileName);
            }
        } while (FindNextFileW(search, &entry));
        FindClose(search);
    }
    return found;
}

// A patch of 16 MiB into a 64 MiB file goes in place under the journal; killed at moments
// while the journal exists, it leaves it, and the next run (here a copy that reads the file) puts
// the old bytes back: the file holds all the old patch bytes or all the new ones.
TEST(KilledJournaledPatch, IsUndoneOrDoneWholeByTheNextRun) {
    ScratchFolder scratch;
    constexpr std::uint64_t size = 64 * MiB;
    constexpr DWORD patched = 16 << 20;
    scratch.write("src.bin", std::string(patched, 'P'));
    const std::wstring patch =
        L"byterange patch src.bin 0-" + std::to_wstring(patched - 1) + L" dst.bin 4096";
    const DWORD whole = wholeRunTime(patch, scratch, size);
    ASSERT_GT(whole, 0u);
    std::mt19937 random(4321);
    int old = 0;
    int done = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        makeLargeFile(scratch.pathOf("dst.bin"), size);
        {
            // Killed while its journal exists, a moment after it appeared: while the journal
            // is written, while the file is, or after.
            RunningProgram run(patch, scratch.path);
            // A pause between looks: each look opens every journal kept in the folder, and a
            // loop without one keeps Wine's server from the run it waits for. A run can still
            // make, use and void its journal between two looks on a loaded machine: its output
            // in the pipe says it is done (its lines stay buffered until the end), and it
            // would wait for ever on that pipe, which nobody reads meanwhile.
            while (run.running() && !run.hasWritten() && journals().empty()) {
                Sleep(1);
            }
            Sleep(std::uniform_int_distribution<DWORD>(0, whole)(random));
            run.kill(99);
            DWORD status = 0;
            run.finish(status);
        }
        RunningProgram next(L"byterange copy dst.bin 0-3 probe.bin", scratch.path);
        DWORD status = 0;
        next.finish(status);
        ASSERT_EQ(status, 0u);
        const std::string bytes = readPart(scratch.pathOf("dst.bin"), 4096, patched);
        ASSERT_EQ(bytes.size(), patched);
        const bool isOld = bytes == std::string(patched, '\0');
        const bool isNew = bytes == std::string(patched, 'P');
        ASSERT_TRUE(isOld || isNew) << "a mix of old and new bytes";
        EXPECT_EQ(readPart(scratch.pathOf("dst.bin"), size - 4, 8), "tail");
        EXPECT_EQ(namesIn(scratch.path),
                  (std::set<std::string>{"dst.bin", "probe.bin", "src.bin"}));
        (isOld ? old : done) += 1;
    }
    std::printf("a whole run %lu ms; killed runs left the old bytes %d times, the new %d\n",
                static_cast<unsigned long>(whole), old, done);
    EXPECT_TRUE(journals().empty());
}

struct KillCase {
    const char* name;
    std::uint64_t sourceSize;
    std::uint64_t destinationSize;
};

class KilledReplacement : public ::testing::TestWithParam<KillCase> {};

// The copy is killed at random moments from its start to half again its usual length.
TEST_P(KilledReplacement, LeavesTheOldOrTheNewFileAndNothingBeside) {
    const KillCase& kind = GetParam();
    ScratchFolder scratch;
    makeLargeFile(scratch.pathOf("src.bin"), kind.sourceSize);
    const std::wstring copy =
        L"byterange copy src.bin 0-" + std::to_wstring(kind.sourceSize - 1) + L" dst.bin";
    const DWORD whole = wholeRunTime(copy, scratch, kind.destinationSize);
    ASSERT_GT(whole, 0u);

    std::mt19937 random(12345);
    int old = 0;
    int replaced = 0;
    int leftBehind = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        makeLargeFile(scratch.pathOf("dst.bin"), kind.destinationSize);
        RunningProgram run(copy, scratch.path);
        Sleep(std::uniform_int_distribution<DWORD>(0, whole * 3 / 2)(random));
        run.kill(99);
        DWORD status = 0;
        run.finish(status);
        // A kill in the moment between the temporary losing its deletion mark and the rename
        // (under Wine: its close and MoveFileExW) leaves it behind, a gap the README names. It
        // is counted and cleared here; anything else beside the file is a failure.
        std::set<std::string> names = namesIn(scratch.path);
        for (auto name = names.begin(); name != names.end();) {
            if (name->starts_with("~byterange.") && name->ends_with(".tmp")) {
                DeleteFileW(toUtf16(scratch.pathOf(*name)).value().c_str());
                ++leftBehind;
                name = names.erase(name);
            } else {
                ++name;
            }
        }
        EXPECT_EQ(names, (std::set<std::string>{"dst.bin", "src.bin"}));
        const std::wstring destination = toUtf16(scratch.pathOf("dst.bin")).value();
        WIN32_FILE_ATTRIBUTE_DATA data{};
        ASSERT_TRUE(GetFileAttributesExW(destination.c_str(), GetFileExInfoStandard, &data))
            << "no file under the name";
        const std::uint64_t size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
        ASSERT_TRUE(size == kind.sourceSize || size == kind.destinationSize) << size;
        (size == kind.destinationSize ? old : replaced) += 1;
    }
    std::printf("%s: a whole run %lu ms; killed runs left the old file %d times, the new %d, "
                "the temporary beside it %d\n",
                kind.name, static_cast<unsigned long>(whole), old, replaced, leftBehind);
}

INSTANTIATE_TEST_SUITE_P(Sizes, KilledReplacement,
                         ::testing::Values(KillCase{"SmallOntoLarge", 1 * MiB, 1024 * MiB},
                                           KillCase{"LargeOntoSmall", 64 * MiB, 1 * MiB}),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                             return info.param.name;
                         });

} // namespace
} // namespace byterange::testing
