// The test's own state folder, and the journals a later run would act on.
#include "support/state_home.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace byterange::testing {

namespace fs = std::filesystem;

StateHome::StateHome() {
    if (const char* state = std::getenv("XDG_STATE_HOME")) {
        // Copied before setenv, which may invalidate the pointer from getenv. The flag tells an
        // unset variable from an empty one.
        previous = state;
        hadPrevious = true;
    }
    setenv("XDG_STATE_HOME", folder.path.c_str(), 1);
}

// Runs before the `folder` member is destroyed, so the variable no longer names the folder when it
// is removed.
StateHome::~StateHome() {
    if (hadPrevious) {
        setenv("XDG_STATE_HOME", previous.c_str(), 1);
    } else {
        unsetenv("XDG_STATE_HOME");
    }
}

std::vector<std::string> StateHome::journals() const {
    return activeJournals(journalFolder());
}

std::vector<std::string> activeJournals(const std::string& journalFolder) {
    std::vector<std::string> names;
    std::error_code missing;
    // With the error code, a missing folder gives an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(journalFolder, missing)) {
        const std::string name = entry.path().filename().string();
        std::ifstream in(entry.path(), std::ios::binary);
        // Zeroed so that a journal shorter than 8 bytes, even an empty one, counts as void unless
        // it holds a nonzero byte.
        char head[8] = {};
        in.read(head, sizeof head);
        const bool voided = std::all_of(head, head + sizeof head, [](char c) { return c == 0; });
        if (!name.ends_with(".journal") || !voided) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace byterange::testing
