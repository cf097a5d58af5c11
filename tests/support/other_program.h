// Another program that acts on the files while a run is held between two system calls: every
// call of the POSIX call table passes through here, and the other program gets its turn once,
// before the call numbered `actAt` (1 for the first), so that a test can try every moment.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fileio/posix/posix_calls.h"

namespace byterange::testing {

// What the other program does, once.
extern std::function<void()> otherProgram;
// The call before which it acts; 0: never, and the calls are named in `callNames` instead.
extern int actAt;
// The calls seen since the counter was last set to 0.
extern int seen;
extern std::vector<std::string> callNames;

// The real calls, each after the other program's turn.
PosixCalls callsWithOtherProgram();

} // namespace byterange::testing
