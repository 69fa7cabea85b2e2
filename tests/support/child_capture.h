// Runs a real child program and collects what it writes to standard output.
#pragma once

#include <string>
#include <vector>

namespace orvex {
class LandlockRuleset;
}  // namespace orvex

namespace orvex::test {

struct CapturedRun {
    bool started = false;
    int exit_code = -1;
    std::string output;  // standard output only
};

// Runs `args` (argv, program looked up in PATH) to completion, spawned the
// way SpawnOptions::die_with_parent and confine_writes say.
CapturedRun RunAndCapture(const std::vector<std::string>& args, bool die_with_parent = false,
                          const LandlockRuleset* confine_writes = nullptr);

}  // namespace orvex::test
