// Where the Windows tests find a file's rollback journal, and whether one waits to be applied.
#pragma once

#include <string>

namespace byterange::testing {

// The journal of the file at `path`, where the file layer keeps it (this user's profile folder).
std::wstring journalOf(const std::wstring& path);

// A journal that waits to be applied: there, and not void (a void one is kept as a sector of
// zeros, for the file's next journal to be written over in place).
bool liveJournal(const std::wstring& path);

} // namespace byterange::testing
