#pragma once
// What the process writes on its real standard error (the operator's terminal) while a
// capture lives: descriptor 2 is pointed at a file of the test's, then given back. Lines the
// console sinks take (the log file) never reach it. Header-only.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/tempdir.h"

namespace mvtest {

class TerminalCapture {
public:
    explicit TerminalCapture(std::filesystem::path file) : file_(std::move(file)) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (saved_ < 0 || fd < 0 || ::dup2(fd, 2) < 0) throw std::runtime_error("terminal capture: " + file_.string());
        ::close(fd);
    }
    ~TerminalCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    TerminalCapture(const TerminalCapture&) = delete;
    TerminalCapture& operator=(const TerminalCapture&) = delete;

    std::string text() const {
        std::fflush(stderr);
        return read_file(file_);
    }

private:
    std::filesystem::path file_;
    int saved_ = -1;
};

}  // namespace mvtest
