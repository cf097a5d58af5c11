// The undo record: what a run keeps on disk so that the next run can undo it, for both kinds,
// the rollback journal of a file written in place and the record of a replacement, on every
// platform. Its layout, its checksums, its sector geometry and the name it is kept under are
// defined here and nowhere else.
//
// The rules of the undo. Each names the tests that guard it.
//
//  1. A journal counts only once its header checks out. The header goes last, after a body
//     that is already on the disk (a journal of one sector goes in one write), so a journal
//     cut short anywhere has no header that checks out, and a header that checks out always
//     stands for a whole body. (crash_test Crash.EndedBeforeAnyCallTheNextRunFindsOldOrNew;
//     power_loss_test PowerLoss.EveryStateTheFlushesAllowEndsOldOrNew)
//  2. The journal, and its name the first time it is made, are flushed before the first byte
//     of its file changes; the file's new bytes are flushed before the journal is voided, and
//     the voiding needs no flush of its own (a journal found whole beside a complete file only
//     confirms it). (fault_injection_test FaultInjection.EveryCallOneAtATime; power_loss_test
//     PowerLossWithoutAFlush.SomeStateIsBroken)
//  3. Void means all zeros: a journal is void when its whole header is zeros (a sector of zeros,
//     or a body whose header was never written), or when it is empty and nothing says a run was
//     pending (the file's mark; on Windows, where a journal under its name is never left empty,
//     the name itself). A header with anything else in it is damage, whatever its first bytes.
//     A void journal stays where it is; a small one is overwritten in place, so that its next
//     run commits no change of size; a larger one is cut to nothing only once the mark is gone.
//     (undo_judge_test UndoJudge.JudgeOverBytes; e2e journal_ownership_test
//     ZeroedMagicFailsNamingTheFile, JournalCutToNothingBesideTheMarkFailsNamingTheFile)
//  4. A header that does not check out, a body whose checksum fails, or a record no run could
//     have written is damage: the journal is kept and the file is refused, never read as
//     whole. So is a journal in the earlier Windows layout, refused by name. (UndoJudge.
//     JudgeOverBytes; crash_test LeftJournal.DamagedIsKeptAndTheRunFails,
//     LeftJournal.OversizedIsRefusedUnread; e2e FlippedByteFailsNamingTheFileAndKeepsTheJournal)
//  5. A journal is its file's only under that file's lasting identity (the file system, the
//     file handle with its generation, the inode, the birth time; on Windows the volume's
//     serial and the file id); another file's under the same name is left alone. Where the
//     identity does not last, the owner and the path the file was opened by must be the same
//     too, else the file is refused. (UndoJudge.JudgeOverBytes; e2e
//     NewFileOnAReusedInodeIsNeverTakenForTheOld,
//     WithoutALastingIdentityTheJournalIsBoundToItsPath)
//  6. A journal is played back only onto a state its own run can have left: the size lies
//     between the old and the new one, and every piece (the part of a stretch within one
//     512-byte sector, split once more where the old file ended) holds its old bytes or its
//     new ones, as far as it lies below the size. Any other state is stale: the file changed
//     since, and the journal is voided unused. (UndoJudge.JudgeOverBytes; crash_test
//     LeftJournalOfAPatch.IsJudgedSectorBySector; e2e StaleJournalAfterCpIsRemovedUnused)
//  7. A file whose every piece holds its new bytes at the new size stays new: only the mode
//     and capabilities its run was to put back are put back. (UndoJudge.JudgeOverBytes; e2e
//     KilledAfterAllItsWritesIsCompleted)
//  8. Playback writes back the old bytes of the pieces that no longer hold them, then the old
//     size, capabilities and mode, and flushes before the journal is voided; a playback cut
//     short plays back again next time. A run's own rollback writes back only the stretches
//     it reached, checking each chunk of the body against the sum it kept when it wrote it.
//     (UndoJudge.PlayBackOfAFoundJournalWritesBackOnlyThePiecesChanged,
//     OwnRollbackPutsBackOnlyTheStretchReached; fault_injection_test
//     OwnRollback.RefusesAJournalChangedMeanwhile; e2e interruption_test)
//  9. A journal is held by its run's lock while it runs; one that another run holds, or whose
//     file another program holds, is neither played back nor voided: the file is refused.
//     (e2e FileHeldByAnotherProgramFailsUntilLetGo, HundredRunsAtOnceEachGetAJournal)
// 10. Set-id bits and capabilities go back only to the owner and group they were given.
//     (e2e SetIdBitsGoBackOnlyToTheSameOwnerAndGroup, SetUserIdFileKilledKeepsItsMode)
// 11. A replacement record counts only whole (its size, magic and checksum); one that is not
//     was never complete and its replacement never began, so it goes. (undo_fixture_test
//     UndoFixture.ReplacementRecordOfTheEarlierProgramIsWhole; crash_test)
// 12. Nothing on disk changes without a new magic: records left by an earlier program are
//     named, judged and played back as then (the tokenless journal, the mark of four bytes).
//     (undo_fixture_test; UndoJudge.JudgeOverBytes)
// 13. The mark. Before the first byte changes, the file gets a mark with the run's user, a
//     random token that the journal's header holds too, and the journal's path; it goes in
//     the flush that makes the last new (or, rolling back, old) byte durable, before the
//     journal is voided. A marked file is judged only against the journal its mark names, and
//     only a journal of the mark's user with the mark's token and the file's identity is
//     played back (a copy of the file, or a twin of its disk, has the mark but is another
//     file, or finds the journal gone on). A mark that nothing backs (no journal there, a
//     void one, another file's or another run's) refuses the file and is never dropped by a
//     run; another user's mark refuses it too, since that journal is that user's to write. A
//     file without a mark (none kept there, or a power loss took it) is judged by the journal
//     under its identity in this user's state folders. (e2e journal_ownership_test
//     AnotherStateFolderFollowsTheMarkToTheJournal, CopyOfAHalfWrittenFileIsRefusedUntil-
//     ItsMarkIsRemoved, TwinOfTheDiskNeverLeavesTheOriginalReadAsWhole,
//     VoidJournalBesideTheMarkIsRefused, PlantedMarksAreRefusedAndNameNoRunThatDoesNotExist;
//     power_loss_test, which keeps or loses the mark as the flushes allow)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace byterange::journal {

