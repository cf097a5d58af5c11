// The one decision of how a file is written, for both platforms: facts in, way out. Each
// platform gathers its facts; the rules and the measured thresholds are here.
#pragma once

#include <cstdint>

namespace byterange {

enum class WriteWay {
    Create,         // a new file: written whole, then linked under its name
    Replace,        // a complete new file takes the old one's place
    ReplaceByClone, // the same, starting from a clone of the old file
    Journal,        // in place, under a rollback journal
    InPlace,        // where a new file cannot take the old one's place, and nothing can undo
};

// Where the thresholds were measured: they differ with the cost of a flush and of a new file.
enum class WritePlatform { Posix, Windows };

// What the decision looks at, gathered once by the platform.
struct WriteFacts {
    WritePlatform platform = WritePlatform::Posix;
    bool exists = false;
    bool createdThroughLink = false;
    bool regular = false;
    bool severalNames = false;
    bool folderKnown = false;
    bool folderWritable = false;
    bool mayRename = false;        // a sticky folder lets only the owners rename
    bool folderAppendOnly = false; // nothing in it can be renamed or removed
    bool blockDevice = false;
    bool running = false;          // a program that runs: it can be replaced, never written
    bool journalAvailable = false; // this user has a folder for the journal
    bool mountPoint = false;
    bool clonesShareExtents = false;
    bool clearedByWriting = false;   // set-id bits or capabilities, which a write in place clears
    bool replacementRefused = false; // a new file was tried and could not keep what the old had
    std::uint64_t size = 0;
    std::uint64_t changedBytes = 0;
    std::uint64_t changedBlocks = 0;
};

WriteWay chooseWriteWay(const WriteFacts& facts);

} // namespace byterange
