// Internal to the scan of shell commands (shell_command_scan.h); nothing outside it includes this. The
// Reader that reads a line's commands, whose reading of each program family lives in a file named for
// it, and what several of those files share:
//   shell_command_scan.cpp       the entry points and the Reader's core: its records, builtins and
//                                keywords, wrappers, nested scripts, and the reading of options
//   shell_scan_variables.cpp     variables and assignments: the values the line gives them, those it
//                                sets in ways the text does not show
//   shell_scan_git.cpp           git, and its configuration keys that run commands
//   shell_scan_services.cpp      programs that hand work to running services, text handed to programs
//                                the reader does not know and the git they may run (named among their
//                                words, written in their text, in make recipes and awk's commands)
//   shell_scan_names.cpp         command names bash resolves otherwise than the text: names the shell
//                                builds, aliases, hashed names, made and written files, the positional
//                                parameters and array elements, and code git runs from words only the
//                                shell knows
//   shell_scan_interpreters.cpp  interpreters and their inline code, shells, awk, crontab
//   shell_scan_files.cpp         programs that only read and their writing options, the deleting,
//                                copying and writing programs, sed, find, what creates places and
//                                what changes their attributes
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gate/shell_command_scan.h"
#include "gate/shell_lexer.h"

namespace orvex::scan_detail {

constexpr size_t kMaxRecords = 4096;
constexpr int kMaxDepth = 4;

using Word = ShellWord;
using SimpleCommand = ShellSimpleCommand;

// Shared helpers and tables, defined in the file named beside each group.

// shell_command_scan.cpp
std::string command_name(const std::string& word);

inline bool is_option(const Word& w) { return w.text.size() > 1 && w.text[0] == '-'; }

Word value_word(const Word& from, std::string text);

// How a command that runs the command after it takes its options.
struct OptionTable {
    std::set<std::string> flags;     // "-v", "--verbose" (a long one may carry "=value")
    std::set<std::string> valued;    // take a value: attached ("-tdir", "--target=dir") or the next word
    std::set<std::string> attached;  // take an optional value only when attached ("-i.bak", "-i{}")
};

std::set<std::string> names(const char* list);
OptionTable options(const char* flags, const char* valued, const char* attached = "");

struct Option {
    std::string name;
    bool has_value = false;
    Word value;  // the value as a word of its own
};

bool parse_options(const std::vector<Word>& args, const OptionTable& table, std::vector<Option>& options,
                   std::vector<const Word*>& operands);
bool has_option(const std::vector<Option>& options, std::initializer_list<const char*> names);
const Option* find_option(const std::vector<Option>& options, std::initializer_list<const char*> names);

struct WrapperTable;

bool is_prefix_keyword(const std::string& name);

// shell_scan_variables.cpp
bool is_assignment(const Word& w);
std::string assigned_name(const Word& w);
bool is_variable_name(const std::string& text);
const char* shell_special_value(const std::string& name);
bool never_followed(const std::string& name);
std::optional<std::vector<std::string>> composed_values(const ShellWord& word,
                                                        const std::map<std::string, std::vector<std::string>>& values,
                                                        size_t limit, bool* blanks = nullptr);

// shell_scan_services.cpp
bool hands_to_service(const std::string& name);
bool names_service(const std::string& text);
bool is_awk(const std::string& name);
bool names_git(const Word& w);

// shell_scan_names.cpp
// How the shell splits a command name's expansions: as written, always (an unquoted $x holding it), never ("$x").
enum class NameSplit { AsWritten, Always, Never };
bool name_may_be_git(const std::string& raw, NameSplit split, std::map<std::string, bool>& variables);
struct Tally;
bool variable_may_be_git(const std::string& name, bool split, const Tally& tally);
std::optional<std::vector<std::string>> looked_up_names(const std::string& text);

// shell_scan_interpreters.cpp
bool is_shell(const std::string& name);

// shell_scan_git.cpp
bool runs_own_code(const std::string& name);
bool names_current_branch(const std::string& text);
bool runs_beside(const std::string& text);

// shell_scan_files.cpp
const std::set<std::string>& deleting_commands();
bool changes_attributes(const std::string& name);

// Programs that only read what they are given and write nothing but their standard output, each with
// the options by which it writes elsewhere.
struct ReadOnlyUse {
    std::set<std::string> writing;            // "-o", "--output" (also "--output=x", "-uo", "--out=x")
    std::set<std::string> files;              // those of `writing` whose value is a file it writes
    size_t max_operands = std::string::npos;  // uniq IN OUT, xxd IN OUT write OUT
    bool abbreviates = true;                  // long options may be shortened ("--out" for "--output")
};

const std::map<std::string, ReadOnlyUse>& read_only_programs();

// How a program known to only read uses its writing options and extra operands, and which files they name.
struct WritingUse {
    bool writes = false;
    std::vector<Word> files;
};

WritingUse writing_use(const ReadOnlyUse& use, const std::vector<Word>& args);

// A word a command name stands for: its text, and whether the shell expands it as a glob
// (ShellWord::glob_at) where it becomes the name.
struct NamedWord {
    std::string text;
    bool glob = false;
};

// What every reader of one line (nested scripts included) shares.
struct Tally {
    std::set<std::string> tainted;  // variables set in ways the text does not show: never followed
    // Variables were set that the text does not name (a sourced file, a name the shell builds: declare
    // "$n=x", read "$n"): none is followed.
    bool unseen = false;
    // Variables the line gives a text that names a running service's client ("t=tmux",
    // "t=$(command -v tmux)").
    std::set<std::string> services;
    std::set<std::string> naming;  // variables that command names are built from
    size_t renames = 0;            // command names read again as the literal names the line gives them
    // Variables set to a substitution that names the current branch (ShellBranchWord); any other way
    // of setting them taints them.
    std::set<std::string> branch_valued;
    // Words naming git read from handed text and from the words of programs the reader does not know.
    size_t handed_gits = 0;
    // Variables named in command names the reading cannot read, each with whether the shell splits it
    // there: where the line sets one in a way the text does not show, the name may be git.
    std::map<std::string, bool> name_variables;
    // The values, as written, of assignments the reading does not follow (x=$(mktemp -d)/tool); and
    // the variables set from input or in ways no assignment shows (read, for, printf -v, ${x:=...}).
    std::map<std::string, std::vector<std::string>> built;
    std::set<std::string> read_in;
    // Literal values the line gives arrays from words the shell expanded as globs when it set them
    // (a=(/usr/bin/gi[t])): each holds what the glob matched, not its text.
    std::set<std::pair<std::string, std::string>> glob_values;
    // From a first reading of the whole line, when a command name is built from variables: every
    // literal value and every service the line gives each variable, also those set after the command
    // (in a loop, say).
    const std::map<std::string, std::vector<std::string>>* all_values = nullptr;
    const std::set<std::string>* all_services = nullptr;
    // The line names CDPATH: where a cd goes may depend on a value the reading does not follow there.
    bool mentions_cdpath = false;
    // Names that run something other than what the text says, each with what it may run ("" where the
    // text does not show it): aliases (the text they stand for), hash -p (the path given), and the
    // files the line makes by name (links, copies, moves, installs), by their last name (the file made
    // from). `made_unseen`: it makes files whose names it does not show; `path_changed`: it changes
    // PATH, so a bare name may run one of them.
    std::map<std::string, std::vector<std::string>> aliases;
    std::map<std::string, std::vector<std::string>> hashed;
    std::map<std::string, std::vector<std::string>> made;
    bool made_unseen = false;
    bool path_changed = false;
    // The last names of the files the line's redirections write (a script a changed PATH may find),
    // and whether it writes one it does not name.
    std::set<std::string> written;
    bool written_unseen = false;
    // Variables with a case attribute (declare -l, -u, -c): an assignment stores its value in another case.
    std::set<std::string> case_folded;
    // The aliases and made names being read as what they run (bash does not expand an alias within itself).
    std::set<std::string> resolving;
    // Functions the line defines, and the words each call of one gives it (its positional parameters);
    // `positional_unread`: some call, or `set`, gives words the reading cannot read.
    std::set<std::string> functions;
    std::vector<std::vector<NamedWord>> positional;
    bool positional_unread = false;
    // From a first reading of the whole line, when it has any of the above: their settings anywhere in
    // it, also those read after a use.
    const Tally* whole = nullptr;
};

// Reads the simple commands of one line, or of a script the line runs, into the scan. Nested scripts
// and the commands find runs are read by readers of their own that share the line's Tally.
class Reader {
public:
    Reader(ShellScan& out, int depth, Tally& tally) : out_(out), depth_(depth), tally_(tally) {}

