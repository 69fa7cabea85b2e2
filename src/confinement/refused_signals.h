// What a confined command was kept from signalling: with Landlock ABI 6 its
// domain is scoped, so `kill` and `pkill` of a process that an earlier call
// left running fail with "Operation not permitted", which on its own says
// nothing of why. The pids its standard error names, and the note that
// tells the model.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// The targets of the signals that standard-error lines report refused with
// "Operation not permitted", as bash's `kill` (`kill: (1234) - ...`),
// procps's (`kill: (1234): ...`, `kill: sending signal to 1234 failed:
// ...`, also util-linux's wording) and `pkill` (`pkill: killing pid 1234
// failed: ...`) write them: positive for a process, negative for a process
// group (`kill -- -1234`). Each once, in order. Bounded: long lines are
// skipped, and at most a few hundred targets are kept.
std::vector<int> ReportedRefusedSignals(std::string_view standard_error);

// The note that ends the result of a run whose signals to processes of
// earlier calls were refused (naming at most kMaxNamedRefusedSignals of
// `targets`, as ReportedRefusedSignals gives them); empty when there are none.
inline constexpr size_t kMaxNamedRefusedSignals = 5;
std::string RefusedSignalsNote(const std::vector<int>& targets);

// How the note begins.
inline constexpr const char* kRefusedSignalsNoteHead = "Signals refused by confinement: ";

}  // namespace orvex
