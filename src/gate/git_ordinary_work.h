// The git commands that count as harmless before a push on the same line:
// a short list of a developer's everyday forms, each with the options it
// may take, checked against git itself (each form, with each option the
// list names, leaves the git directory as it was but for the objects, the
// index, the logs, ORIG_HEAD-like files and the refs it is meant to write).
// Everything else git runs before a push is a writer of git's state, however
// harmless it may be: the table of effects (git_subcommands.h) is not asked
// whether it is.
// (Which of the gate's git files does what: git_subcommands.h.)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gate/git_subcommands.h"

namespace orvex {

// How an option of an ordinary form takes its value, as git's option
// parser reads it.
enum class GitOrdinaryValue {
    None,      // no value
    Text,      // a value, attached or the next word, that names no file (a message, a format, a revision)
    Place,     // a value, attached or the next word, that may name a file: judged as a place
    Attached,  // a value only attached after "=" (--stat[=n]): judged as a place
};

struct GitOrdinaryOption {
    std::string name;  // a long name, or one letter
    GitOrdinaryValue value;
    const char* example;  // a value it takes, for the check against git ("" for None)
};

// What the operands of a form may be.
enum class GitOrdinaryOperands {
    Places,          // paths and revisions: none may name a place in git's state
    NewName,         // branch and tag: out of list mode, a readable name and a start point
    RemoteTracking,  // fetch and pull: a remote, then refspecs that write no ref but remote-tracking ones
    ConfigRead,      // config: reads only (an option that reads, or one name alone)
    HeadOnly,        // symbolic-ref: HEAD alone, which it reads
    None,            // no operands
};

struct GitOrdinaryForm {
    const char* sub;
    const char* action;  // its first operand (stash pop, remote add), "" where it has none
    std::vector<GitOrdinaryOption> options;
    GitOrdinaryOperands operands;
    // It writes the branch HEAD names (commit, reset, merge): HEAD must
    // name a branch under refs/heads/ when the gate looks.
    bool through_head;
    // -<n> counts as a number of commits (log -5).
    bool counts;
    // What in the git directory it is meant to write besides the objects,
    // the index, the logs and ORIG_HEAD-like files: space-separated
    // prefixes of paths in the git directory ("refs/heads/ HEAD").
    const char* writes;
};

// The list, in one place for the gate and for its check against git.
const std::vector<GitOrdinaryForm>& GitOrdinaryForms();

// A git command read as an ordinary form.
struct GitOrdinaryUse {
    const GitOrdinaryForm* form = nullptr;
    // Operands and option values that may name places, to be judged
    // against git's state; none where only the shell knows one.
    std::vector<std::optional<std::string>> places;
    // It only reads: a listing, a diff, a lookup, a setting read. Where the
    // repository's layout is not plain, only these stay ordinary.
    bool reads = false;
    // The word (an index into the form's words) that names the branch,
    // tag or remote it makes: a name git keeps under refs/ or in its
    // configuration, never a place of the file system.
    std::optional<size_t> new_name;
};

// The ordinary form git run as `sub` with `rest` (its words after the
// subcommand) is, with the words it takes as places; nullopt where it is
// none: another subcommand, an option the form does not name or names
// otherwise, an operand its rule does not take, a word in option position
// only the shell knows.
std::optional<GitOrdinaryUse> ReadGitOrdinaryWork(const std::string& sub, const std::vector<GitWord>& rest);

// Whether a configuration key given with -c leaves an ordinary form as
// ordinary: who the user is, colours, the pager, how pull integrates.
bool GitOrdinarySetting(const std::string& key);

}  // namespace orvex
