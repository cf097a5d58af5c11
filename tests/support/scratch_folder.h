// A fresh folder for one test, removed with everything in it when the test ends.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace byterange::testing {

struct ScratchFolder {
    std::string path;

    // In the system's temporary folder, or below `base`.
    ScratchFolder();
    explicit ScratchFolder(const std::string& base);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string pathOf(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;
    // Every entry of the folder (recursively), by relative name: a file's bytes, or "<dir>"
    // and "<link>" for folders and symbolic links.
    std::map<std::string, std::string> entries() const;
};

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

// The bytes 0, 1, 2, ... (mod 256), `size` of them: easy to tell apart by position.
std::string countingBytes(std::size_t size, unsigned char first = 0);

} // namespace byterange::testing
