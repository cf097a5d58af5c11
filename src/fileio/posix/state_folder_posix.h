// The folder where a user's runs keep their rollback journals: one place per user, never beside
// the file, so that a journal is found whatever name the file is opened by, and nobody else can
// lay one, hide one or block one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fileio/posix/posix_file.h"

namespace byterange {

struct StateFolder {
    Descriptor fd; // opened for reading, so that it can be flushed
    std::string path;
};

// The state folders of this run's user that exist and that nobody else may write: the one
// under $XDG_STATE_HOME or the home folder, and all of this user's fallbacks in /var/tmp.
// Never raises.
std::vector<StateFolder> stateFoldersToSearch();

// The folder this run's journal goes to, made (mode 0700, flushed with its parent) where it is
// missing: the home's where it is this user's and can be written, else a fallback of this
// user's in /var/tmp, under a name that nobody else took first. Raises the file failure, naming
// the folder and its owner or the reason, when none can be used.
StateFolder stateFolderForWriting();

// Opens the entry `name` of the state folder with `flags`, never through a link and never
// waiting; an entry that is not there gives a descriptor of -1. Raises the file failure, naming
// the entry, for any other error.
Descriptor openStateEntry(const StateFolder& folder, const std::string& name, int flags);

// An entry opened to be changed where it can be: `unwritable` is 0, or why it was opened for
// reading only (a folder on a read-only mount, an entry this user may not write).
struct StateEntry {
    Descriptor file;
    int unwritable = 0;
};

// Opens `name` (in the folder open at `folder`, or by its own path with AT_FDCWD) for reading
// and writing, or where that is refused (EROFS, EACCES, EPERM), for reading only; never a link
// in its place, never waiting, never as a terminal. A descriptor of -1, with errno, where
// neither opens.
StateEntry openToChange(int folder, const char* name);

// Opens the entry `name` as openToChange does; an entry that is not there gives a descriptor
// of -1. Raises the file failure, naming the entry, for any other error.
StateEntry openStateEntryToChange(const StateFolder& folder, const std::string& name);

} // namespace byterange
