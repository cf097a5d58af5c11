// The file failure of the POSIX file layer: the path as typed and the system's text.
#include "fileio/posix/file_failure_posix.h"

#include <cstring>
#include <string>

#include "console/failure.h"

namespace byterange {

const char* const changedMeanwhile =
    "changed by another program during this run; nothing was written";

void raiseFileFailure(std::string_view path, int code, std::source_location where) {
    std::string message(path);
    const char* text = std::strerror(code);
    if (text != nullptr && *text != '\0') {
        message += ": ";
        message += text;
    }
    Failure failure(FailureKind::File, std::move(message), where);
    failure.errorCode = code;
    throw failure;
}

void raiseFileFailure(std::string_view path, const char* cause, std::source_location where) {
    throw Failure(FailureKind::File, std::string(path) + ": " + cause, where);
}

} // namespace byterange
