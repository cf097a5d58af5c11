// The destination of a write, opened once and locked: every later decision is taken from this
// descriptor, never from what the name said a moment earlier, and the folder that holds the
// file is held open too, so that no path is looked up twice.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>

#include "fileio/posix/posix_file.h"

namespace byterange {

// The folder that holds a file and its name there.
struct FileLocation {
    Descriptor folder;
    std::string name;
};

enum class Located {
    Found,   // the name in the folder leads to the file
    Moved,   // the path no longer leads to the file that is open
    Unknown, // a symbolic link whose target's folder cannot be found (no /proc)
};

// Finds the folder and name of the file open at `fd`, which `osPath` led to: the path's own
// folder, or for a symbolic link the folder the kernel says the file is in.
Located locateFile(int fd, const struct stat& info, const std::string& osPath,
                   FileLocation& location);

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
};

// Opens the destination, letting the kernel follow links. A destination that does not exist
// yet gets the folder it will be made in.
Destination openDestination(std::string_view path);

// Takes the destination's exclusive lock and finds its folder. Fails when another run holds
// the file, or when it is not the file this run read under that name, as it was then.
void lockDestination(Destination& destination);

// Raises the "changed" file failure unless the destination's name still leads to the file
// that was opened and nothing changed that file since.
void requireUnchanged(const Destination& destination);

} // namespace byterange
