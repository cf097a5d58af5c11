// Standard output sent to a file for as long as a test needs, for code that writes to the
// standard-output handle itself.
#pragma once

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace byterange::testing {

struct CapturedOutput {
    std::string path;
    int saved = dup(STDOUT_FILENO);

    explicit CapturedOutput(std::string file) : path(std::move(file)) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~CapturedOutput() {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
};

} // namespace byterange::testing
