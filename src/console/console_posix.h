// POSIX-only console hooks, for tests that need a given character set without installing a
// locale for it.
#pragma once

namespace byterange {

// Prepares conversion to the named iconv character set; false if iconv does not know it.
bool openNativeCharset(const char* name);

} // namespace byterange