    void Read(const std::string& command);

private:
    // The records, builtins, wrappers and nested scripts (shell_command_scan.cpp).
    bool Room();
    // Whether the reading is `past` a cap: then it stops, truncated.
    bool Truncated(bool past) {
        if (past) out_.truncated = true;
        return past;
    }
    // Whether text run from here lies deeper than read: then what runs there is unknown.
    bool TooDeep() {
        if (depth_ >= kMaxDepth) out_.unknown = true;
        return Truncated(depth_ >= kMaxDepth);
    }
    Word Settled(const Word& w) const;
    ShellTarget Record(const Word& w, const ShellWhere& where, ShellTarget::When when = ShellTarget::When::Always);
    void Target(const Word& w, ShellTarget::When when = ShellTarget::When::Always,
                std::vector<std::string> sources = {});
    void TargetIn(const Word& w, const ShellWhere& where, ShellTarget::When when = ShellTarget::When::Always,
                  std::vector<std::string> sources = {});
    static std::optional<Word> PowerShellReading(const Word& w);
    void Written(const Word& w, ShellTarget::When when = ShellTarget::When::Always,
                 std::vector<std::string> sources = {});
    void Change(const Word& w);
    void LinkCopy(const Word& w, bool makes_link);
    void Place(const Word& w, const ShellWhere& where);
    ShellWhere SettledWhere(ShellWhere where) const;
    void Places(const std::vector<Word>& words, const ShellWhere& where);
    void Code(const std::string& text, bool expanded);
    bool ArrayArguments(const SimpleCommand& cmd, SimpleCommand& out);
    void ReadCommand(const SimpleCommand& cmd);
    void Followed(const std::vector<Word>& words);
    bool Wrapper(const std::string& name, const WrapperTable& table, const std::vector<Word>& words, size_t& k,
                 ShellWhere& where, bool& from_input);
    bool Builtin(const std::string& name, const std::vector<Word>& args, const SimpleCommand& cmd,
                 const ShellWhere& where);
    void Program(const std::string& name, const std::vector<Word>& args, const std::vector<Word>& given,
                 const SimpleCommand& cmd, const ShellWhere& where);
    void ChangeDirectory();
    void Nested(const std::string& script, bool same_shell = false);
    void EnterShell(size_t shell, const std::vector<size_t>& parents);
    void Back(size_t changes);

