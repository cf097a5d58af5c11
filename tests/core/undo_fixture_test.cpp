// Undo records that the program wrote before its undo core was shared (tests/fixtures/
// undo_records, with how they were made): each must still be named, judged and played back
// as it was then, so that a record left by that program is still put to use.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "core/bytes_file.h"
#include "fileio/undo_judge.h"
#include "fileio/undo_playback.h"
#include "fileio/undo_record.h"

namespace byterange {
namespace {

using namespace journal;
using testing::BytesFile;

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(BYTERANGE_FIXTURES) + "/undo_records/" + name,
                     std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string oldFile() {
    std::string bytes(8192, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 % 251);
    }
    return bytes;
}

// The file once its run wrote `length` bytes of src.bin at 100.
std::string newFile(std::size_t length) {
    std::string bytes = oldFile();
    for (std::size_t i = 0; i < length; ++i) {
        bytes[100 + i] = static_cast<char>((i * 13 + 5) % 256);
    }
    return bytes;
}

Header headerOf(const std::string& journal) {
    Header header{};
    std::memcpy(&header, journal.data(), sizeof header);
    return header;
}

struct Left {
    const char* name;
    std::size_t written;
};

TEST(UndoFixture, JournalsOfTheEarlierProgramAreJudgedAndPlayedBackAsThen) {
    for (const Left& left : {Left{"7464604204c706e2-a76191", 16},
                             Left{"28afb94774ae0e2d-a76202", 1200}}) {
        const std::string bytes = fixture(std::string(left.name) + journalSuffix);
        ASSERT_GE(bytes.size(), sizeof(Header)) << left.name;
        const Header found = headerOf(bytes);
        // Found under the same name: the identity and its hash are read as they were.
        EXPECT_EQ(nameOf(found.identity, false), left.name);
        FileFacts facts;
        facts.identity = found.identity;
        facts.owner = found.owner;
        facts.pathHash = found.pathHash;
        for (const bool written : {false, true}) {
            const std::string state = written ? newFile(left.written) : oldFile();
            facts.size = state.size();
            BytesFile journal(bytes);
            BytesFile file(state);
            Header header{};
            ASSERT_EQ(judgeHeader(journal.file, facts, header, "journal"), Verdict::Ours)
                << left.name;
            ASSERT_EQ(judgeBody(journal.file, header, file.file, facts, "journal", "file"),
                      written ? Verdict::Complete : Verdict::PlayBack)
                << left.name;
            playBack(journal.file, header, file.file, "file", !written);
            EXPECT_EQ(file.bytes(), written ? newFile(left.written) : oldFile()) << left.name;
        }
        // Another file's identity under the same name is left alone.
        facts.identity.inode ^= 1;
        BytesFile journal(bytes);
        Header header{};
        EXPECT_EQ(judgeHeader(journal.file, facts, header, "journal"), Verdict::Foreign);
    }
}

TEST(UndoFixture, ReplacementRecordOfTheEarlierProgramIsWhole) {
    const std::string bytes = fixture(std::string("457c6c3de65e10f8-21e87") + replacementSuffix);
    ASSERT_EQ(bytes.size(), sizeof(Replacement));
    Replacement record{};
    std::memcpy(&record, bytes.data(), sizeof record);
    EXPECT_TRUE(wholeReplacement(record, bytes.size()));
    EXPECT_STREQ(record.names[0], "457c6c3de65e10f8-21e87.replacing");
    EXPECT_STREQ(record.folder, "/dev/shm/wt31rep");
    EXPECT_EQ(record.mode, 0644u);
    EXPECT_FALSE(wholeReplacement(record, bytes.size() - 1));
    record.hidden[0] ^= 1;
    EXPECT_FALSE(wholeReplacement(record, bytes.size()));
}

} // namespace
} // namespace byterange
