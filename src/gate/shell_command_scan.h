// A word-level reading of a shell command line for the risk classifier: which places the command
// deletes or overwrites, which it hands to programs that may change them, whose permissions, owners,
// times or attributes it changes, which inline interpreter code it runs, what text it hands to
// programs the reader does not know, and what in it is decided only at run time. The reading is
// lexical (no expansion, no file system): a word whose value only the shell can know is reported
// as unknown, never as "no path".
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gate/shell_lexer.h"

namespace orvex {

// Where a program runs: the line's directory after its first `dirs` changes
// (ShellScan::directories), then the program's own changes (env -C, git -C).
struct ShellWhere {
    size_t dirs = 0;
    std::vector<ShellWord> local;
};

// How bash takes one change of directory. cd and pushd are logical unless -P (or `set -P`): the path
// is joined to the shell's own idea of where it is ($PWD, links kept) and ".." removes the name before
// it, so "lnk/.." is where the line was whatever lnk leads to. A bare relative name is first looked
// up in CDPATH's folders.
struct ShellDirectoryChange {
    bool physical = false;
    // CDPATH when it runs: the environment's (Inherited), the literal values the line certainly set
    // before it (Set, in `cdpath_values`), or one the reading cannot know (Unknown).
    enum class CdPath { Inherited, Set, Unknown };
    CdPath cdpath = CdPath::Inherited;
    std::vector<std::string> cdpath_values;
    // popd: back to where the line was after its first `back_to` changes
    // (npos: not a popd, or one whose place is not read).
    size_t back_to = std::string::npos;
};

// One place a command deletes or overwrites (in ShellScan::changes: one it creates or changes; in
// ShellScan::attributes: one whose permissions, owners, times or attributes it changes).
struct ShellTarget {
    enum class When {
        Always,    // judged as it is
        IfExists,  // judged only when something exists there (mv's target)
        CopyOnto,  // cp/install/dd destination: an existing file, or the
                   // existing files named after `sources` inside a directory
    };
    // The word with its quotes removed ("~" left in place). Its plain variables are followed where the
    // line certainly set them to literals before (shell_word_values); any other expansion is unknown.
    ShellWord word;
    When when = When::Always;
    std::vector<std::string> sources;  // CopyOnto: the copied names
    // The line changed directory before it: a relative value leads where `where` says, which the
    // reader knows only when `where_known`.
    bool moved = false;
    bool where_known = false;
    ShellWhere where;
    // find -L, chown -R -L: what it acts on lies wherever the links below it lead.
    bool follows_links = false;
    // git clean: it removes untracked files below the place, never the git directory of a repository
    // there, so the place is no write into git's own state.
    bool keeps_git_dirs = false;
    // Where it lies in the order the line was read, among the records and git commands.
    size_t step = 0;
    // In ShellScan::link_copies: a link the command makes here (ln, cp -s), not a source it copies.
    bool makes_link = false;
};

// A word given to a program not known to only read what it is given: any place it names must lie in
// the roots and outside the engine's state. `here` stands for the program's working directory.
struct ShellPlace {
    ShellWord word;
    bool here = false;
    ShellWhere where;
};

// A git command that may discard work: its repository must lie in the roots and hold none of the
// engine's state.
struct ShellGitUse {
    ShellWhere where;  // -C values are in where.local
    bool has_work_tree = false;
    ShellWord work_tree;   // --work-tree, -c core.worktree
    bool git_dir = false;  // --git-dir: the repository is elsewhere
};

// A word of a git command that is exactly the name of the branch HEAD names when the line runs it:
// `$(git branch --show-current)`, `$(git rev-parse --abbrev-ref HEAD)` or `$(git symbolic-ref --short
// HEAD)`, or a variable the line certainly set to one of them before, in its own shell, and in no
// other way (ShellScan::branch_variables).
struct ShellBranchWord {
    size_t arg = 0;        // its index in ShellGitCall::args
    size_t dirs = 0;       // the substitution ran after the line's first `dirs` changes of directory
    std::string variable;  // empty: the substitution is the word itself
};

// A command that may be git, as written: read for what it does to a remote's refs once the line's
// values and git's configuration are known.
struct ShellGitCall {
    ShellWord program;            // "git", or a name only the shell knows
    std::vector<ShellWord> args;  // the words after it, variables followed as in targets
    ShellWhere where;             // where it runs
    bool more_args = false;       // xargs adds words from its input
    // It runs in sequence in the line's own shell (ShellSimpleCommand::sequential): after the commands
    // read before it and before those read after it, even where others run out of order.
    bool in_order = false;
    size_t writers_before = 0;  // ShellScan::unnamed_writers read before it
    // Found in text handed to a program (a service, a wrapper the reader does not know), which runs it
    // wherever it runs.
    bool handed = false;
    std::vector<ShellBranchWord> current_branch;  // its words that name the current branch
    size_t step = 0;                              // as ShellTarget::step
};

// Code an interpreter runs from the command line itself.
struct InlineCode {
    std::string text;
    bool expanded = false;  // the shell expands parts of it first ("$x" in it is unknown)
    ShellWhere where;       // where the interpreter runs
};

struct ShellScan {
    std::vector<ShellTarget> targets;
    std::vector<ShellPlace> places;
    std::vector<ShellGitUse> git;
    // The folders git clone and init name, where they make a repository.
    std::vector<ShellWhere> repositories;
    // Inline code given to an interpreter (python -c, perl -e, node -e, a here-doc, here-string or pipe
    // fed to one, ...). The scripts of sh -c and the like are also read as commands in turn.
    std::vector<InlineCode> code;
    // What programs whose effect the reader knows create or change besides what they delete or
    // overwrite: what touch, mkdir, mkfifo and ln make, what chmod, chown and chgrp change, the files
    // programs otherwise only reading write through an option (sort -o). Their words are places too.
    std::vector<ShellTarget> changes;
    // Places whose permissions, owners, times, access lists or extended attributes the command changes
    // (chmod, chown, chgrp, chcon, touch with a date or a reference, setfacl, chacl, chattr, setfattr,
    // attr, setcap, a find that runs one of them), which the kernel does not confine as it confines
    // writes. A word with `expansion` set and no parts stands for places the text does not show (xargs
    // input, setfacl --restore).
    std::vector<ShellTarget> attributes;
    // The text handed to each program the reader does not know (nor knows to only read), a command
    // whose name the shell builds among them: its name and words as written, its here-docs and
    // here-strings, the process substitutions it reads from ("< <(...)", "3< <(...)", a loop's
    // "done < <(...)"), and the text of the commands that feed it through a pipe (after a compound
    // command, the whole line). Such a program may hand the text on to a running service.
    std::vector<std::string> handed;
    // The line's changes of directory (cd, pushd, popd), in order; a word with an empty text and
    // `expansion` set goes to a place the text does not say (cd alone, cd -, popd to a place not read).
    std::vector<ShellWord> directories;
    std::vector<ShellDirectoryChange> directory_changes;  // how bash takes each of them, same index
    // Variables the line sets, with every literal value it gives them; one also set in a way the text
    // does not show is absent.
    std::map<std::string, std::vector<std::string>> values;
    // The command changes its directory (cd, pushd, popd, git -C): relative paths named anywhere in it
    // no longer say where they lead.
    bool changes_directory = false;
    // Something destructive whose place cannot be judged at all (a deleting command reached through a
    // word the shell builds, arguments xargs reads from input, a crontab replaced).
    bool unknown = false;
    // What runs is decided at run time (functions, aliases, traps, coproc, eval, source of generated
    // text, a changed PATH, a wrapper or git configuration the reader does not know), or the reader
    // could not be sure where a word or command ends: the whole command is then unknown.
    bool runtime = false;
    // A GIT_* variable is set (other than those naming a program git runs, judged as code): which
    // repository git acts on is not known.
    bool git_environment = false;
    // Commands named git, or whose name only the shell knows; and the git a program the reader does not
    // know may run: from each of its words that names git, and every git command written in the text
    // it is handed (its words, its input, inline interpreter code), in a make recipe on the line or in
    // what awk runs. Those in handed text follow none of the line's variables: the words are the receiver's.
    std::vector<ShellGitCall> git_calls;
    // Programs that may write files whose names the reading does not get from them (programs it knows
    // neither way, `tar x`, `unzip`, a command whose name only the shell knows), counted as read: git's
    // configuration may hold something else once they ran. Programs that run code of their own (make,
    // npm, an interpreter running a file, a workspace script) are not counted: they could push by
    // themselves as well, and a push after them is judged as it stands.
    size_t unnamed_writers = 0;
    // The files programs the reading otherwise leaves unjudged write where their words name them (the
    // archive `tar c` makes, curl's `-o`): judged for git's own state before a push, as redirections are.
    std::vector<ShellTarget> named_writes;
    // Variables the line sets to the current branch (ShellBranchWord) and in no other way.
    std::set<std::string> branch_variables;
    // The shell may cut the line's words other than as read: the line changes IFS (beyond the input of
    // a `read`) or runs a coprocess.
    bool words_unsure = false;
    // Some command may run after commands read after it, or again: the line has a loop, a function, a
    // pipeline, a command sent to the background, a process substitution, here-doc bodies whose
    // commands run with the command they feed, or commands find or xargs run.
    bool reorders = false;
    // The simple commands with a variable the line certainly set to a literal before them, their words
    // as targets keep them: the pattern tables are searched on them too, with the values put in.
    std::vector<std::vector<ShellWord>> followed;
    // Every variable the line sets, in any way (`values` holds those it follows); `variables_unseen`:
    // it may set others the text does not name (a sourced file, a name the shell builds).
    std::set<std::string> assigned;
    bool variables_unseen = false;
    // A program hands work to an already running service (a terminal multiplexer's server, the user's
    // service manager, a container engine, an ssh server): what it does runs outside the command's own
    // processes. A command whose name the shell builds counts when the name, or a text the line gives
    // its variables, names such a program (t=tmux; $t ...); it is also read as each such literal name.
    bool hands_to_service = false;
    // The reading stopped at one of its caps: more words, records, git calls or names than are judged
    // one by one, or nesting (eval, sh -c, $( ), groups, handed text, make's calls, aliases) deeper
    // than it follows. What lies past a cap is not read.
    bool truncated = false;
    // A command whose name the reading cannot read may be git: a substitution in it (other than one
    // followed by a path, as `$(npm bin)/eslint`), braces, a glob, a $'...' that decodes to git, the
    // positional parameters or an array, a variable set in a way the text does not show, literal text
    // that spells git or push around variables left to the environment (git${IFS}push), or a program
    // xargs or find take from their input.
    bool unread_name = false;
    // Files sourced by a name the text gives (`source env.sh`, `. ./s`): each must be a regular file
    // when the line runs, not a FIFO, a device or a link to one that hands over text never read.
    std::vector<ShellPlace> sourced;
    // Command names that are globs over a path (./build/*/app), read as the program their last name
    // says; bash runs what they match: each match must be a program of the roots and not git, else the
    // name is unread.
    std::vector<ShellPlace> glob_names;
    // The line makes links or special files (ln, mkfifo, mknod): a name not there yet may become one.
    bool makes_links = false;
    // What may carry a link into place: the sources of copies and moves that copy links as links (cp -a,
    // -r, -R, -P, -d; mv; rsync -a, -l; every word of one whose options are not read), and the links ln
    // and cp -s or -l make (makes_link).
    std::vector<ShellTarget> link_copies;
    size_t steps = 0;  // the records and git commands read so far (ShellTarget::step)
};

// Reads the command line. Bounded: linear in the command's length.
ShellScan scan_shell_command(const std::string& command);

// The texts a word of the scan stands for: its text, or with its variables replaced by every literal
// value the line gives them (a value with blanks also split as the shell splits it); nullopt when only
// the shell knows.
std::optional<std::vector<std::string>> shell_word_values(const ShellWord& word, const ShellScan& scan);

// Device files that take any output and keep none (/dev/null, /dev/stdout, ...): writing changes nothing.
bool is_harmless_output(const std::string& text);

}  // namespace orvex
