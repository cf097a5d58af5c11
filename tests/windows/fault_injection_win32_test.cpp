// Faults put into every call of the Windows file layer's table, one call at a time, for a patch
// written where the file is under its journal and for a copy that replaces a file. A fault ends
// in a file failure with the cause that was put in, or passes unseen where the layer ignores
// that call's result; either way the next run that opens the file finds exactly its old or its
// new bytes, no journal waits to be applied, and no temporary file is left beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "console/failure.h"
#include "fileio/file_access.h"
#include "fileio/win32/files_win32.h"
#include "fileio/win32/win32_calls.h"
#include "journal_files_win32.h"
#include "support/scratch_folder.h"
#include "support_win32.h"

namespace byterange {
namespace {

using testing::countingBytes;
using testing::ScratchFolder;

// Which call to break, on which of its uses, and how: an error, or (reads and writes) a short
// count that moves only half the bytes asked for.
struct Fault {
    std::string call;
    int use = 0; // 1 for the first use of the call
    DWORD error = 0;
    bool shortCount = false;
    // Set when the call struck is one whose failure the layer passes over by design: a close
    // whose result nobody looks at, a look at a file before the open that reports what is
    // wrong with it, the lock's mutex in the global space (the session's own stands in).
    bool passedOver = false;
};

Fault fault;
std::map<std::string, int> uses;
const Win32Calls real = realWin32Calls();

// True when this use of `call` is the one to break; sets the thread's last error for it.
bool strikes(const char* call) {
    const int use = ++uses[call];
    if (fault.call != call || fault.use != use) {
        return false;
    }
    SetLastError(fault.error);
    return true;
}

DWORD half(DWORD length) {
    return (length + 1) / 2;
}

Win32Calls faultyCalls() {
    Win32Calls calls = real;
    calls.CreateFileW = [](LPCWSTR n, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD d, DWORD f,
                           HANDLE m) {
        if (strikes("CreateFileW")) {
            fault.passedOver = a == FILE_READ_ATTRIBUTES;
            return INVALID_HANDLE_VALUE;
        }
        return real.CreateFileW(n, a, s, sa, d, f, m);
    };
    calls.ReadFile = [](HANDLE h, LPVOID b, DWORD n, LPDWORD got, LPOVERLAPPED at) -> BOOL {
        if (strikes("ReadFile")) {
            return fault.shortCount ? real.ReadFile(h, b, half(n), got, at) : FALSE;
        }
        return real.ReadFile(h, b, n, got, at);
    };
    calls.WriteFile = [](HANDLE h, LPCVOID b, DWORD n, LPDWORD put, LPOVERLAPPED at) -> BOOL {
        if (strikes("WriteFile")) {
            return fault.shortCount ? real.WriteFile(h, b, half(n), put, at) : FALSE;
        }
        return real.WriteFile(h, b, n, put, at);
    };
    calls.FlushFileBuffers = [](HANDLE h) {
        return strikes("FlushFileBuffers") ? FALSE : real.FlushFileBuffers(h);
    };
    calls.SetFileInformationByHandle = [](HANDLE h, FILE_INFO_BY_HANDLE_CLASS k, LPVOID i,
                                          DWORD n) {
        return strikes("SetFileInformationByHandle") ? FALSE
                                                     : real.SetFileInformationByHandle(h, k, i, n);
    };
    calls.MoveFileExW = [](LPCWSTR from, LPCWSTR to, DWORD f) {
        return strikes("MoveFileExW") ? FALSE : real.MoveFileExW(from, to, f);
    };
    calls.DeleteFileW = [](LPCWSTR n) {
        return strikes("DeleteFileW") ? FALSE : real.DeleteFileW(n);
    };
    calls.CreateDirectoryW = [](LPCWSTR n, LPSECURITY_ATTRIBUTES sa) {
        return strikes("CreateDirectoryW") ? FALSE : real.CreateDirectoryW(n, sa);
    };
    calls.SetSecurityInfo = [](HANDLE h, SE_OBJECT_TYPE k, SECURITY_INFORMATION w, PSID o, PSID g,
                               PACL d, PACL s) -> DWORD {
        return strikes("SetSecurityInfo") ? fault.error : real.SetSecurityInfo(h, k, w, o, g, d, s);
    };
    calls.DuplicateHandle = [](HANDLE fp, HANDLE h, HANDLE tp, LPHANDLE c, DWORD a, BOOL i,
                               DWORD o) {
        return strikes("DuplicateHandle") ? FALSE : real.DuplicateHandle(fp, h, tp, c, a, i, o);
    };
    calls.CreateMutexW = [](LPSECURITY_ATTRIBUTES sa, BOOL owned, LPCWSTR n) -> HANDLE {
        if (strikes("CreateMutexW")) {
            fault.passedOver = true;
            return nullptr;
        }
        return real.CreateMutexW(sa, owned, n);
    };
    calls.CloseHandle = [](HANDLE h) {
        // A close that reports a fault has still closed the handle.
        const BOOL closed = real.CloseHandle(h);
        if (strikes("CloseHandle")) {
            fault.passedOver = true;
            return FALSE;
        }
        return closed;
    };
    return calls;
}

// A run that writes "dst": a patch, which reads both files and lays 16 bytes of "src" over
// "dst" (and, as `grows` says, 16 more past its end or cuts its end off), written where it
// is under a journal; or a copy of all of "src" onto "dst", which replaces it.
struct Scenario {
    const char* name;
    bool patch;
    bool grows;
};

const std::string patchBytes = "0123456789abcdef";
const std::string bigOld = countingBytes(1 << 20, 100);
const std::string copiedBytes = countingBytes(100000, 1);
const std::string smallOld = countingBytes(70000, 200);

std::string oldBytesOf(const Scenario& scenario) {
    return scenario.patch ? bigOld : smallOld;
}

std::string newBytesOf(const Scenario& scenario) {
    if (!scenario.patch) {
        return copiedBytes;
    }
    if (scenario.grows) {
        return bigOld.substr(0, 500000) + patchBytes + bigOld.substr(500016) + patchBytes;
    }
    return bigOld.substr(0, 500000) + patchBytes + bigOld.substr(500016, 500000 - 16);
}

void prepare(const ScratchFolder& scratch, const Scenario& scenario) {
    scratch.write("src", scenario.patch ? patchBytes : copiedBytes);
    scratch.write("dst", oldBytesOf(scenario));
}

void runWrite(const ScratchFolder& scratch, const Scenario& scenario) {
    // The files keep views of their paths, as of the command's arguments, for their failures.
    const std::string src = scratch.pathOf("src");
    const std::string dst = scratch.pathOf("dst");
    const FileContents source = readWholeFile(src);
    if (!scenario.patch) {
        const FileSlice all{&source, 0, source.size};
        writeWholeFile(dst, {&all, 1});
        return;
    }
    const FileContents destination = readWholeFile(dst);
    std::vector<FileSlice> slices = {{&destination, 0, 500000}, {&source, 0, 16}};
    if (scenario.grows) {
        slices.push_back({&destination, 500016, destination.size - 500016});
        slices.push_back({&source, 0, 16});
    } else {
        slices.push_back({&destination, 500016, 500000 - 16});
    }
    writeWholeFile(dst, slices);
}

std::wstring wideOf(const std::string& path) {
    return testing::toUtf16(path).value();
}

FileIdentity identityOf(const std::string& path) {
    const win32::HandleGuard file(
        CreateFileW(wideOf(path).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    0, nullptr));
    return win32::stateOf(file.handle, "").identity;
}

// The two places a journal of the file at `path` may be: this user's profile folder, and the
// temporary folder that stands in for it.
std::vector<std::wstring> journalPlacesOf(const std::string& path) {
    const std::wstring profile = testing::journalOf(wideOf(path));
    wchar_t temporary[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
    return {profile, std::wstring(temporary, length) + L"byterange" +
                         profile.substr(profile.find_last_of(L'\\'))};
}

// The journals kept under the file's name go: every run writes a new one, and makes the same
// calls, whatever void journal an earlier file with the same index left (Wine reuses indexes).
void removeJournals(const std::vector<std::wstring>& places) {
    for (const std::wstring& journal : places) {
        DeleteFileW(journal.c_str());
        DeleteFileW((journal + L".new").c_str());
    }
}

class FaultInjection : public ::testing::TestWithParam<Scenario> {
  protected:
    void TearDown() override { win32Calls = realWin32Calls(); }

    // How many times each call is used by a run without faults, after one run that makes the
    // journal folders, as every later run finds them made.
    std::map<std::string, int> countUses(const Scenario& scenario) {
        for (int round = 0; round < 2; ++round) {
            ScratchFolder scratch;
            prepare(scratch, scenario);
            const FileIdentity before = identityOf(scratch.pathOf("dst"));
            const std::vector<std::wstring> journals = journalPlacesOf(scratch.pathOf("dst"));
            removeJournals(journals);
            fault = {};
            uses.clear();
            win32Calls = faultyCalls();
            runWrite(scratch, scenario);
            win32Calls = realWin32Calls();
            EXPECT_EQ(scratch.read("dst"), newBytesOf(scenario));
            // The patch is written where the file is, the copy replaces it.
            EXPECT_EQ(identityOf(scratch.pathOf("dst")) == before, scenario.patch);
            removeJournals(journals);
        }
        return uses;
    }
};

TEST_P(FaultInjection, EveryCallOneAtATime) {
    const Scenario& scenario = GetParam();
    const std::map<std::string, int> counts = countUses(scenario);
    const std::string oldBytes = oldBytesOf(scenario);
    const std::string newBytes = newBytesOf(scenario);
    struct Kind {
        DWORD error;
        bool shortCount;
    };
    const Kind kinds[] = {{ERROR_WRITE_FAULT, false}, {ERROR_DISK_FULL, false}, {0, true}};
    int tried = 0;
    std::string passedUnseen;
    std::string drifted;
    for (const auto& [call, count] : counts) {
        for (int use = 1; use <= count; ++use) {
            for (const Kind kind : kinds) {
                if (kind.shortCount && call != "ReadFile" && call != "WriteFile") {
                    continue;
                }
                ScratchFolder scratch;
                prepare(scratch, scenario);
                const std::string dst = scratch.pathOf("dst");
                const std::vector<std::wstring> journals = journalPlacesOf(dst);
                removeJournals(journals);
                const std::string what = call + " #" + std::to_string(use) + " " +
                                         (kind.shortCount ? "short" : std::to_string(kind.error));
                ++tried;
                fault = {call, use, kind.error, kind.shortCount};
                uses.clear();
                win32Calls = faultyCalls();
                bool failed = false;
                try {
                    runWrite(scratch, scenario);
                } catch (const Failure& failure) {
                    failed = true;
                    EXPECT_EQ(failure.kind, FailureKind::File) << what;
                    EXPECT_EQ(static_cast<DWORD>(failure.errorCode), kind.error)
                        << what << ": " << failure.message;
                    // The file, or the journal, that the call was for, and the cause put in.
                    const std::string cause = ": " + testing::systemMessage(kind.error);
                    EXPECT_TRUE(failure.message == dst + cause ||
                                failure.message == scratch.pathOf("src") + cause ||
                                failure.message.ends_with(".journal" + cause))
                        << what << ": " << failure.message;
                }
                win32Calls = realWin32Calls();
                // Short counts are continued; they may never show. Any other fault shows unless
                // the layer passes over that call's failure by design.
                if (kind.shortCount) {
                    EXPECT_FALSE(failed) << what;
                } else if (!fault.passedOver && !failed) {
                    // Under Wine the calls a run makes now and then differ from one run to the
                    // next within one process (after other tests; the cause is Wine's): a fault
                    // that passed unseen counts where a clean run still makes the calls counted.
                    const Fault struck = fault;
                    if (countUses(scenario) == counts) {
                        ADD_FAILURE() << what << " passed unseen";
                    } else {
                        drifted += " " + what;
                    }
                    fault = struck;
                }
                if (!failed) {
                    passedUnseen += " " + what;
                }
                // The next run that opens the file finds it whole: a journal that a failed
                // rollback left is applied then.
                EXPECT_NO_THROW(readWholeFile(dst)) << what;
                const std::string bytes = scratch.read("dst");
                // Compared whole but reported briefly: the files are large.
                EXPECT_TRUE(bytes == newBytes || (failed && bytes == oldBytes))
                    << what << (failed ? " failed" : " passed") << ", leaving " << bytes.size()
                    << " bytes";
                EXPECT_EQ(testing::namesIn(scratch.path), (std::set<std::string>{"dst", "src"}))
                    << what;
                for (const std::wstring& journal : journals) {
                    EXPECT_FALSE(testing::liveJournal(journal)) << what;
                }
                removeJournals(journals);
            }
        }
    }
    EXPECT_GT(tried, 20);
    RecordProperty("faultsTried", tried);
    RecordProperty("passedUnseen", passedUnseen);
    RecordProperty("callsDrifted", drifted);
    if (!drifted.empty()) {
        std::printf("faults not judged, the calls having drifted:%s\n", drifted.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, FaultInjection,
                         ::testing::Values(Scenario{"JournaledPatchThatGrows", true, true},
                                           Scenario{"JournaledPatchThatShrinks", true, false},
                                           Scenario{"ReplacementByACopy", false, false}),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return info.param.name;
                         });

} // namespace
} // namespace byterange
