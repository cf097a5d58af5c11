// Everything a file is besides its bytes, carried from an old file to the new one that takes
// its place: owner and group, permission bits and access control lists, extended attributes,
// capabilities and the set-id bits, each at the step where nothing later undoes it.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>

namespace byterange {

// The attributes that a write into a file clears (capabilities always; the set-id bits for a
// writer without the right to keep them), read before the write so that they can be put back.
struct ClearedByWriting {
    std::string capabilities; // the raw attribute; empty when the file has none
    mode_t mode = 0;
};

ClearedByWriting readClearedByWriting(int fd, const struct stat& info, std::string_view path);

// Gives the new, still empty file the old one's owner and group (the group alone where only
// that is allowed), permissions with access control lists, and extended attributes, and checks
// that it may carry the old file's capabilities. False where it cannot carry all of it: the old
// file must then be written in place instead.
bool takeOwnerAndAttributes(int newFd, int oldFd, const struct stat& old,
                            const ClearedByWriting& cleared, std::string_view path);

// Puts back what writing cleared: capabilities, then the set-id bits. For a new file that is in
// place, or an old one written in place.
void restoreClearedByWriting(int fd, const ClearedByWriting& cleared, std::string_view path);

// For an undo: puts back the capabilities and set-id bits that a write, a cut or a reservation
// of room cleared, where nothing but that changed the mode meanwhile.
void putBackClearedByWriting(int fd, const ClearedByWriting& cleared, std::string_view path);

// Puts back the capabilities alone, for a new file that is not yet in place: it gets its set-id
// bits only once it is.
void restoreCapabilities(int fd, const ClearedByWriting& cleared, std::string_view path);

} // namespace byterange