    // Variables (shell_scan_variables.cpp).
    bool Assignment(const Word& w, bool* branch = nullptr);
    bool ArrayAssignment(const Word& w, const std::string& name);
    void AddValue(const std::string& name, const std::string& value);
    std::optional<std::vector<std::string>> DefaultOrLookup(const Word& w, const std::string& name) const;
    std::optional<std::vector<std::string>> ArrayWords(const Word& w);
    void Assignments(const std::vector<Word>& words, const SimpleCommand& cmd);
    void Taint(const std::vector<Word>& args);
    void TaintName(const std::string& text);
    void Declares(const std::vector<Word>& args, const SimpleCommand& cmd);
    void CodeFromInput(const std::vector<Word>& args);

    // Names bash resolves otherwise than the text (shell_scan_names.cpp).
    const Tally& Seen() const { return tally_.whole != nullptr ? *tally_.whole : tally_; }
    void Resolve(const SimpleCommand& cmd, size_t k);
    void Makes(const std::string& name, const std::vector<Word>& args);
    bool WritesFile(const std::string& last) const;
    void GitCode(const std::vector<Word>& args);
    void Sourced(const std::vector<Word>& args, const ShellWhere& where);
    void Call(const std::vector<Word>& args);
    bool Positional(const SimpleCommand& cmd, size_t k);
    bool Element(const SimpleCommand& cmd, size_t k);
    void Renamed(const SimpleCommand& cmd, size_t k, const std::vector<std::vector<NamedWord>>& names,
                 const std::string& resolving = "");
    void NameUnread(const SimpleCommand& cmd, size_t k);
    void UnreadName(const Word& head);
    static std::set<std::string> variables_in(const std::string& raw);

