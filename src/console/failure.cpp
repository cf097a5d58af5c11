// Construction of failures and the names of their kinds.
#include "console/failure.h"

#include <utility>

namespace byterange {

// The default `where` is evaluated at the caller, so file and line name the raising statement;
// only the file name's pointer is kept.
Failure::Failure(FailureKind kind, std::string message, std::source_location where)
    : kind(kind), message(std::move(message)), sourceFile(where.file_name()),
      sourceLine(where.line()) {}

const char* failureKindText(FailureKind kind) {
    switch (kind) {
    case FailureKind::Conversion:
        return "conversion error";
    case FailureKind::Overflow:
        return "overflow error";
    case FailureKind::MalformedText:
        return "malformed text";
    case FailureKind::File:
        return "file error";
    case FailureKind::Plain:
        return "error";
    }
    // Reached only for a value outside the enumerators, so that the function still returns a text.
    return "error";
}

} // namespace byterange
