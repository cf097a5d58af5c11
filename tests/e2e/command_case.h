// A row of an end-to-end table: the arguments, the files before, what the program prints,
// its status and the files it leaves.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace byterange::testing {

using Files = std::map<std::string, std::string>;

struct CommandCase {
    const char* name;
    std::vector<std::string> arguments; // after argument 0
    Files before;
    std::string output;
    int status; // the command's status; the exit status keeps its low 8 bits
    std::optional<Files> after = std::nullopt; // none: the files are left exactly as before
};

// Runs the case in a fresh scratch folder and checks output, status and files.
void checkCommandCase(const CommandCase& c);

} // namespace byterange::testing
