// The gate's reading of git, file by file:
//   git_subcommands.h/.cpp   what each of git's subcommands may do and which
//                            of its options take values, and the one reader
//                            of git's global options: every rule below
//                            consults them, and a subcommand or option they
//                            do not list may do everything
//   git_repository.h/.cpp    the repository git finds from a directory, as
//                            git's setup finds it, and what it reads there
//                            besides configuration (grafts, replace refs,
//                            legacy remotes, submodules)
//   git_config.h/.cpp        git's configuration files, their syntax and
//                            includes, and alias splitting
//   git_remote_reading.h/.cpp  GitRemoteReader: what one git command may do
//                            to a remote's refs, with the code git runs
//   git_push_destination.cpp where a push sends its refs, as git resolves it,
//                            and what a push before a push writes there
//   git_remote_call.h        what one command has read of its global options
//   git_ordinary_work.h/.cpp the short list of ordinary git forms, checked
//                            against git, that alone count as harmless
//                            before a push
//   git_state_writes.cpp     the writer rule before a push: every git command
//                            off that list, and the branch HEAD names
//   git_plain_layout.h/.cpp  whether the line's repositories are laid out as
//                            git lays them out, read where git reads (path
//                            by path, link by link): only there does the
//                            list hold
//   git_aliases.cpp          every definition of an alias, expanded once for
//                            the writer rule and the remote rule
//   shell_scan_git.cpp       the shell scan's side: git commands that
//                            discard work, settings that run code, the
//                            words of every git command recorded for later
//   risk_remote_refs.cpp     the classifier's side: the line's git commands
//                            handed to GitRemoteReader in the line's order
//   risk_git_links.cpp       the links rule: named writes after a form that
//                            may lay links, copies that carry them
//   risk_places.cpp          the discarding rule judged against the roots
//
// The verdict's path for a line's git commands (remote_refs_verdict in
// risk_remote_refs.cpp), in this order:
//   1. NoteStores: what every command stores (git config, remote add, the
//      settings clone and init give a new repository), before any is judged.
//   2. NoteLayout (git_plain_layout.cpp): the layout of every repository
//      the commands act on, push into or make, before any is judged.
//   3. For each command, whether it writes git's state for the commands
//      after it: WritesGitState -> WritesState (git_state_writes.cpp:
//      WorkTreeInState, AliasWritesState, OrdinaryFormWrites), or
//      PushesHereOrUnknown -> PushGoesHereOrUnknown -> PushUrls
//      (git_push_destination.cpp) for a push into this machine.
//   4. writes_through_links (risk_git_links.cpp): a named write after a
//      form that may lay links.
//   5. For each command, Judge -> JudgeCall -> JudgeCommand
//      (git_remote_reading.cpp): what it does to a remote's refs, with the
//      writers before it making what it reads unknown, so a push after one
//      asks.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gate/shell_lexer.h"