inline constexpr char magic[8] = {'B', 'R', 'J', 'O', 'U', 'R', 'N', '4'};
// The journal of the program before the token: the same header without it (its first 192
// bytes), judged and played back as then.
inline constexpr char tokenlessMagic[8] = {'B', 'R', 'J', 'O', 'U', 'R', 'N', '3'};
// The journal that the Windows program kept in a layout of its own, before both platforms
// shared this one: recognised, so that it is refused by name, never taken as damage or void.
inline constexpr char olderWindowsMagic[8] = {'b', 'r', 'j', 'o', 'u', 'r', '3', '\0'};
inline constexpr std::size_t chunk = std::size_t{256} << 10;
inline constexpr std::uint64_t blockSize = 4096;
// The smallest unit a disk writes whole.
inline constexpr std::uint64_t sectorSize = 512;
// The kernel keeps a capability attribute far smaller than this.
inline constexpr std::uint32_t capabilityLimit = 4096;

// What tells this file from any other for good, whatever its name and wherever its file
// system is mounted: the file system (its UUID, or the identifier that it derives from its
// UUID), the file handle the kernel would give an NFS client (on most file systems the inode
// and its generation, which a reused inode does not keep), the inode and the birth time. A
// block device is told by its device number. Zero-filled before it is set, so that it can be
// compared and hashed as bytes.
struct Identity {
    std::uint8_t system[16];
    std::uint32_t systemKind;  // where `system` came from: one of the kinds below
    std::uint32_t handleType;  // the handle's type, 0 where the file system gives none
    std::uint32_t handleBytes; // how much of `handle` it fills
    std::uint32_t lasting;     // 1: the handle's generation or the birth time tells a reused inode
    std::uint8_t handle[64];
    std::uint64_t inode;
    std::int64_t bornSeconds;
    std::uint64_t bornNanoseconds;
};

