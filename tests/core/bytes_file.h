// A file that holds given bytes, as the platform holds files: for the tests of the undo core,
// which reads records and files through the platform.
#pragma once

#include <string>

#include "fileio/undo_platform.h"

namespace byterange::testing {

struct BytesFile {
    journal::NativeFile file;
    explicit BytesFile(const std::string& bytes);
    ~BytesFile();
    BytesFile(const BytesFile&) = delete;
    BytesFile& operator=(const BytesFile&) = delete;
    // What the file holds now.
    std::string bytes() const;
};

} // namespace byterange::testing
