// Replacing a file gives it, for a few system calls, a second name in its folder: the new
// file's hidden name before the swap, the old file's after it. A record of that moment in this
// user's state folder, found by the identity of either file, lets the next run that opens the
// file remove the name that a killed run left, and give the new file the set-id bits that it
// was to get once in place.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>

#include "fileio/posix/posix_file.h"
#include "fileio/posix/state_folder_posix.h"

namespace byterange {

struct ReplacementRecord {
    StateFolder state;
    Descriptor file; // held locked while the replacement runs
    std::string names[2];
};

// Records, and flushes, that `hidden` in the folder `folderFd` is about to hold the new file
// open at `newFd` and then the old one at `oldFd`, and that the new file gets `mode` once in
// place. Without a state folder, or without a way to name the folder again (no /proc), there
// is no record: the replacement goes on as before.
ReplacementRecord recordReplacement(int folderFd, const std::string& hidden, int oldFd,
                                    const struct stat& old, int newFd, mode_t mode);

// The replacement is done or undone: the record goes. Never raises.
void dropReplacementRecord(ReplacementRecord& record) noexcept;

// Finishes what a killed replacement of the file open at `fd` left, found among the records
// in the state folder by either file's identity: the hidden name is removed (while it leads to
// the old or the new file), and the new file, if in place, gets its mode. A record whose run
// still holds it is left. Files that killed runs left waiting in the state folder to swap
// places are removed first.
void finishInterruptedReplacement(int fd, const struct stat& info, const StateFolder& folder,
                                  std::string_view path);

} // namespace byterange