namespace orvex {

// One word of a git command as the gate reads it.
struct GitWord {
    std::optional<std::string> text;  // none: only the shell knows it
    bool may_split = false;           // ... and, not quoted as one word, it may stand for several
    std::string option;               // ... but it starts "--name=" ("--work-tree=$TREE")
    // ... but it cannot split and starts with this literal text ("v$v" is
    // "v"; HEAD:"feature/$(date)" is "HEAD:feature/").
    std::string literal_start;
};

// A word of a command line only the shell knows, as git may receive it:
// whether it may split, the option it starts ("--output=$F"), and the
// literal text it starts with where it cannot split.
GitWord GitUnreadWord(const ShellWord& word);

// What a subcommand may do, as flags. A subcommand git does not ship (an
// alias, a program git finds) is none of these: it may do everything.
enum GitEffect : unsigned {
    kGitOnlyReads = 1u << 0,       // it only reads what its words name (its options may still run code)
    kGitWritesRefs = 1u << 1,      // branches, tags, notes, the stash, remote-tracking refs
    kGitWritesAnyRef = 1u << 2,    // any ref, refs/replace/ among them
    kGitWritesState = 1u << 3,     // configuration or other files of the git directory
    kGitWritesWorkTree = 1u << 4,  // files of the work tree (so it may discard work)
    kGitWritesFiles = 1u << 5,     // files its options or operands name
    kGitRunsCode = 1u << 6,        // code the line gives it (options, an editor, its input)
    kGitReachesRemote = 1u << 7,   // it may talk to another repository
    kGitMovesHead = 1u << 8,       // it may change which branch HEAD names
};
constexpr unsigned kGitMayDoEverything = ~0u;

// A subcommand's row: what it may do and how git's option parser reads its
// words. Every letter of a short option is listed with its kind; a letter
// the row does not list leaves the rest of its word unknown. Long names are
// space-separated; a long option the row does not list takes no value.
struct GitSubcommand {
    const char* name = "";
    unsigned effects = kGitMayDoEverything;
    // Options that take a value: short letters (the rest of their word, or
    // the next word) and long names (attached after "=", or the next word;
    // an abbreviation counts as the option it starts).
    const char* valued_short = "";
    const char* valued_long = "";
    // Options whose value is optional and taken only attached: the rest of
    // a short option's word (-w72), or after "=" (--stat=10); never the
    // next word.
    const char* optional_short = "";
    const char* optional_long = "";
    // Short letters that take no value, and long options that take none
    // whose name starts a valued one (switch --force, --force-create) or
    // that a list the row shares names valued (shortlog --committer).
    const char* flag_short = "";
    const char* flag_long = "";
    // Options whose value names a file or folder it writes, long names
    // space-separated ("output prefix"), and their short letters.
    const char* file_long = "";
    const char* file_short = "";
    // Options whose value it runs as shell code (difftool -x, rebase
    // --exec), long names space-separated, their short letter, and whether
    // the value is optional (taken only attached: grep -Ocmd).
    const char* code_long = "";
    char code_short = 0;
    bool code_optional = false;
};

// Whether `name` is one of the space-separated names of `list` (an empty
// name, or one holding a space, is none).
bool listed(const char* list, const std::string& name);
bool starts_with(const std::string& text, const char* prefix);

// git's own subcommand of that name, or nullptr (an alias, a program git
// finds, a command newer than this table).
const GitSubcommand* FindGitSubcommand(const std::string& name);

// Every row (the test that checks them against git's own usage reads
// them all).
std::span<const GitSubcommand> GitSubcommandTable();

// The effects of a subcommand: everything where it is not git's own.
unsigned GitEffects(const std::string& name);
inline bool GitMay(const std::string& name, unsigned effect) {
    return (GitEffects(name) & effect) != 0;
}

// Whether a long option as given ("outp", without the dashes and value)
// may be one of `names` (space-separated): exactly, or as a prefix git's
// option parser may take. An empty name, or one holding a space, is none.
bool GitLongMayBe(const std::string& given, const std::string& names);

// A subcommand's words as git's option parser reads them: clusters of
// short options split, a value only attached where the option's value is
// optional (--stat=10, -w72), "--no-<name>" taking none, an abbreviation
// as the options it may start, and operands only after "--" or
// "--end-of-options".
struct GitOptionUse {
    std::string name;  // long name as given (abbreviations kept), or one letter
    bool is_long = false;
    std::optional<std::string> value;  // the value it takes, if any
    bool valued = false;               // it takes a value (value none: only the shell knows it)
    size_t word = 0;                   // where it stands in the words
};
struct GitSubcommandWords {
    std::vector<GitOptionUse> options;
    std::vector<size_t> operands;  // indexes of the operands
    // A word in option position only the shell knows: it may be any option.
    bool unknown = false;
};
GitSubcommandWords ReadGitSubcommandWords(const GitSubcommand* sub, const std::vector<GitWord>& words);

// The values of the options of `words` that may be one of the long names
// `longs` (space-separated, abbreviations count) or the short letters
// `shorts`. A value only the shell knows, or an option word only the
// shell knows that may be one of them, is none.
std::vector<std::optional<std::string>> GitOptionValues(const GitSubcommandWords& read, const char* longs,
                                                        const char* shorts);

// git's global options, read as git.c's handle_options reads them: only
// the spellings it takes (no abbreviations; -C, -c and --shallow-file with
// their value as the next word; the others as the next word or after "=").
struct GitGlobalOption {
    enum class Kind {
        Directory,        // -C
        Config,           // -c name=value
        ConfigEnv,        // --config-env name=VARIABLE
        GitDir,           // --git-dir
        WorkTree,         // --work-tree
        Bare,             // --bare
        Namespace,        // --namespace
        ExecPath,         // --exec-path=dir: the programs git runs come from there
        NoReplace,        // --no-replace-objects
        MovesRepository,  // --shallow-file, --attr-source, --super-prefix: what git reads moves
        Plain,            // pager, pathspec and lock options: nothing a rule reads
    };
    Kind kind;
    std::optional<std::string> value;  // none: no value, or one only the shell knows
    bool value_unknown = false;
    size_t word = 0;  // the option's word
};
struct GitGlobalOptions {
    std::vector<GitGlobalOption> options;
    size_t command = 0;  // the subcommand's word (words.size(): none)
    bool ends = false;   // git prints something, or refuses, and runs no command
    // An option git may read otherwise than this reading: one it does not
    // list, or a value the shell may split into more words.
    bool unknown = false;
};
GitGlobalOptions ReadGitGlobalOptions(const std::vector<GitWord>& words);

// Whether an interactive rebase runs what this editor writes as its todo
// list unchanged: the editors that write nothing (true, :, cat).
bool GitEditorWritesNothing(const std::string& editor);

}  // namespace orvex