enum SystemKind : std::uint32_t {
    systemUuid = 1,    // the UUID in the file system's superblock
    systemDerived = 2, // statfs's identifier, which ext2/3/4 and Btrfs derive from that UUID
    systemNumber = 3,  // statfs's identifier where it is only a number of this boot's
    systemDevice = 4,  // a block device, told by its device number
    systemVolume = 5,  // Windows: the volume's serial number; the handle is the 128-bit file id
};

// The journal: this header, the capability attribute, then one record per stretch that
// changes or is cut off: its offset and length, how many of its bytes had an old value and
// how many get a new one, a CRC-32 of the new bytes of each of its pieces, and its old bytes.
struct Header {
    char magic[8];
    Identity identity;
    // The file's owner and group when the journal was made: set-id bits or capabilities are
    // put back only to the same, and a file whose identity does not last must match them.
    std::uint32_t owner;
    std::uint32_t group;
    std::uint64_t oldSize;
    std::uint64_t newSize;
    std::uint32_t oldMode;
    std::uint32_t capabilityLength;
    // A hash of the path the file was opened by, where its identity does not last; else 0.
    std::uint64_t pathHash;
    std::uint64_t records;
    std::uint64_t bodyBytes;      // everything after the header
    std::uint32_t checksum;       // of the header with both checksums zero, then the body
    std::uint32_t headerChecksum; // of the header with this field zero
    // Random, this run's alone; the file's mark carries it too, and a journal is played back
    // only onto a file whose mark carries its token (or onto one without a mark: rule 13).
    std::uint8_t token[16];
};
static_assert(sizeof(Header) == 208, "the journal's layout is the same for every build");
inline constexpr std::uint64_t tokenlessHeaderLength = 192;

// Where the body starts: after the header, which a tokenless journal has without its token.
std::uint64_t headerLengthOf(const Header& header);
// True for either magic this program reads a journal by.
bool knownMagic(const char (&found)[8]);

struct Record {
    std::uint64_t offset;
    std::uint64_t length;
    std::uint64_t oldLength; // the first bytes of the stretch, those below the old size
    std::uint64_t newLength; // the whole stretch, or none for a tail that was cut off
};

// A journal is kept under its file's identity, `<identity>.journal`, so that the run that
// opens a file finds its journal with one lookup, however many other journals there are. The
// name stays from run to run: a run that finds it there makes no name that must be flushed
// before the file may change. Void, it is empty or a sector of zeros; it is held by its run's
// lock.
inline constexpr const char* journalSuffix = ".journal";
// A journal no larger than this is written in one write that the disk keeps whole or not at
// all (one sector); a larger one gets its body flushed before its header is written, so that
// a header that checks out always stands for a whole body, and a body that then fails its
// checksum is damage, not a write cut short.
inline constexpr std::uint64_t wholeWrite = 512;

// The record of a replacement: for a few system calls a replaced file has a second name in
// its folder (the new file's hidden name before the swap, the old file's after it). Kept as
// `<identity of the old file>.replacing`, written whole and flushed before the swap.
inline constexpr char replacementMagic[8] = {'B', 'R', 'R', 'E', 'P', 'L', 'A', '1'};
inline constexpr const char* replacementSuffix = ".replacing";
struct Replacement {
    char magic[8];
    std::uint64_t folderDevice;
    std::uint64_t folderInode;
    std::uint64_t oldDevice;
    std::uint64_t oldInode;
    std::uint64_t newDevice;
    std::uint64_t newInode;
    std::uint32_t mode;
    std::uint32_t checksum; // of the whole record with this field zero
    char folder[4096];      // the folder's path
    char hidden[256];       // the second name in it
    char names[2][128];     // this record's own names in the state folder
};
static_assert(sizeof(Replacement) == 4672, "the replacement record's layout is fixed");

