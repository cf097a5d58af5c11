// The one playback of a journal: used for a journal found on disk and for a run's own
// rollback. And the voiding of a journal once it was played back, or found stale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fileio/undo_judge.h"
#include "fileio/undo_platform.h"
#include "fileio/undo_record.h"

namespace byterange::journal {

// What a run knows of the journal it wrote, for its own rollback: how far its writes got (the
// records before `records` may have changed, the last of them only between the file offsets
// `from` and `to`; with `all`, every record and the size), and the checksum of each chunk of
// the body as it was written. The rollback so puts back only what the run wrote, and checks
// each chunk as it reads it, instead of reading the whole journal twice.
struct OwnJournal {
    std::uint64_t records = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    bool all = false;
    std::vector<std::uint32_t> chunkSums;
    std::string journalPath;
};

// Notes, before it is made, a write of the file between `from` and `to` under record number
// `record`: a new record starts its own span, a later write of the same one widens it.
void noteWrite(OwnJournal& own, std::uint64_t record, std::uint64_t from, std::uint64_t to);

// Writes the old bytes back (unless `bytesToo` is false: the run wrote all of its new ones),
// restores the old size, mode and capabilities, and flushes. Only what was written over goes
// back: for a run's own rollback, what `own` says it reached; for a journal found on disk,
// what the judge found `changed`. A journal found on disk must have been judged well formed; a
// run's own is checked as it is read.
void playBack(NativeFile journal, const Header& header, NativeFile file, std::string_view path,
              bool bytesToo = true, const OwnJournal* own = nullptr,
              const std::vector<Changed>* changed = nullptr);

// Makes the journal void: a journal of one sector becomes a sector of zeros, which the next
// small journal of its file overwrites in place without a change of size to commit; a larger
// one gets a header of zeros.
void voidJournal(NativeFile journal, std::string_view journalPath);

// Gives back the space of a void journal larger than a sector: cut to nothing. Called once
// nothing says a run is pending on its file any more (the mark is gone), since an empty
// journal beside a mark is a journal that was cut.
void releaseJournal(NativeFile journal, std::string_view journalPath);

// True for a journal of `length` bytes that is void already: empty, or a sector of zeros.
bool voidAlready(NativeFile journal, std::uint64_t length, std::string_view journalPath);

} // namespace byterange::journal
