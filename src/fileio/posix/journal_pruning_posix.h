// How many journals a state folder keeps once they are void: a file's void journal stays under
// its name so that the file's next small patch overwrites it in place (one flush, no new name
// to flush first), but only for the files journaled most recently, so that neither the folder
// nor the cost of a run grows with the number of files ever journaled.
#pragma once

#include <cstddef>
#include <string>

#include "fileio/posix/state_folder_posix.h"

namespace byterange {

// The void journals a folder keeps at most: 256 sectors (an inode and a block each), listed in
// one read of the folder.
inline constexpr std::size_t keptJournals = 256;

// Removes the void journals of `folder` beyond the `keptJournals` most recently used (by the
// time they were last written), each only while this run holds its lock (no run is using it)
// and its name still leads to it. A live journal is never removed, whatever its age. Never
// raises: what cannot be removed now is left for a later run.
void removeOldVoidJournals(const StateFolder& folder) noexcept;

} // namespace byterange
