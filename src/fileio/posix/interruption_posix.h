// The signals that end a run (SIGINT, SIGTERM, SIGHUP, SIGQUIT). Where the run has nothing to
// undo they end it at once, as they would without a handler. While it writes a file they are
// only noted: the run looks at the note between pieces of bounded size and at every call that
// a signal interrupted, undoes its work, and then ends as the signal would (status 128+N, no
// report). They are held back only for the commit itself: the one call that puts the new
// contents in place.
#pragma once

#include <csignal>
#include <string_view>

namespace byterange {

// While one exists, a signal that ends a run is noted instead of ending it at once. Nests.
struct UndoableWork {
    UndoableWork();
    ~UndoableWork();
    UndoableWork(const UndoableWork&) = delete;
    UndoableWork& operator=(const UndoableWork&) = delete;
};

// While one exists, inside undoable work, there is nothing to undo (a pipe or a terminal,
// which keep what they got; a wait for a FIFO's reader): a signal ends the run at once, and
// one noted before ends it here.
struct NothingToUndo {
    int kept;
    NothingToUndo();
    ~NothingToUndo();
    NothingToUndo(const NothingToUndo&) = delete;
    NothingToUndo& operator=(const NothingToUndo&) = delete;
};

// The signal noted since the undoable work began; 0 for none.
int interruptionNoted() noexcept;

// Raises the file failure EINTR, naming `path`, when a signal was noted: a check point
// between two pieces of work, where everything done so far can still be undone.
void requireNotInterrupted(std::string_view path);

// Ends the run as the noted signal would have; returns where none was noted.
void endIfInterrupted() noexcept;

// Holds the signals back for the commit: a signal noted before it stops the run here (the
// file failure EINTR), one that comes during it is noted once the window closes, and the run
// then finishes before it ends as that signal would.
struct CommitWindow {
    sigset_t previous{};
    explicit CommitWindow(std::string_view path);
    ~CommitWindow();
    CommitWindow(const CommitWindow&) = delete;
    CommitWindow& operator=(const CommitWindow&) = delete;
};

} // namespace byterange
