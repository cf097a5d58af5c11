// The one exception type of byterange: every failure that ends a run is raised as a Failure
// and caught in one place, the top-level handler that writes the failure report.
#pragma once

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <vector>

namespace byterange {

enum class FailureKind {
    Conversion,    // a value text that does not convert
    Overflow,      // a value above the 32-bit range
    MalformedText, // a text that is not well-formed UTF-8
    File,          // a file that cannot be opened, read or written
    Plain,         // anything else this program raises itself
};

struct Failure : std::exception {
    FailureKind kind;
    std::string message;
    // Where it was raised, as a path relative to the repository (the build maps the prefix).
    const char* sourceFile;
    std::uint32_t sourceLine;
    // The operating system's error code behind a file failure, 0 otherwise.
    int errorCode = 0;
    // Failures raised while this one was being handled (a close after a failed write),
    // reported after it in this order.
    std::vector<Failure> chained;

    Failure(FailureKind kind, std::string message,
            std::source_location where = std::source_location::current());

    const char* what() const noexcept override { return message.c_str(); }
};

// The short name that opens a failure's head line in the report.
const char* failureKindText(FailureKind kind);

} // namespace byterange
