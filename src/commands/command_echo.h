// The lines every command starts with, and its check of the argument count.
#pragma once

#include <cstddef>
#include <string_view>

#include "console/console.h"

namespace byterange {

// "Run: <command> arg=<count>" (the caller gives the text up to the count), then the
// arguments as a list. Written before anything is checked.
void writeEchoLines(std::string_view runText, ArgumentList arguments);

// Writes the parameter error line and returns false unless there are `expected` arguments.
bool hasArgumentCount(ArgumentList arguments, std::size_t expected);

} // namespace byterange
