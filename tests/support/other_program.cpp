// Every call of the POSIX call table, with another program's turn before the chosen one.
#include "support/other_program.h"

#include <cerrno>

namespace byterange::testing {

// Wraps the entries of the call table so that a test can step in between two calls. The wrappers
// share the globals below: each one raises `seen`, runs otherProgram when the count reaches
// `actAt`, and then makes the real call. A test first runs with `actAt` at 0 to collect the names,
// then sets `seen` back to 0 and repeats the run with a chosen number.
std::function<void()> otherProgram;
int actAt = 0;
int seen = 0;
std::vector<std::string> callNames;

namespace {

const PosixCalls real = realPosixCalls();

template <auto Field> std::string nameOf() {
    const std::string function = __PRETTY_FUNCTION__;
    // 12 is the length of "PosixCalls::", so "PosixCalls::open]" gives "open".
    const std::size_t start = function.find("PosixCalls::") + 12;
    return function.substr(start, function.find_first_of(";]", start) - start);
}

// Only Field is written out; Result and Arguments are deduced from the table entry that the
// wrapper is assigned to.
template <auto Field, typename Result, typename... Arguments>
Result beforeCall(Arguments... arguments) {
    ++seen;
    // The count is raised before this test, so wrapped calls made during the turn cannot start a
    // second one.
    if (seen == actAt && otherProgram) {
        // The run must not notice the turn through errno, which a successful real call would
        // normally leave as it is.
        const int saved = errno;
        otherProgram();
        errno = saved;
    }
    if (actAt == 0) {
        callNames.push_back(nameOf<Field>());
    }
    // Comes last, so that nothing here changes errno between the real call and its caller.
    return (real.*Field)(arguments...);
}

} // namespace

PosixCalls callsWithOtherProgram() {
    // Starting from a copy means an entry not replaced below still works, but is neither counted
    // nor named.
    PosixCalls calls = real;
    calls.open = beforeCall<&PosixCalls::open>;
    calls.openat = beforeCall<&PosixCalls::openat>;
    calls.fstat = beforeCall<&PosixCalls::fstat>;
    calls.fstatat = beforeCall<&PosixCalls::fstatat>;
    calls.stat = beforeCall<&PosixCalls::stat>;
    calls.flock = beforeCall<&PosixCalls::flock>;
    calls.read = beforeCall<&PosixCalls::read>;
    calls.pread = beforeCall<&PosixCalls::pread>;
    calls.write = beforeCall<&PosixCalls::write>;
    calls.pwrite = beforeCall<&PosixCalls::pwrite>;
    calls.pwritev = beforeCall<&PosixCalls::pwritev>;
    calls.copyFileRange = beforeCall<&PosixCalls::copyFileRange>;
    calls.cloneFile = beforeCall<&PosixCalls::cloneFile>;
    calls.lseek = beforeCall<&PosixCalls::lseek>;
    calls.fallocate = beforeCall<&PosixCalls::fallocate>;
    calls.fsync = beforeCall<&PosixCalls::fsync>;
    calls.syncfs = beforeCall<&PosixCalls::syncfs>;
    calls.fdatasync = beforeCall<&PosixCalls::fdatasync>;
    calls.ftruncate = beforeCall<&PosixCalls::ftruncate>;
    calls.fchmod = beforeCall<&PosixCalls::fchmod>;
    calls.fchown = beforeCall<&PosixCalls::fchown>;
    calls.copyAccessList = beforeCall<&PosixCalls::copyAccessList>;
    calls.copyAttributes = beforeCall<&PosixCalls::copyAttributes>;
    calls.fgetxattr = beforeCall<&PosixCalls::fgetxattr>;
    calls.fsetxattr = beforeCall<&PosixCalls::fsetxattr>;
    calls.linkat = beforeCall<&PosixCalls::linkat>;
    calls.renameat2 = beforeCall<&PosixCalls::renameat2>;
    calls.unlinkat = beforeCall<&PosixCalls::unlinkat>;
    calls.close = beforeCall<&PosixCalls::close>;
    return calls;
}

} // namespace byterange::testing
