// The judge: one verdict for a journal found on disk, from its bytes and its file's. It reads
// through the platform (undo_platform.h) and changes nothing; what follows from a verdict
// (play back, void, keep and refuse) is the recovery's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "fileio/undo_platform.h"
#include "fileio/undo_record.h"

namespace byterange::journal {

enum class Verdict {
    Void,      // nothing to undo: its run changed nothing yet, or it was voided
    Damaged,   // a header, and something wrong with it or with what follows: kept, refused
    Older,     // a journal of the earlier Windows program, in its own layout: kept, refused
    Foreign,   // another file's journal under the same name: left alone
    OtherName, // its file's identity does not last, and the owner or the path differ: refused
    OtherRun,  // its file's, but not the run's that the file's mark names
    Ours,      // its header checks out for this file: the body is judged next, under the lock
    Stale,     // the file changed since its run: voided unused
    PlayBack,  // the file is in a state its run left: the old state goes back
    Complete,  // every new byte is there at the new size: only the metadata goes back
};

// What the judge knows of the file a journal is found for.
struct FileFacts {
    Identity identity;
    std::uint32_t owner = 0;
    std::uint64_t pathHash = 0; // where the identity does not last
    std::uint64_t size = 0;
    bool device = false;
    // Something outside the journal says a run was pending on the file (its mark; on Windows,
    // where a journal under its name is never left empty, the name itself): an empty journal
    // is then one that was cut, never void.
    bool pendingMark = false;
    // The token of the file's mark, where it names this journal: only that run's will do.
    const std::uint8_t* markToken = nullptr;
};

// The header's verdict: Void, Damaged, Older, Foreign, OtherName, OtherRun or Ours (with `header`
// read).
Verdict judgeHeader(NativeFile journal, const FileFacts& file, Header& header,
                    std::string_view journalPath);

// Where a record's stretch no longer holds its old bytes: from `from` to `to` in the file
// (`from` == `to`: nowhere).
struct Changed {
    std::uint64_t from;
    std::uint64_t to;
};

// The body's verdict, for a header that was Ours, reading the file's bytes through `file`:
// Damaged, Stale, PlayBack or Complete. For PlayBack, `changed` (where given) receives, record
// by record, what the playback has to write back: a run stopped early wrote little.
Verdict judgeBody(NativeFile journal, Header& header, NativeFile file, const FileFacts& facts,
                  std::string_view journalPath, std::string_view path,
                  std::vector<Changed>* changed = nullptr);

// Reads the header and checks that the journal is no larger than a run could have made for a
// file of `currentSize` bytes, before reading any more of it.
bool readHeader(NativeFile fd, std::uint64_t currentSize, bool device, Header& header,
                std::string_view path);
// Checks the journal's checksum and the shape of every record.
bool wellFormed(NativeFile fd, const Header& header, std::string_view path);

// What the file holds, against its journal.
enum class Left {
    Foreign,  // anything else: the file changed since, and the journal is stale
    Part,     // every piece holds its old or its new bytes: the run's own state
    Complete, // every piece holds its new bytes, and the size is the new one
};

Left leftByItsRun(NativeFile journalFd, const Header& header, NativeFile fd,
                  std::uint64_t currentSize, std::string_view path,
                  std::vector<Changed>* changed = nullptr);

} // namespace byterange::journal
