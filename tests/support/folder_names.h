// The names in a folder, for tests that check what a run left beside a file or in its state
// folder.
#pragma once

#include <string>
#include <vector>

namespace byterange::testing {

// The names in `folder`, hidden ones included, sorted; none where the folder is missing. The
// files are not read: they may be large.
std::vector<std::string> namesIn(const std::string& folder);

} // namespace byterange::testing
