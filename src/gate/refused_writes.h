// What a confined command was kept from writing: the places its standard
// error reports as refused writes that only its confinement refused, and the
// note that tells the model about them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvex {

struct ConfinedCommand;

// The places named by standard-error lines whose shape reports a write that
// failed for lack of permission (a refused create, open for writing, mkdir,
// rename, remove, touch, link or lock, a shell redirection, tee, Python's and
// Node's errors, npm's error block, ccache, git), each once, in order, as
// written (quotes taken off). Lines that report a read (find, ls, cat,
// "cannot open ... for reading") name nothing. Bounded: a few hundred
// places, read from the first ten thousand lines that name such an error.
std::vector<std::string> ReportedWritePlaces(std::string_view standard_error);

// The places of ReportedWritePlaces that the confinement refused: resolved
// against `working_dir` (a ".git/..." place against the top of the
// repository holding it), links followed, lying outside what `confined`
// lets the command write, and writable for the engine's own process, so
// that the command would have written them without confinement. Absolute.
std::vector<std::string> FindRefusedWrites(std::string_view standard_error, const ConfinedCommand& confined,
                                           const std::string& working_dir);

// The note that ends the result of a run with refused writes (naming at most
// kMaxNamedRefusedPlaces of them); empty when there were none.
inline constexpr size_t kMaxNamedRefusedPlaces = 5;
std::string RefusedWritesNote(const std::vector<std::string>& places);

// How the note begins.
inline constexpr const char* kRefusedWritesNoteHead = "Writes refused by confinement: ";

}  // namespace orvex
