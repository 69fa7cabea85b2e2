// Reading the exit codes that ChildProcess::ExitCode reports.
#pragma once

namespace orvex {

// True when the code says the child was ended by SIGKILL (128 + 9): it did
// not stop on the polite request.
bool EndedByForceKill(int exit_code);

}  // namespace orvex
