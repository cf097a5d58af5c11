// Windows-only console hooks, for tests that need a given code page whatever the console's.
#pragma once

namespace byterange {

// Prepares conversion to the code page exactly as the console set-up would; false, with the
// conversion left as it was, when the set-up would not take it (0, a code page the system
// does not know, or one whose information cannot be read).
bool openNativeCodePage(unsigned codePage);

} // namespace byterange