// The mark (rule 13): an extended attribute of the file, set before the first byte of a
// journaled write changes and taken off in the flush that makes its last byte, or the last
// old byte put back, durable. It names the run's user, its token and where its journal is, so
// that any run that opens the file, whatever its environment and whatever name it opened the
// file by, finds the journal: the file says itself that it is half-written. Windows keeps no
// mark yet: Wine keeps no alternate data streams to test one in.
inline constexpr char markMagic[8] = {'B', 'R', 'M', 'A', 'R', 'K', '1', '\0'};
inline constexpr const char* markName = "user.byterange.pending";
struct MarkHead {
    char magic[8];
    std::uint32_t user;
    std::uint32_t journalLength; // the journal's path follows, this many bytes
    std::uint8_t token[16];
};
static_assert(sizeof(MarkHead) == 32, "the mark's layout is fixed");
// The longest journal path a mark names; a longer one is not marked (today's rules decide).
inline constexpr std::size_t markPathLimit = 4000;

struct Mark {
    enum Kind {
        Current,  // this layout: user, token, journal
        UserOnly, // the earlier program's: four bytes, its user's id
        Unknown,  // anything else: written by no run of byterange
    } kind = Unknown;
    std::uint32_t user = 0;
    std::uint8_t token[16] = {};
    std::string journal;
};

std::string markBytes(std::uint32_t user, const std::uint8_t (&token)[16],
                      const std::string& journal);
Mark markOf(std::string_view bytes);

// The checksum of a replacement record, with its own field taken as zero.
std::uint32_t replacementChecksumOf(const Replacement& record);
// True for a record its run wrote whole: `length` bytes were found, and they check out.
bool wholeReplacement(const Replacement& record, std::uint64_t length);

// CRC-32, as both platforms compute it; defined by the platform (see undo_platform.h).
std::uint32_t addToChecksum(std::uint32_t sum, const void* bytes, std::size_t length);
// The CRC-32 of two stretches one after the other, from the sums of each.
std::uint32_t combineChecksums(std::uint32_t first, std::uint32_t second,
                               std::uint64_t secondLength);
std::uint32_t headerChecksumOf(const Header& header);

// FNV-1a, for names and paths: what names a record, never what checks it.
std::uint64_t hashOf(const void* bytes, std::size_t length);
// The identity as a name: for the journal and the records of replacements in the state folder.
std::string nameOf(const Identity& identity, bool device);
bool sameIdentity(const Identity& one, const Identity& other);

// The end of the piece of a stretch that starts at `at`: the next sector boundary, the old
// size where the stretch crosses it, or `end`.
std::uint64_t pieceEnd(std::uint64_t at, std::uint64_t end, std::uint64_t oldSize);
// How many pieces the stretch of `length` bytes at `offset` has.
std::uint64_t piecesOf(std::uint64_t offset, std::uint64_t length, std::uint64_t oldSize);
// The end of the part of a stretch that starts at `at` and is read at once: at most `chunk`
// bytes, ending on a sector boundary or at `end`, so that it holds whole pieces.
std::uint64_t spanEnd(std::uint64_t at, std::uint64_t end);

// True when the record is one that a run could have written for this header.
bool plausible(const Record& record, const Header& header);
// True when a header with this magic and these sizes can stand at the start of a journal of
// `length` bytes for a file of `currentSize` bytes: no larger than a run could have made.
bool fitsFile(const Header& header, std::uint64_t length, std::uint64_t currentSize, bool device);

} // namespace byterange::journal
