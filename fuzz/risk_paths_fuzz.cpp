// The risk classifier on any command text: the pattern tables, the path
// extraction behind a deletion's verdict and the word-level reading of the
// line, with one root, unconfined and with writes confined. Every reported
// path is a piece of the command (or "$" for a variable); a program's
// working directory carries no word; the verdict is one of the three, and
// never "allowed" where the reading stopped at a cap or met a command name
// it cannot read that may be git.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "gate/risk_classifier.h"
#include "gate/shell_command_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string command(orvex::fuzz::AsText(data, size));
    const std::string root = orvex::fuzz::ScratchDir().string();

    for (const std::string& path : orvex::extract_command_paths(command)) {
        FUZZ_CHECK(!path.empty());
        FUZZ_CHECK(path == "$" || command.find(path) != std::string::npos);
    }
    const orvex::ShellScan scan = orvex::scan_shell_command(command);
    for (const orvex::ShellPlace& place : scan.places) FUZZ_CHECK(!place.here || place.word.text.empty());
    for (const auto confinement : {orvex::CommandConfinement::None, orvex::CommandConfinement::Writes}) {
        const int verdict = orvex::classify_command_risk(command, {root}, orvex::fuzz::ScratchDir(), confinement);
        FUZZ_CHECK(verdict == orvex::kRiskAllowed || verdict == orvex::kRiskHigh || verdict == orvex::kRiskForbidden);
        // What the reading did not read never runs unasked, in either mode.
        FUZZ_CHECK(!(scan.truncated || scan.unread_name) || verdict != orvex::kRiskAllowed);
    }
    orvex::command_paths_outside_roots(command, {root}, orvex::fuzz::ScratchDir());
    return 0;
}
