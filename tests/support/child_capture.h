// Runs a real child program and collects what it writes to standard output.
#pragma once

#include <string>
#include <vector>

namespace orvex::test {

struct CapturedRun {
    bool started = false;
    int exit_code = -1;
    std::string output;  // standard output only
};

// Runs `args` (argv, program looked up in PATH) to completion.
CapturedRun RunAndCapture(const std::vector<std::string>& args);

}  // namespace orvex::test
