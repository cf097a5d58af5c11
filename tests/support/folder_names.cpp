// The names in a folder, for tests that check what a run left.
#include "support/folder_names.h"

#include <algorithm>
#include <dirent.h>

namespace byterange::testing {

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* listing = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace byterange::testing