    // Calls `each` for every operand: words that are not options, and every word after "--". Options
    // in `valued` take the next word as their value.
    template <typename F>
    void Operands(const std::vector<Word>& args, const std::set<std::string>& valued, F each) {
        bool only_operands = false;
        for (size_t i = 0; i < args.size(); ++i) {
            const Word& w = args[i];
            if (!only_operands && w.text == "--") {
                only_operands = true;
                continue;
            }
            if (!only_operands && is_option(w)) {
                if (valued.count(w.text)) ++i;
                continue;
            }
            each(w);
        }
    }

    // git (shell_scan_git.cpp).
    void NoteOrder(const SimpleCommand& cmd);
    void GitCall(const std::vector<Word>& words, size_t k, const ShellWhere& where, bool from_input);
    static bool runs_command(const std::string& key);
    void GitConfig(const std::string& key, const std::string& value);
    void Git(const std::vector<Word>& args, const ShellWhere& where);
    static bool keeps_work(const std::string& sub, const std::vector<Word>& rest);
    void Writes(const Word& head, const std::string& name, const std::vector<Word>& args);
    bool names_branch(const Word& w) const;
    void BranchWords(const std::vector<Word>& words, size_t k, const ShellWhere& where, ShellGitCall& call) const;

    // Running services and handed text (shell_scan_services.cpp).
    void Handed(const std::string& name, const std::vector<Word>& words, const SimpleCommand& cmd);
    void Opened(const SimpleCommand& cmd);
    void CodePushes(const std::string& name, size_t from);
    std::vector<const SimpleCommand*> Feeders(const SimpleCommand& cmd, bool& compound) const;
    std::vector<std::string> Fed(const SimpleCommand& cmd);
    std::vector<std::string> FileText(const Word& file, const SimpleCommand& cmd);
    void PushesIn(const std::string& text);
    bool QuotedPushes(const std::string& text, size_t opened, size_t at);
    bool ListedPush(const std::string& text, size_t after);
    bool CommandsWithGit(const std::string& text);
    void UnreadPush(const std::string& text, size_t after);
    void HandedGit(const std::vector<Word>& words, size_t k);
    void Make(const std::vector<Word>& args, const SimpleCommand& cmd);
    void MakeCode(const std::string& text);
    void AwkCommands(const std::string& code);

    // Interpreters (shell_scan_interpreters.cpp).

    // How an interpreter takes its code.
    struct InterpreterTable {
        std::set<std::string> code;       // options followed by inline code ("-e", "--eval")
        std::set<std::string> code_with;  // options with the code after "=" ("--eval=")
        char cluster = '\0';              // the letter that ends a cluster with code ("-Sc code")
        std::set<std::string> valued;     // options whose value is no code ("-W", "--require")
        std::set<std::string> elsewhere;  // options after which code from elsewhere runs ("-m", "-f")
    };

