// The decision of how a file is written: one row per rule, with each platform's facts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fileio/write_way.h"

namespace byterange {
namespace {

// A regular file of 1 MiB in a folder this run may replace it in, with a journal folder at
// hand: the facts most runs meet. Each row changes what its rule looks at.
WriteFacts usual(WritePlatform platform) {
    // The starting point that each row alters. Unaltered it leads to Replace, as the last two rows
    // check, so a row that expects another way shows that its own change brought it about.
    WriteFacts facts;
    facts.platform = platform;
    facts.exists = true;
    facts.regular = true;
    facts.folderKnown = true;
    facts.folderWritable = true;
    facts.mayRename = true;
    facts.journalAvailable = true;
    facts.size = std::uint64_t{1} << 20;
    // The whole file changes, well over the quarter up to which a run is journaled. Rows about
    // small patches must lower this.
    facts.changedBytes = facts.size;
    // Exactly the most blocks for which a clone is still chosen; the rows with 257 go one past it.
    facts.changedBlocks = 256;
    return facts;
}

// `change` is a plain function pointer, so the lambdas in the table can capture nothing and must
// set fixed values or work from the facts they are given, as `f.size / 4` does.
struct Row {
    const char* rule;
    WritePlatform platform;
    void (*change)(WriteFacts&);
    WriteWay way;
};

constexpr WritePlatform posix = WritePlatform::Posix;
constexpr WritePlatform windows = WritePlatform::Windows;

// Rows that change two or more facts settle which rule wins when several apply. The boundaries are
// tested on both sides: of 1 MiB, 262144 changed bytes are journaled and 262145 are not.
const Row rows[] = {
    {"no file yet: created", posix, [](WriteFacts& f) { f.exists = false; }, WriteWay::Create},
    {"no file yet: created", windows, [](WriteFacts& f) { f.exists = false; }, WriteWay::Create},
    {"created through a link to nothing: filled in place", posix,
     [](WriteFacts& f) { f.createdThroughLink = true; }, WriteWay::InPlace},
    {"a character device or a pipe: in place", posix, [](WriteFacts& f) { f.regular = false; },
     WriteWay::InPlace},
    {"a device: in place", windows, [](WriteFacts& f) { f.regular = false; }, WriteWay::InPlace},
    {"a block device: journaled", posix,
     [](WriteFacts& f) {
         // Both facts are needed: a file that is merely not regular is written in place, as the
         // device rows above show.
         f.regular = false;
         f.blockDevice = true;
     },
     WriteWay::Journal},
    {"several names: journaled", posix, [](WriteFacts& f) { f.severalNames = true; },
     WriteWay::Journal},
    {"several names: journaled", windows, [](WriteFacts& f) { f.severalNames = true; },
     WriteWay::Journal},
    {"a mount point: journaled", posix, [](WriteFacts& f) { f.mountPoint = true; },
     WriteWay::Journal},
    {"folder unknown: journaled", posix, [](WriteFacts& f) { f.folderKnown = false; },
     WriteWay::Journal},
    {"folder not writable: journaled", posix, [](WriteFacts& f) { f.folderWritable = false; },
     WriteWay::Journal},
    {"sticky folder of another: journaled", posix, [](WriteFacts& f) { f.mayRename = false; },
     WriteWay::Journal},
    {"append-only folder: journaled", posix, [](WriteFacts& f) { f.folderAppendOnly = true; },
     WriteWay::Journal},
    {"a replacement refused: journaled", posix, [](WriteFacts& f) { f.replacementRefused = true; },
     WriteWay::Journal},
    {"a replacement refused: journaled", windows,
     [](WriteFacts& f) { f.replacementRefused = true; }, WriteWay::Journal},
    {"set-id bits or capabilities: journaled", posix,
     [](WriteFacts& f) { f.clearedByWriting = true; }, WriteWay::Journal},
    {"set-id bits of a running program: replaced", posix,
     [](WriteFacts& f) {
         // Set-id bits alone lead to the journal, as in the row before; a running program
         // outweighs them.
         f.clearedByWriting = true;
         f.running = true;
     },
     WriteWay::Replace},
    {"set-id bits without a journal folder: replaced", posix,
     [](WriteFacts& f) {
         // The same preference for the journal gives way when there is no folder to keep one in.
         f.clearedByWriting = true;
         f.journalAvailable = false;
     },
     WriteWay::Replace},
    {"a quarter of the file: journaled", posix,
     [](WriteFacts& f) { f.changedBytes = f.size / 4; }, WriteWay::Journal},
    {"a quarter of the file: journaled", windows,
     [](WriteFacts& f) { f.changedBytes = f.size / 4; }, WriteWay::Journal},
    {"a byte more than a quarter: replaced", posix,
     [](WriteFacts& f) { f.changedBytes = f.size / 4 + 1; }, WriteWay::Replace},
    {"a byte more than a quarter: replaced", windows,
     [](WriteFacts& f) { f.changedBytes = f.size / 4 + 1; }, WriteWay::Replace},
    {"a small patch of a small file: journaled", posix,
     [](WriteFacts& f) {
         // Sixteen bytes are far below a quarter of 1000. POSIX has no least size for journaling,
         // unlike Windows in the next rows.
         f.size = 1000;
         f.changedBytes = 16;
     },
     WriteWay::Journal},
    {"a small patch of a file under 64 KiB: replaced", windows,
     [](WriteFacts& f) {
         // One byte short of the limit, 65535. The patch is well under a quarter, so the size
         // alone decides.
         f.size = (64 << 10) - 1;
         f.changedBytes = 16;
     },
     WriteWay::Replace},
    {"a small patch of a file of 64 KiB: journaled", windows,
     [](WriteFacts& f) {
         // Exactly 65536 bytes: the limit itself already counts as large enough.
         f.size = 64 << 10;
         f.changedBytes = 16;
     },
     WriteWay::Journal},
    {"a small patch of a running program: replaced", posix,
     [](WriteFacts& f) {
         // On its own this patch would be journaled, being under a quarter of 1 MiB; the running
         // program prevents it.
         f.changedBytes = 16;
         f.running = true;
     },
     WriteWay::Replace},
    {"a small patch without a journal folder: replaced", posix,
     [](WriteFacts& f) {
         f.changedBytes = 16;
         f.journalAvailable = false;
     },
     WriteWay::Replace},
    {"shared extents, 256 blocks: cloned", posix, [](WriteFacts& f) { f.clonesShareExtents = true; },
     WriteWay::ReplaceByClone},
    {"shared extents, 257 blocks: replaced", posix,
     [](WriteFacts& f) {
         f.clonesShareExtents = true;
         // One block too many for a clone. The changed bytes are still the whole file, so the
         // choice falls through to a plain replacement.
         f.changedBlocks = 257;
     },
     WriteWay::Replace},
    {"shared extents, 257 blocks, a small patch: journaled", posix,
     [](WriteFacts& f) {
         f.clonesShareExtents = true;
         f.changedBlocks = 257;
         // With the clone ruled out by its blocks, the quarter rule decides as usual: 4096 is
         // below 262144, hence the journal.
         f.changedBytes = 4096;
     },
     WriteWay::Journal},
    {"most files: replaced", posix, [](WriteFacts&) {}, WriteWay::Replace},
    {"most files: replaced", windows, [](WriteFacts&) {}, WriteWay::Replace},
};

TEST(WriteWay, OneRowPerRule) {
    for (const Row& row : rows) {
        // Built anew for each row, so that no change carries over to the next.
        WriteFacts facts = usual(row.platform);
        row.change(facts);
        // The platform is added to the message because several rule names appear once for each
        // platform.
        EXPECT_EQ(chooseWriteWay(facts), row.way)
            << row.rule << (row.platform == windows ? " (Windows)" : " (POSIX)");
    }
}

} // namespace
} // namespace byterange
