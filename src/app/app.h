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

// Start-up after the argument list is built: console set-up and `main` under the failure
// handler (unless failures are to reach a debugger), then the end step. Returns the status.
int runProgram(ArgumentList arguments, bool catchFailures);

} // namespace byterange
