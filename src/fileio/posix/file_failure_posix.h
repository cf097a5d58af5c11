// The file failure of the POSIX file layer: the path as typed, ": " and the system's text for
// the cause (strerror in the C locale), or a cause of the program's own.
#pragma once

#include <source_location>
#include <string_view>

namespace byterange {

[[noreturn]] void raiseFileFailure(std::string_view path, int code,
                                   std::source_location where = std::source_location::current());
[[noreturn]] void raiseFileFailure(std::string_view path, const char* cause,
                                   std::source_location where = std::source_location::current());

// The cause named when another program changed, moved or removed a file while this run used
// it; the run then writes nothing.
extern const char* const changedMeanwhile;

} // namespace byterange
