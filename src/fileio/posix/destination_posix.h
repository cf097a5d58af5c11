// The destination of a write, opened once and locked: every later decision is taken from this
// descriptor, never from what the name said a moment earlier, and the folder that holds the
// file is held open too, so that no path is looked up twice.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "fileio/posix/change_watch_posix.h"
#include "fileio/posix/posix_file.h"

namespace byterange {

// The folder that holds a file and its name there.
struct FileLocation {
    Descriptor folder; // a path handle (O_PATH): search permission is all it needs
    std::string name;
    std::string folderPath; // how the folder was reached, to check that it still is
};

enum class Located {
    Found, // the name in the folder leads to the file
    Moved, // the path no longer leads to the file that is open
};

// Finds the folder and name of the file at `info`, which `osPath` led to: the path's own
// folder, or for a symbolic link the folder at the end of its chain of links, each read from
// the folder that holds it (at most 40, as the kernel allows), so that no /proc is needed.
Located locateFile(const struct stat& info, const std::string& osPath, FileLocation& location);

struct Destination {
    std::string_view path; // as typed, for messages
    Descriptor file;       // the destination itself; none while it does not exist
    struct stat info {};   // from that descriptor once it was locked
    bool exists = false;
    // A symbolic link that led nowhere: its target was created empty by this run.
    bool createdThroughLink = false;
    // Opened for reading only: a running program, which may be replaced but not written.
    bool readOnly = false;
    FileLocation location; // no folder when it could not be found
    // A regular file is watched from its read by this run, or else from its lock, and its name
    // in the folder from when it was found there, up to the last check.
    ChangeWatch watch;
    ChangeWatch nameWatch;
};

// Opens the destination, letting the kernel follow links. A destination that does not exist
// yet gets the folder it will be made in.
Destination openDestination(std::string_view path);

// Takes the destination's exclusive lock and finds its folder. Fails when another run holds
// the file, or when it is not the file this run read under that name, as it was then.
void lockDestination(Destination& destination);

// Raises the "changed" file failure unless the destination's name, in its folder and as typed,
// still leads to the file that was opened and nothing changed that file since (its watch, and
// its change time, catch writes, chmod, ACLs, attributes, links and moves).
void requireUnchanged(const Destination& destination);

// True when the folder's path (as the link chain was walked) still leads to the folder held.
bool folderStillOnPath(const Destination& destination);

// The same for a destination that does not exist yet: its folder is still the one the path
// leads to.
void requireFolderUnchanged(const Destination& destination);

// True when the path as typed leads to the file at `info`.
bool pathLeadsTo(const Destination& destination, const struct stat& info);

// Raises the "changed" file failure, naming the source, when a file this run read changed
// since it was opened and locked (a program that ignores the lock wrote it). Checked after the
// last read of the sources and before the new contents take effect.
void requireSourcesUnchanged(std::span<const FileSlice> contents, const struct stat& destination);

} // namespace byterange
