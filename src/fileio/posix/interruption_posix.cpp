// The ending signals on POSIX. The handler does nothing but note the signal, or, where the run
// has nothing to undo, end it: every undo runs in the run's own code, never in the handler.
// It is installed without SA_RESTART, so that a call waiting on a pipe or a FIFO returns with
// EINTR and becomes a check point too.
#include "fileio/posix/interruption_posix.h"

#include <cerrno>
#include <unistd.h>

#include "fileio/posix/file_failure_posix.h"

namespace byterange {

namespace {

constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t deferring = 0;
volatile sig_atomic_t noted = 0;

[[noreturn]] void endWith(int signalNumber) noexcept {
    ::signal(signalNumber, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    ::raise(signalNumber);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    // Not reached: the signal ends the process once it is let through.
    ::_exit(128 + signalNumber);
}

void onEndingSignal(int signalNumber) {
    if (deferring != 0) {
        if (noted == 0) {
            noted = signalNumber;
        }
        return;
    }
    // Within the handler the signal is held: it ends the process as the handler returns.
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

// Installed once, at the first undoable work; a signal the caller chose to ignore stays
// ignored (a background job of a shell script ignores SIGINT and SIGQUIT).
void installHandlers() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    struct sigaction action {};
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : endingSignals) {
        sigaddset(&action.sa_mask, signalNumber);
    }
    for (int signalNumber : endingSignals) {
        struct sigaction previous {};
        ::sigaction(signalNumber, &action, &previous);
        if (previous.sa_handler == SIG_IGN) {
            ::sigaction(signalNumber, &previous, nullptr);
        }
    }
}

} // namespace

UndoableWork::UndoableWork() {
    installHandlers();
    deferring = deferring + 1;
}

UndoableWork::~UndoableWork() {
    deferring = deferring - 1;
    // A signal noted after the run's last look at the note still ends it, and never later.
    if (deferring == 0 && noted != 0) {
        endWith(noted);
    }
}

NothingToUndo::NothingToUndo() : kept(deferring) {
    deferring = 0;
    if (noted != 0) {
        endWith(noted);
    }
}

NothingToUndo::~NothingToUndo() {
    deferring = kept;
}

int interruptionNoted() noexcept {
    return noted;
}

void requireNotInterrupted(std::string_view path) {
    if (noted != 0) {
        raiseFileFailure(path, EINTR);
    }
}

void endIfInterrupted() noexcept {
    if (noted != 0) {
        endWith(noted);
    }
}

CommitWindow::CommitWindow(std::string_view path) {
    sigset_t held;
    sigemptyset(&held);
    for (int signalNumber : endingSignals) {
        sigaddset(&held, signalNumber);
    }
    ::sigprocmask(SIG_BLOCK, &held, &previous);
    if (noted != 0) {
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        raiseFileFailure(path, EINTR);
    }
}

CommitWindow::~CommitWindow() {
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace byterange
