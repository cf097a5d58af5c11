// The front end: dispatch of the command word, the usage screen and the failure report.
#pragma once

#include <exception>
#include <string_view>

#include "console/console.h"

namespace byterange {

// Runs the command the argument list names and returns the run's status. Entry 0 is the
// program's name as typed, entry 1 the command word.
int main(ArgumentList arguments);

void printUsage(std::string_view programName);

// Writes the report of a failure that escaped, straight to the standard-output handle.
void reportUnhandledFailure(std::exception_ptr failure);

// False when the run can only show text that is well-formed: the usage screen or the lines for
// an unknown command word. Such a run cannot fail, so nothing need decide how failures end.
bool canFail(ArgumentList arguments);

// Start-up after the argument list is built: console set-up and `main` under the failure
// handler (unless failures are to reach a debugger), then the end step. Returns the status.
// `debuggerAttached` is asked only by a run that can fail.
int runProgram(ArgumentList arguments, bool (*debuggerAttached)());

} // namespace byterange
