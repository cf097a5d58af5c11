// End-to-end tests of the kinds of names and sources a Windows user meets: a symbolic link as
// the destination (followed, and still a link afterwards), a name typed in another case (the
// file keeps its own), and a named pipe as the source (read up to the last byte asked for).
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "run_program_win32.h"
#include "support/scratch_folder.h"
#include "support_win32.h"

namespace byterange::testing {
namespace {

// A symbolic link at `link` in `scratch` to the name `target` beside it; false where none can
// be made (Wine reports success without making one: its Unix links are tested from Linux, by
// wine_links_test.sh).
bool makeLink(const ScratchFolder& scratch, const std::string& link, const std::string& target) {
    const std::wstring linkPath = toUtf16(scratch.pathOf(link)).value();
    return CreateSymbolicLinkW(linkPath.c_str(), toUtf16(target).value().c_str(), 0) &&
           (GetFileAttributesW(linkPath.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           GetFileAttributesW(linkPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

Outcome runIn(const std::string& folder, const std::vector<std::string>& arguments) {
    WindowsInvocation invocation{commandLineOf(arguments)};
    invocation.folder = folder;
    return runWindows(invocation);
}

struct LinkCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string expected; // in the link's target afterwards
};

class LinkedDestination : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkedDestination, WritesTheFileTheLinkLeadsToAndKeepsTheLink) {
    ScratchFolder scratch;
    scratch.write("new.bin", "NEW");
    scratch.write("target.bin", "old contents");
    if (!makeLink(scratch, "link.bin", "target.bin")) {
        GTEST_SKIP() << "no symbolic links here";
    }
    const Outcome outcome = runIn(scratch.path, GetParam().arguments);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(scratch.read("target.bin"), GetParam().expected);
    EXPECT_EQ(namesIn(scratch.path), (std::set<std::string>{"link.bin", "new.bin", "target.bin"}));
    // Still a link: what the target holds next is what the link shows.
    scratch.write("target.bin", "later");
    EXPECT_EQ(scratch.read("link.bin"), "later");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, LinkedDestination,
    ::testing::Values(LinkCase{"Copy", {"byterange", "copy", "new.bin", "0-2", "link.bin"}, "NEW"},
                      LinkCase{"Patch",
                               {"byterange", "patch", "new.bin", "0-2", "link.bin", "4"},
                               "old NEWtents"}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

TEST(NameInAnotherCase, ReplacesTheFileUnderItsOwnName) {
    ScratchFolder scratch;
    scratch.write("new.bin", "NEW");
    scratch.write("data.bin", "old contents");
    for (const char* typed : {"DATA.BIN", "Data.Bin"}) {
        SCOPED_TRACE(typed);
        const Outcome outcome = runIn(scratch.path, {"byterange", "copy", "new.bin", "0-2", typed});
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_EQ(namesIn(scratch.path), (std::set<std::string>{"data.bin", "new.bin"}));
        EXPECT_EQ(scratch.read("data.bin"), "NEW");
    }
}

// A named pipe that this test writes `bytes` into once byterange connects, and then closes.
class PipeSource {
  public:
    explicit PipeSource(std::string bytes) : bytes_(std::move(bytes)) {
        name_ = L"\\\\.\\pipe\\byterange-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(GetTickCount());
        pipe_ = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                 1 << 16, 1 << 16, 0, nullptr);
        writer_ = std::thread([this] {
            if (ConnectNamedPipe(pipe_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
                DWORD put = 0;
                WriteFile(pipe_, bytes_.data(), static_cast<DWORD>(bytes_.size()), &put, nullptr);
                written_ = put;
                FlushFileBuffers(pipe_);
            }
            DisconnectNamedPipe(pipe_);
        });
    }
    ~PipeSource() {
        // A writer still waiting for its reader is let go: a reader comes and goes at once.
        const HANDLE reader =
            CreateFileW(name_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (reader != INVALID_HANDLE_VALUE) {
            CloseHandle(reader);
        }
        writer_.join();
        CloseHandle(pipe_);
    }
    std::string name() const { return toUtf8(name_); }
    bool valid() const { return pipe_ != INVALID_HANDLE_VALUE; }

  private:
    std::string bytes_;
    std::wstring name_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    std::thread writer_;
    DWORD written_ = 0;
};

TEST(PipeSource, IsReadUpToTheLastByteAskedForAndCopied) {
    ScratchFolder scratch;
    const std::string bytes = countingBytes(100000);
    {
        PipeSource pipe(bytes);
        ASSERT_TRUE(pipe.valid());
        const Outcome outcome =
            runIn(scratch.path, {"byterange", "copy", pipe.name(), "10-19,99990-99999", "out.bin"});
        EXPECT_EQ(outcome.status, 0) << outcome.output;
    }
    EXPECT_EQ(scratch.read("out.bin"), bytes.substr(10, 10) + bytes.substr(99990, 10));
    // A range past what the pipe held is outside the source, as for a file of that size.
    {
        PipeSource pipe("short");
        const Outcome outcome =
            runIn(scratch.path, {"byterange", "copy", pipe.name(), "0-9", "out.bin"});
        EXPECT_EQ(outcome.status, static_cast<int>(-5 & 0xFFFFFFFF)) << outcome.output;
    }
    EXPECT_EQ(namesIn(scratch.path), (std::set<std::string>{"out.bin"}));
}

} // namespace
} // namespace byterange::testing
