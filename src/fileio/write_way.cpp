// The one decision of how a file is written, with the thresholds measured on each platform.
#include "fileio/write_way.h"

namespace byterange {

namespace {

// A patch that changes at most 1/share of a file, in a file at least `minimumSize` bytes
// large, is journaled; on a clone, at most `cloneBlocks` blocks are written.
struct Thresholds {
    std::uint64_t share;
    std::uint64_t minimumSize;
    std::uint64_t cloneBlocks;
};

// POSIX. The journal writes the changed bytes twice and flushes four times; a new file writes
// and flushes the whole file. Measured on ext4 and tmpfs (64 MiB file, medians): a journaled
// patch of 1/8 of the file took 71 ms against 165 ms for a new file, 1/4 took 109 against 155,
// 1/2 took 176 against 150; the two meet near 1/3, and 1/4 keeps a margin for the scattered
// writes of many small pieces. Small files too: on ext4 a new file costs two commits of the
// file system's own journal (the new file's flush, its folder's), while the rollback journal's
// flush rewrites the file's journal in place and only the file's flush commits (16 bytes into
// 1000 bytes, 40 runs: 14.3 ms journaled, 17.4 ms new, dd 10.7 ms). On a clone, every block
// written is split off the shared extents; beyond 256 the file would be left in fragments, and
// a journal or a whole new file serves better.
constexpr Thresholds posixThresholds{4, 0, 256};
// Windows: files smaller than 64 KiB are replaced whatever changes, since writing them whole
// costs about what a journal and its flushes cost; no file system there shares extents.
constexpr Thresholds windowsThresholds{4, std::uint64_t{64} << 10, 0};

} // namespace

WriteWay chooseWriteWay(const WriteFacts& facts) {
    const Thresholds& limits =
        facts.platform == WritePlatform::Windows ? windowsThresholds : posixThresholds;
    // A new file was tried and could not keep the old one's owner or attributes: the old file
    // keeps them by being written where it is, under the journal, kept in this user's folder.
    if (facts.replacementRefused) {
        return WriteWay::Journal;
    }
    // Nothing to replace: a new file, complete before it has a name.
    if (!facts.exists) {
        return WriteWay::Create;
    }
    // A link to nothing: its target was created where the link points; it is filled in place
    // and removed again on failure or interruption.
    if (facts.createdThroughLink) {
        return WriteWay::InPlace;
    }
    // A block device keeps its old bytes in the journal; a character device, a pipe or a
    // terminal takes its bytes in order and cannot give them back.
    if (!facts.regular) {
        return facts.blockDevice ? WriteWay::Journal : WriteWay::InPlace;
    }
    // A second name would be split off; a mounted file cannot be renamed; without its folder,
    // or in a folder that keeps every name (append-only), no new file can take its place. The
    // journal, kept in this user's own folder, needs none of that.
    if (facts.severalNames || facts.mountPoint || !facts.folderKnown || !facts.folderWritable ||
        !facts.mayRename || facts.folderAppendOnly) {
        return WriteWay::Journal;
    }
    // Set-id bits and capabilities, which a write clears and a new file may only get once it is
    // in place, are put back under the same journal as the bytes: a kill at any moment leaves
    // them as they were. A running program cannot be written, only replaced.
    if (facts.clearedByWriting && facts.journalAvailable && !facts.running) {
        return WriteWay::Journal;
    }
    const bool fewBytes = facts.size >= limits.minimumSize &&
                          facts.changedBytes * limits.share <= facts.size &&
                          !facts.clearedByWriting && facts.journalAvailable && !facts.running;
    if (facts.clonesShareExtents && facts.changedBlocks <= limits.cloneBlocks) {
        return WriteWay::ReplaceByClone;
    }
    return fewBytes ? WriteWay::Journal : WriteWay::Replace;
}

} // namespace byterange
