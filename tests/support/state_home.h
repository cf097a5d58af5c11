// A state folder of a test's own, where the runs it makes keep their journals (POSIX only).
#pragma once

#include <string>
#include <vector>

#include "support/scratch_folder.h"

namespace byterange::testing {

// A state folder of the test's own ($XDG_STATE_HOME) for the runs made in this process while
// it lives, so that the journals they keep can be looked at and none is left elsewhere.
struct StateHome {
    ScratchFolder folder;
    std::string previous;
    bool hadPrevious = false;

    StateHome();
    ~StateHome();
    StateHome(const StateHome&) = delete;
    StateHome& operator=(const StateHome&) = delete;

    // Where the runs keep their journals.
    std::string journalFolder() const { return folder.path + "/byterange"; }
    // The journals there now that are not void, and the records of replacements.
    std::vector<std::string> journals() const;
};

// The entries of a state folder that a later run would act on: journal slots whose header is
// not void, and replacement records.
std::vector<std::string> activeJournals(const std::string& journalFolder);

} // namespace byterange::testing
