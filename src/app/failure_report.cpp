// The failure report: what ends a run when a failure escapes every command. It goes straight
// to the standard-output handle, past the line writer's buffer and conversion, so that it
// comes out even when the writer itself is the cause; its lines end in a bare line feed.
#include <charconv>
#include <new>

#include "app/app.h"
#include "console/console_platform.h"
#include "console/failure.h"

namespace byterange {

namespace {

// One write per piece, results ignored: there is nobody left to tell about a failed write.
void writePiece(std::string_view piece) {
    static_cast<void>(writeStdoutRaw(piece));
}

void writeHeadLine(const Failure& failure) {
    writePiece(failureKindText(failure.kind));
    if (failure.sourceFile != nullptr && *failure.sourceFile != '\0') {
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof digits, failure.sourceLine).ptr;
        writePiece("@");
        writePiece(failure.sourceFile);
        writePiece("(");
        writePiece(std::string_view(digits, static_cast<std::size_t>(end - digits)));
        writePiece(")");
    }
    if (!failure.message.empty()) {
        writePiece(": ");
        writePiece(failure.message);
    }
    writePiece("\n");
}

void writeChain(const Failure& failure) {
    writeHeadLine(failure);
    for (const Failure& next : failure.chained) {
        writeChain(next);
    }
}

} // namespace

void reportUnhandledFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Failure& caught) {
        writeChain(caught);
    } catch (const std::bad_alloc&) {
        // Memory is gone: the kind alone, built from nothing.
        writePiece("out of memory\n");
    } catch (const std::exception& caught) {
        writePiece("runtime error: ");
        writePiece(caught.what());
        writePiece("\n");
    } catch (...) {
        writePiece("unknown failure\n");
    }
}

int runProgram(ArgumentList arguments, bool (*debuggerAttached)()) {
    const bool catchFailures = !canFail(arguments) || !debuggerAttached();
    int status = 1;
    if (catchFailures) {
        try {
            configureConsole();
            status = main(arguments);
        } catch (...) {
            reportUnhandledFailure(std::current_exception());
            status = 1;
        }
    } else {
        configureConsole();
        status = main(arguments);
    }
    flushConsole();
    return status;
}

} // namespace byterange
