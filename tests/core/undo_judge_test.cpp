// The judge over byte buffers: a journal laid out as a run writes it, then damaged, torn,
// made another file's, or found beside a file in each state a run can leave, and the verdict
// each gets; and the playback of the states that are played back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/bytes_file.h"
#include "fileio/undo_judge.h"
#include "fileio/undo_playback.h"
#include "fileio/undo_record.h"

namespace byterange {
namespace {

using namespace journal;
using testing::BytesFile;

// Larger than at + length, so the stretch ends inside the file, and the file keeps its size:
// journalOf gives this number as both the old size and the new one.
constexpr std::uint64_t oldSize = 2000;
// One stretch, from 100 to 700: two pieces, split at the sector boundary 512.
constexpr std::uint64_t at = 100;
constexpr std::uint64_t length = 600;

std::string oldFile() {
    std::string bytes(oldSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The pattern repeats every 251 bytes, which does not divide 512, so old bytes put back at
        // a wrong sector would show. Byte 100, for example, is 700 % 251 = 198.
        bytes[i] = static_cast<char>(i * 7 % 251);
    }
    return bytes;
}

std::string newBytes() {
    return std::string(length, 'N');
}

// The old file with the new bytes laid over [from, to). The range must lie within the stretch,
// since `from - at` indexes newBytes(): withNew(512, 700) takes its bytes 412 to 600. The size
// never changes, so a row that needs a grown file appends to the result.
std::string withNew(std::uint64_t from, std::uint64_t to) {
    std::string bytes = oldFile();
    bytes.replace(from, to - from, newBytes().substr(from - at, to - from));
    return bytes;
}

Identity someIdentity() {
    Identity identity;
    // Clears padding as well as fields, because the identity goes into a header that is summed and
    // written as raw bytes.
    std::memset(&identity, 0, sizeof identity);
    identity.systemKind = systemUuid;
    std::memset(identity.system, 0x5a, sizeof identity.system);
    identity.inode = 4242;
    identity.lasting = 1;
    return identity;
}

// journalOf puts this token in the header. A row whose file carries a mark hands the judge either
// this token or a different one.
constexpr std::uint8_t runToken[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

// The journal of a run that writes `newBytes()` over the stretch, as a run lays it out; or
// `tokenless`, as the program before the token laid it out.
std::string journalOf(const Identity& identity, bool tokenless = false) {
    std::string body;
    Record record{at, length, length, length};
    body.append(reinterpret_cast<const char*>(&record), sizeof record);
    // One sum for each piece of new bytes, cut where pieceEnd says: 100 to 512 (412 bytes) and 512
    // to 700 (188 bytes). The sums let the judge recognise a written piece, although the journal
    // does not hold the new bytes themselves.
    for (std::uint64_t from = at; from < at + length;) {
        const std::uint64_t to = pieceEnd(from, at + length, oldSize);
        const std::uint32_t sum = addToChecksum(0, newBytes().data() + (from - at), to - from);
        body.append(reinterpret_cast<const char*>(&sum), sizeof sum);
        from = to;
    }
    // The old bytes come last, after the record and the sums. The row that flips the byte 10
    // before the end therefore damages an old byte, not a sum.
    body += oldFile().substr(at, length);
    Header header{};
    std::memcpy(header.magic, tokenless ? tokenlessMagic : magic, sizeof magic);
    std::memcpy(header.token, runToken, tokenless ? 0 : sizeof runToken);
    // The tokenless layout is a shorter prefix of the same struct. The sum and the bytes returned
    // must both stop at this length, or the body would start at the wrong place.
    const std::size_t headerLength = tokenless ? tokenlessHeaderLength : sizeof header;
    header.identity = identity;
    header.owner = 1000;
    header.oldSize = oldSize;
    header.newSize = oldSize;
    header.records = 1;
    header.bodyBytes = body.size();
    // Taken while both checksum fields are still zero, and carried on from the header into the
    // body, so the two count as one run of bytes.
    header.checksum =
        addToChecksum(addToChecksum(0, &header, headerLength), body.data(), body.size());
    // Set last, once the other fields have their final values. A test that changes a header field
    // afterwards makes this sum fail, which is what the row that flips a byte of oldSize relies
    // on.
    header.headerChecksum = headerChecksumOf(header);
    return std::string(reinterpret_cast<const char*>(&header), headerLength) + body;
}

// Facts that agree with journalOf(someIdentity()) on identity and owner, so that a row differs
// only in what it changes itself.
FileFacts factsOf(const std::string& file) {
    FileFacts facts;
    facts.identity = someIdentity();
    facts.owner = 1000;
    facts.size = file.size();
    return facts;
}

// Asks the two judges in the order they depend on each other: judgeHeader fills in the header that
// judgeBody reads. Any verdict but Ours is final, and the body is then not judged.
Verdict verdictOf(const std::string& journalBytes, const std::string& fileBytes,
                  const FileFacts& facts) {
    BytesFile journal(journalBytes);
    BytesFile file(fileBytes);
    Header header{};
    const Verdict first = judgeHeader(journal.file, facts, header, "journal");
    if (first != Verdict::Ours) {
        return first;
    }
    return judgeBody(journal.file, header, file.file, facts, "journal", "file");
}

// Turns over a single bit, so the byte is sure to change whatever it held. In a buffer of zeros it
// leaves 0x10, which makes that buffer no longer blank.
std::string flipped(std::string bytes, std::size_t where) {
    bytes[where] = static_cast<char>(bytes[where] ^ 0x10);
    return bytes;
}

// Clears the half-open range [from, to); the length stays the same.
std::string zeroed(std::string bytes, std::size_t from, std::size_t to) {
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from),
              bytes.begin() + static_cast<std::ptrdiff_t>(to), '\0');
    return bytes;
}

struct Case {
    const char* name;
    std::string journal;
    std::string file;
    Verdict verdict;
    FileFacts facts;
};

TEST(UndoJudge, JudgeOverBytes) {
    const std::string good = journalOf(someIdentity());
    const std::string old = oldFile();
    Identity other = someIdentity();
    other.inode = 4243;
    Identity passing = someIdentity();
    passing.lasting = 0;
    FileFacts notLasting = factsOf(old);
    // The journal in this row carries the same identity, so what sets the two apart is the owner,
    // 1001 here against 1000 in the header.
    notLasting.identity = passing;
    notLasting.owner = 1001;
    FileFacts pending = factsOf(old);
    pending.pendingMark = true;
    FileFacts marked = factsOf(old);
    marked.pendingMark = true;
    marked.markToken = runToken;
    FileFacts markedByAnother = marked;
    // An 8 and fifteen zeros, which differs from runToken in every byte.
    const std::uint8_t anotherToken[16] = {8};
    markedByAnother.markToken = anotherToken;
    std::string olderWindows = good;
    // Only the magic is replaced and the sums are left as they were, so the verdict Older has to
    // come from the magic before any sum is checked.
    std::memcpy(olderWindows.data(), olderWindowsMagic, sizeof olderWindowsMagic);
    // The rows come in near pairs that differ in one fact. A header wholly zero is Void, but zeros
    // in the magic alone are Damaged. New bytes up to 512 fill the first piece and are played
    // back; new bytes up to 300 cover 200 of its 412, match neither the old piece nor the new, and
    // are Stale.
    Case cases[] = {
        {"empty", "", old, Verdict::Void, factsOf(old)},
        {"empty, where a mark says a run was pending", "", old, Verdict::Damaged, pending},
        {"the earlier Windows program's", olderWindows, old, Verdict::Older, factsOf(old)},
        {"a sector of zeros", std::string(512, '\0'), old, Verdict::Void, factsOf(old)},
        {"zeros where the magic was", zeroed(good, 0, sizeof magic), old, Verdict::Damaged,
         factsOf(old)},
        {"a header of zeros but one byte", flipped(std::string(512, '\0'), 100), old,
         Verdict::Damaged, factsOf(old)},
        {"a body, and no header yet", zeroed(good, 0, sizeof(Header)), old, Verdict::Void,
         factsOf(old)},
        {"a torn header", good.substr(0, sizeof(Header) - 8), old, Verdict::Damaged, factsOf(old)},
        {"another magic", flipped(good, 3), old, Verdict::Damaged, factsOf(old)},
        {"a header whose sum fails", flipped(good, offsetof(Header, oldSize)), old,
         Verdict::Damaged, factsOf(old)},
        {"a body cut short", good.substr(0, good.size() - 1), old, Verdict::Damaged, factsOf(old)},
        {"a body whose sum fails", flipped(good, good.size() - 10), old, Verdict::Damaged,
         factsOf(old)},
        {"another file's", journalOf(other), old, Verdict::Foreign, factsOf(old)},
        {"an identity that does not last, another owner", journalOf(passing), old,
         Verdict::OtherName, notLasting},
        {"nothing written yet", good, old, Verdict::PlayBack, factsOf(old)},
        {"the run's that the file's mark names", good, withNew(at, 512), Verdict::PlayBack, marked},
        {"another run's than the file's mark names", good, withNew(at, 512), Verdict::OtherRun,
         markedByAnother},
        {"the program's before the token, half written", journalOf(someIdentity(), true),
         withNew(at, 512), Verdict::PlayBack, factsOf(old)},
        {"the program's before the token, cut short",
         journalOf(someIdentity(), true).substr(0, 200), old, Verdict::Damaged, factsOf(old)},
        {"the first piece written", good, withNew(at, 512), Verdict::PlayBack, factsOf(old)},
        {"the second piece written", good, withNew(512, at + length), Verdict::PlayBack,
         factsOf(old)},
        {"a piece half written", good, withNew(at, 300), Verdict::Stale, factsOf(old)},
        {"grown since", good, withNew(at, 512) + "x", Verdict::Stale, factsOf(old)},
        {"every piece written", good, withNew(at, at + length), Verdict::Complete, factsOf(old)},
    };
    for (Case& row : cases) {
        // The facts were built from the old file's 2000 bytes. The size must follow the row's own
        // file, or the grown one, 2001 bytes long, would be judged by the wrong size.
        row.facts.size = row.file.size();
        EXPECT_EQ(verdictOf(row.journal, row.file, row.facts), row.verdict) << row.name;
    }
}

TEST(UndoJudge, PlayBackPutsTheOldFileBack) {
    const std::string good = journalOf(someIdentity());
    // One piece new and the other old, each way round: both must end as the same old file.
    for (const std::string& state : {withNew(at, 512), withNew(512, at + length)}) {
        BytesFile journal(good);
        BytesFile file(state);
        Header header{};
        ASSERT_EQ(judgeHeader(journal.file, factsOf(state), header, "journal"), Verdict::Ours);
        ASSERT_EQ(judgeBody(journal.file, header, file.file, factsOf(state), "journal", "file"),
                  Verdict::PlayBack);
        playBack(journal.file, header, file.file, "file");
        EXPECT_EQ(file.bytes(), oldFile());
    }
}

TEST(UndoJudge, PlayBackOfAFoundJournalWritesBackOnlyThePiecesChanged) {
    // Only the first piece holds new bytes: the second, which holds its old ones, is not
    // written. The file is read once more through another file that shows where writes went.
    const std::string good = journalOf(someIdentity());
    const std::string state = withNew(at, 512);
    BytesFile journal(good);
    BytesFile file(state);
    Header header{};
    ASSERT_EQ(judgeHeader(journal.file, factsOf(state), header, "journal"), Verdict::Ours);
    std::vector<Changed> changed;
    ASSERT_EQ(
        judgeBody(journal.file, header, file.file, factsOf(state), "journal", "file", &changed),
        Verdict::PlayBack);
    // The judge reports the piece from 100 to 512 alone; the piece from 512 to 700 already holds
    // its old bytes and is left out.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].from, at);
    EXPECT_EQ(changed[0].to, 512u);
    // A byte of the second piece marked: a playback of the whole stretch would overwrite it.
    BytesFile marked(state.substr(0, 600) + "X" + state.substr(601));
    // The list was gathered from `file` but is applied to `marked`. The X at 600 survives only if
    // the playback keeps to the list and leaves 512 to 700 alone.
    playBack(journal.file, header, marked.file, "file", true, nullptr, &changed);
    std::string expected = oldFile();
    expected[600] = 'X';
    EXPECT_EQ(marked.bytes(), expected);
}

TEST(UndoJudge, OwnRollbackPutsBackOnlyTheStretchReached) {
    // The run reached only the first piece: the rollback writes back nothing past it, so a
    // byte there that another program changed meanwhile stays as it is.
    const std::string good = journalOf(someIdentity());
    std::string state = withNew(at, 512);
    // Inside the second piece, 512 to 700, which the rollback must not touch. The old byte here is
    // 4550 % 251 = 32, so the X differs from it.
    state[650] = 'X';
    BytesFile journal(good);
    BytesFile file(state);
    Header header{};
    // The header is taken straight from the bytes, without the judge: the rollback is told what it
    // needs through `own`.
    std::memcpy(&header, good.data(), sizeof header);
    OwnJournal own;
    own.records = 1;
    own.from = at;
    // The end of what the run reached, not of the record, which goes on to 700.
    own.to = 512;
    // Everything after the header is summed as one chunk.
    own.chunkSums.push_back(
        addToChecksum(0, good.data() + sizeof header, good.size() - sizeof header));
    playBack(journal.file, header, file.file, "file", true, &own);
    std::string expected = oldFile();
    expected[650] = 'X';
    EXPECT_EQ(file.bytes(), expected);
}

TEST(UndoJudge, SumsOfTwoStretchesCombineAsTheSumOfBoth) {
    const std::string bytes = oldFile() + newBytes() + oldFile();
    // The 4600 bytes are cut at both ends, where one part is empty and its sum covers nothing,
    // after a single byte, at an odd length, and where the old bytes meet the new.
    for (const std::size_t split :
         {std::size_t{0}, std::size_t{1}, std::size_t{511}, std::size_t{2000}, bytes.size()}) {
        const std::uint32_t first = addToChecksum(0, bytes.data(), split);
        // Starts again from 0 instead of carrying on from `first`, so the two sums are
        // independent. Combining them needs the length of the second part: 4089 bytes for a split
        // at 511.
        const std::uint32_t second = addToChecksum(0, bytes.data() + split, bytes.size() - split);
        EXPECT_EQ(combineChecksums(first, second, bytes.size() - split),
                  addToChecksum(0, bytes.data(), bytes.size()))
            << split;
    }
}

} // namespace
} // namespace byterange