    void PerlLike(const std::vector<Word>& args, const std::vector<Word>& given, const SimpleCommand& cmd,
                  const ShellWhere& where);
    void PlacesBut(const std::vector<Word>& args, const std::vector<Word>& given, const std::set<const Word*>& code,
                   const ShellWhere& where);
    void StdinCode(const SimpleCommand& cmd);
    bool ClusterCode(const std::vector<Word>& args, size_t& i, char letter, std::set<const Word*>& code_words);
    void OptionCode(const std::vector<Word>& args, size_t& i, size_t at, std::set<const Word*>& code_words);
    void CodeWord(const Word& w, std::set<const Word*>& code_words);
    static const InterpreterTable* interpreter(const std::string& name);
    void Interpreter(const InterpreterTable& table, const std::vector<Word>& args, const std::vector<Word>& given,
                     const SimpleCommand& cmd, const ShellWhere& where);
    void Awk(const std::vector<Word>& args, const std::vector<Word>& given, const SimpleCommand& cmd,
             const ShellWhere& where);
    void Shell(const std::vector<Word>& args, const std::vector<Word>& given, const SimpleCommand& cmd,
               const ShellWhere& where);
    void Crontab(const std::vector<Word>& args);

    // File commands (shell_scan_files.cpp).
    void Creates(const std::string& name, const std::vector<Word>& args);
    void Attribute(const Word& w, bool follows_links = false);
    void UnseenAttributes();
    void AttributeFiles(const std::vector<const Word*>& files, bool follows_links = false);
    void Attributes(const std::string& name, const std::vector<Word>& args);
    void ModesAndOwners(const std::string& name, const std::vector<Word>& args);
    void Touch(const std::vector<Word>& args);
    void Truncate(const std::vector<Word>& args, const std::vector<Word>& given, const ShellWhere& where);
    void Tee(const std::vector<Word>& args, const std::vector<Word>& given, const ShellWhere& where);
    void Transfer(const std::string& name, const std::vector<Word>& args, const std::vector<Word>& given,
                  const ShellWhere& where);
    void Rsync(const std::vector<Word>& args, const std::vector<Word>& given, const ShellWhere& where);
    void Sed(const std::vector<Word>& args, const std::vector<Word>& given, const ShellWhere& where);
    void Find(const std::vector<Word>& args, const std::vector<Word>& given, const ShellWhere& where);

    ShellScan& out_;
    int depth_;
    Tally& tally_;
    const std::string* whole_ = nullptr;
    const std::vector<SimpleCommand>* commands_ = nullptr;  // the commands read from whole_
    bool line_handed_ = false;                              // whole_ has been handed to a program as text
    bool from_input_ = false;                               // xargs adds words from its input to the command being read
    int renaming_ = 0;  // command names being read as the literal names they stand for
    bool dir_changed_ = false;
    ShellWhere where_;  // where the command being read runs
    // Where another program runs the text being read, from where the line is (env -C, make -C): the
    // changes before its commands. git in a folder the text does not say (find -execdir): `git_elsewhere_`.
    std::vector<Word> local_;
    bool git_elsewhere_ = false;
    std::set<std::string> certain_;  // variables this reader's shell has certainly set by now
    // ... to the current branch, with the line's changes of directory before.
    std::map<std::string, size_t> branch_set_;
    bool ordered_ = false;  // its commands run in the order read (ShellLex::unbalanced)
    bool late_ = false;     // the command being read comes from a here-doc body
    // The command being read runs in the order read (ShellGitCall::in_order); for a nested script, the
    // command that runs it did too.
    bool in_order_ = false;
    bool outer_in_order_ = true;
    bool prefix_of_read_ = false;  // assignments being read are a prefix to `read`
    // set -P: cd is physical; `physical_unsure_`: whether it is cannot be told (set -P in a branch, a
    // loop, or built by the shell).
    bool physical_cd_ = false;
    bool physical_unsure_ = false;
    std::vector<size_t> dir_stack_;  // pushd's stack: for each entry, the changes of directory before it
    // The subshells the command being read runs in (ShellLex::shells), outermost first, each with the
    // changes of directory before it; and whether a change holds after the command that makes it cannot
    // be told (ShellLex::unsure_shells, a function's body, a program running cd).

    std::vector<std::pair<size_t, size_t>> shells_;
    bool unsure_shells_ = false;
    bool wrapped_ = false;
    // A change of directory holds up to the command `holds_until_`
    // (ShellSimpleCommand::holds_until); made after the first `held_from_`.
    size_t holds_until_ = std::string::npos;
    size_t held_from_ = 0;
};

}  // namespace orvex::scan_detail
