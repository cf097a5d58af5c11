// Temporary files: the new contents of a file while they are written, and the copy of a source
// without a size of its own. Where the file system allows it they have no name at all until
// they are complete, so that a run that is killed leaves nothing behind.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "fileio/posix/posix_file.h"

namespace byterange {

struct Temporary {
    Descriptor file;
    int folderFd = -1;     // the folder it is made in, and takes its place in
    int nameFolderFd = -1; // the folder that holds `name`: the same, or the state folder
    std::string name;      // empty while the file has no name
};

// A new file in the folder `folderFd`, which will take the place of `destinationName` there.
// It is unnamed where the file system can do that; otherwise it has a hidden random name
// (".NAME.XXXXXXXX.byterange-new"), which the run removes again when it fails or a signal
// ends it.
Temporary createTemporary(int folderFd, std::string_view destinationName, mode_t mode,
                          std::string_view path);

// A new hidden random name for a temporary beside `destinationName`:
// ".NAME.XXXXXXXX.byterange-new".
std::string hiddenNameFor(std::string_view destinationName);

// Gives an unnamed temporary the hidden name `hidden` beside the destination, so that it can
// be swapped with it; a temporary that has a name keeps it.
void nameTemporary(Temporary& temporary, const std::string& hidden, std::string_view path);

// Puts a complete temporary in place under `name`, which must not exist; false when something
// has taken the name meanwhile.
bool linkTemporaryAs(Temporary& temporary, const char* name, std::string_view path);

// Swaps a named temporary with the file called `name`: afterwards the temporary's name holds
// the old file. False where the file system cannot swap names.
bool exchangeWithTemporary(Temporary& temporary, const char* name, std::string_view path);

// Renames a named temporary over the file called `name`.
void renameTemporaryOver(Temporary& temporary, const char* name, std::string_view path);

// Gives a complete unnamed temporary a hidden random name in this user's state folder,
// `stateFd`, on the same file system, from where it can swap places with the destination: a
// run killed meanwhile leaves nothing beside the user's file, and the next run that lists the
// state folder removes what it left there. The caller holds the new file's lock (flock) so
// that no run takes it for left behind. False where the file cannot be named there (another
// file system, no way to name a descriptor).
bool parkTemporary(Temporary& temporary, int stateFd, std::string_view path);

// True for the name of a file that waits in the state folder to swap places.
bool isSwapName(std::string_view name) noexcept;
// Removes from the state folder `stateFd` a file that a killed run left waiting to swap
// places, unless a running run still holds it. Never raises.
void removeAbandonedSwap(int stateFd, const std::string& name) noexcept;

// Removes a temporary that will not be used, whatever state it is in. Never raises.
void discardTemporary(Temporary& temporary) noexcept;

// The temporary's name, now the destination's, is no longer ours to remove.
void forgetTemporaryName(Temporary& temporary) noexcept;

// An unnamed file for scratch data, in $TMPDIR or /var/tmp (on disk, not in memory);
// `folder` receives the folder it is in, which failures to write it name.
int createScratchFile(std::string_view path, std::string& folder);

} // namespace byterange
