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
// written with the quoting taken off: GNU's shell quoting ('it'\''s',
// "it's", '/x/a'$'\n''b') read back as a shell would, a place whose quoting
// could mean two places left out. Lines that report a read (find, ls, cat,
// "cannot open ... for reading") name nothing. Bounded: a few hundred
// places, read from the first ten thousand lines that name such an error.
std::vector<std::string> ReportedWritePlaces(std::string_view standard_error);

// The places of ReportedWritePlaces that the confinement refused, as far as
// the engine can tell from the place alone: resolved against `working_dir`
// (a ".git/..." place against the top of the repository holding it), links
// followed, lying outside what `confined` lets the command write, and
// writable for the engine's own process, so that the command would have
// written them without confinement. What the gate would ask for anyway or
// no command could be let write never counts: places reached through /proc
// or /sys, terminals and other devices, the engine's state (a kept-out
// folder of `confined` outside its writable ones), and places holding a
// line break or a NUL byte. Each is named as the command wrote it, made
// absolute lexically (never as its links resolve: /proc/<pid>/fd/1 would
// name whatever that process has open).
std::vector<std::string> FindRefusedWrites(std::string_view standard_error, const ConfinedCommand& confined,
                                           const std::string& working_dir);

// The note that ends the result of a run with refused writes (naming at most
// kMaxNamedRefusedPlaces of them, each quoted, escaped and cut as
// QuotedPlace gives it); empty when there were none. The places are only
// what the command's standard error claimed, so the note says so and
// urges nothing.
inline constexpr size_t kMaxNamedRefusedPlaces = 5;
std::string RefusedWritesNote(const std::vector<std::string>& places);

// How the note begins.
inline constexpr const char* kRefusedWritesNoteHead =
    "Writes refused by confinement (as reported on the command's standard error): ";

// A place as the note shows it: in single quotes, with control characters
// (C0, DEL, C1), line and paragraph separators, bidirectional controls,
// quotes and backslashes escaped ("\x1b", "\u0085", "\'"), bytes that are
// not UTF-8 as "\xff", and cut on a character boundary to at most
// kMaxShownPlaceBytes bytes between the quotes, which "..." after the
// closing quote then marks. Nothing a command prints can drive a terminal,
// forge a line or close the quotes this way.
inline constexpr size_t kMaxShownPlaceBytes = 200;
std::string QuotedPlace(std::string_view place);

}  // namespace orvex
