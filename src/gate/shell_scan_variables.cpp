// Variables and assignments: the literal values the line gives its
// variables (NAME=value, arrays, ${X:-literal}, declare and its kin), the
// variables set in ways the text does not show (read, mapfile, printf -v,
// getopts), and the texts a word of plain variables stands for.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

#include "core/utils.h"
#include "gate/git_remote_reading.h"
#include "gate/shell_scan_reader.h"

namespace orvex::scan_detail {

// NAME=..., NAME+=..., NAME[i]=... with the name written without quotes
// (bash runs '"X"=1' as a command).
bool is_assignment(const Word& w) {
    const std::string& t = w.raw.empty() ? w.text : w.raw;
    const auto eq = t.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    size_t end = eq;
    if (t[end - 1] == '+') --end;
    if (end > 0 && t[end - 1] == ']') {
        const auto open = t.find('[');
        if (open == std::string::npos || open >= end) return false;
        end = open;
    }
    if (end == 0 || std::isdigit(static_cast<unsigned char>(t[0]))) return false;
    return std::all_of(t.begin(), t.begin() + static_cast<long>(end),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string assigned_name(const Word& w) {
    const auto end = w.text.find_first_of("+[=");
    return w.text.substr(0, end);
}

bool is_variable_name(const std::string& text) {
    return !text.empty() && (std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_') &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

namespace {

// Variables that change which program a name runs, what a program loads or
// what the shell does behind the command's back.
bool changes_what_runs(const std::string& name) {
    static const std::set<std::string> names = {"PATH",
                                                "LD_PRELOAD",
                                                "LD_LIBRARY_PATH",
                                                "LD_AUDIT",
                                                "BASH_ENV",
                                                "ENV",
                                                "SHELLOPTS",
                                                "BASHOPTS",
                                                "PROMPT_COMMAND",
                                                "PS0",
                                                "PS1",
                                                "PS2",
                                                "PS3",
                                                "PS4",
                                                "HOME",
                                                "BASH_LOADABLES_PATH",
                                                "EXECIGNORE",
                                                "FIGNORE",
                                                "IFS",
                                                "PWD",
                                                "BASH_ALIASES",
                                                "BASH_CMDS"};
    return names.count(name) > 0;
}

}  // namespace

// Numbers and flags the shell keeps (never places), and the working
// directory: the value they stand for, or nullptr for any other name.
const char* shell_special_value(const std::string& name) {
    static const std::set<std::string> numbers = {"?",      "#",       "$",   "!",    "-",    "RANDOM",
                                                  "LINENO", "SECONDS", "UID", "EUID", "PPID", "BASHPID"};
    if (numbers.count(name)) return "0";
    if (name == "PWD") return ".";
    return nullptr;
}

// The texts a word of literal text and plain variables stands for, each
// variable replaced by every literal value in `values`; nullopt when one
// has none or there would be more than `limit` texts. `blanks` learns
// whether a value holds blanks (unquoted, the shell splits it).
std::optional<std::vector<std::string>> composed_values(const ShellWord& word,
                                                        const std::map<std::string, std::vector<std::string>>& values,
                                                        size_t limit, bool* blanks) {
    std::vector<std::string> out{""};
    for (const auto& part : word.parts) {
        std::vector<std::string> choices;
        if (!part.variable) {
            choices = {part.text};
        } else if (const char* special = shell_special_value(part.text)) {
            // "." stands for the working directory only where a path starts.
            if (part.text == "PWD" && &part != &word.parts.front()) return std::nullopt;
            choices = {special};
        } else if (const auto it = values.find(part.text); it != values.end()) {
            const std::set<std::string> distinct(it->second.begin(), it->second.end());
            choices.assign(distinct.begin(), distinct.end());
        } else {
            return std::nullopt;
        }
        std::vector<std::string> next;
        for (const auto& prefix : out) {
            for (const auto& choice : choices) {
                if (blanks && part.variable && choice.find_first_of(" \t\n") != std::string::npos) *blanks = true;
                next.push_back(prefix + choice);
                if (next.size() > limit) return std::nullopt;
            }
        }
        out = std::move(next);
    }
    return out;
}

// Variables whose value the shell (or, read as PowerShell, the language
// itself) sets behind the line's back: never followed to a literal the line
// gives them. PowerShell's names are matched without regard to case.
bool never_followed(const std::string& name) {
    static const std::set<std::string> shell = {
        "_",         "REPLY",       "BASH_REMATCH", "OPTARG",      "OPTIND",     "MAPFILE",
        "COPROC",    "OLDPWD",      "DIRSTACK",     "BASH_COMMAND", "BASH_SOURCE", "FUNCNAME",
        "BASH_ARGV", "BASH_ARGV0",  "BASH_ARGC",    "PIPESTATUS",  "BASH_EXECUTION_STRING"};
    static const std::set<std::string> powershell = {"home", "profile", "pshome", "psscriptroot", "pscommandpath"};
    return shell.count(name) > 0 || powershell.count(AsciiLower(name)) > 0;
}

// Records a variable's value; true when it is a literal the line spells.
bool Reader::Assignment(const Word& w, bool* branch) {
    const std::string name = assigned_name(w);
    branch_set_.erase(name);
    if (names_service(w.raw)) tally_.services.insert(name);
    if (changes_what_runs(name)) out_.runtime = true;
    if (name == "PATH") tally_.path_changed = true;
    // The programs git runs (GIT_EDITOR, GIT_SSH_COMMAND, ...) are judged as
    // the code they are; they do not move the repository.
    if (name.rfind("GIT_", 0) == 0 && ClassifyGitVariable(name) != GitVariable::Code) out_.git_environment = true;
    if (name == "IFS" && !prefix_of_read_) out_.words_unsure = true;
    const auto eq = w.text.find('=');
    if (ArrayAssignment(w, name)) return true;
    if (const auto given = DefaultOrLookup(w, name)) {
        for (const std::string& value : *given) AddValue(name, value);
        out_.values[name];
        return true;
    }
    // Quotes around the value are no expansion; appends and array
    // elements are not followed.
    const bool literal = !w.expansion && !w.ansi_c && !w.brace && w.text.find('[') > eq && w.text[eq - 1] != '+';
    if (!literal || never_followed(name)) {
        // NAME=$(git branch --show-current): the current branch, read as such
        // where the variable stands for a word of git's.
        const bool plain = w.text.find('[') > eq && w.text[eq - 1] != '+' && !w.brace && !w.ansi_c;
        if (plain && !never_followed(name) && !w.split_quoting && names_current_branch(w.text.substr(eq + 1))) {
            tally_.branch_valued.insert(name);
            if (branch != nullptr) *branch = true;
            return false;
        }
        tally_.tainted.insert(name);
        tally_.built[name].push_back(w.raw.substr(w.raw.find('=') + 1));
        // GIT_EDITOR="$x": code git runs, its command name read as one.
        if (ClassifyGitVariable(name) == GitVariable::Code) {
            Word code = value_word(w, w.text.substr(eq + 1));
            code.raw = w.raw.substr(w.raw.find('=') + 1);
            code.glob_at = std::string::npos;  // an assignment expands no glob
            code.brace = false;
            UnreadName(code);
        }
        return false;
    }
    AddValue(name, w.text.substr(eq + 1));
    return true;
}

// Variables set from input (read, mapfile, printf -v): one whose value
// git runs as code (GIT_EDITOR, GIT_SSH_COMMAND, ...) runs what only the
// input says, which may be git.
void Reader::CodeFromInput(const std::vector<Word>& args) {
    for (const Word& w : args) {
        std::string name = w.text.substr(0, w.text.find('['));
        if (name.rfind("-v", 0) == 0) name = name.substr(2);  // printf -vNAME
        if (ClassifyGitVariable(name) == GitVariable::Code) out_.unread_name = true;
    }
}

// One literal value the line gives a variable, in every case an attribute
// (declare -l, -u, -c) may store it in.
void Reader::AddValue(const std::string& name, const std::string& value) {
    auto& values = out_.values[name];
    values.push_back(value);
    if (!Seen().case_folded.count(name) && !tally_.case_folded.count(name)) return;
    std::string lower = AsciiLower(value);
    std::string upper = value;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string capital = lower;
    if (!capital.empty()) capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
    for (std::string* variant : {&lower, &upper, &capital}) values.push_back(std::move(*variant));
}

// NAME=(...), NAME+=(...), NAME[k]=value with literal words: every word
// is a value the array's elements may hold (an element stands for any of
// them, as does the array's name alone).
bool Reader::ArrayAssignment(const Word& w, const std::string& name) {
    const auto eq = w.text.find('=');
    if (never_followed(name) || w.ansi_c || w.brace) return false;
    const std::string value = w.text.substr(eq + 1);
    if (w.text.find('[') < eq) {
        // One element: its index must be literal as well; a[0]+=x appends
        // to the element's text.
        if (w.expansion || w.text[eq - 1] == '+') return false;
        AddValue(name, value);
        return true;
    }
    if (value.size() < 2 || value.front() != '(' || value.back() != ')') return false;
    const ShellLex inner = lex_shell_command(value.substr(1, value.size() - 2));
    if (inner.uncertain || inner.commands.size() > 1) return false;
    std::vector<std::pair<std::string, bool>> elements;
    for (const auto& command : inner.commands) {
        if (!command.outputs.empty() || !command.stdin_text.empty()) return false;
        for (const Word& word : command.words) {
            if (word.unknown()) return false;
            std::string element = word.text;
            // [key]=value
            const auto keyed = element.find("]=");
            if (!element.empty() && element[0] == '[' && keyed != std::string::npos)
                element = element.substr(keyed + 2);
            // An unquoted glob is expanded as the array is set.
            elements.emplace_back(std::move(element), word.glob_at != std::string::npos);
        }
    }
    out_.values[name];
    for (const auto& [element, glob] : elements) {
        AddValue(name, element);
        if (glob) tally_.glob_values.insert({name, element});
    }
    return true;
}

// The values an assignment gives that bash decides from what the text
// shows: `X=${X:-literal}` (the variable's value where the line certainly
// set it before, else the one the environment the shell inherits from us
// gives, else the literal) and a lookup of programs by name
// (`$(command -v python3 || command -v python)`: one of those names).
std::optional<std::vector<std::string>> Reader::DefaultOrLookup(const Word& w, const std::string& name) const {
    if (never_followed(name) || w.ansi_c || w.brace || !w.substitution) return std::nullopt;
    std::string raw = w.raw.substr(w.raw.find('=') + 1);
    if (raw.size() > 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
    if (raw.rfind("$(", 0) == 0 && raw.back() == ')' && raw.compare(0, 3, "$((") != 0) {
        const auto names = looked_up_names(raw.substr(2, raw.size() - 3));
        if (!names) return std::nullopt;
        for (const std::string& each : *names) {
            if (each.empty() || command_name(each) == "git") return std::nullopt;
        }
        return names;
    }
    if (raw.rfind("${", 0) != 0 || raw.back() != '}') return std::nullopt;
    const std::string inside = raw.substr(2, raw.size() - 3);
    size_t end = 0;
    while (end < inside.size() && (std::isalnum(static_cast<unsigned char>(inside[end])) || inside[end] == '_')) ++end;
    const std::string variable = inside.substr(0, end);
    const bool colon = inside.compare(end, 2, ":-") == 0;
    if (!is_variable_name(variable) || (!colon && inside.compare(end, 1, "-") != 0)) return std::nullopt;
    // Variables bash or the tool's own preamble set: not what the
    // environment gives.
    static const std::set<std::string> shell_set = {
        "PWD",       "OLDPWD",   "SHLVL",  "HOSTNAME", "HOSTTYPE", "OSTYPE",     "MACHTYPE",         "UID",
        "EUID",      "PPID",     "GROUPS", "HISTFILE", "OPTERR",   "PYTHONUTF8", "PYTHONIOENCODING", "IFS",
        "SHELLOPTS", "BASHOPTS", "PS4",    "COLUMNS",  "LINES"};
    if (shell_set.count(variable) || variable.rfind("BASH", 0) == 0 || shell_special_value(variable)) {
        return std::nullopt;
    }
    const std::string fallback = inside.substr(end + (colon ? 2 : 1));
    if (fallback.find_first_of("$`\\'\"{}()*?[") != std::string::npos || never_followed(variable)) return std::nullopt;
    if (tally_.unseen || tally_.tainted.count(variable) || Seen().tainted.count(variable)) return std::nullopt;
    std::vector<std::string> out;
    if (certain_.count(variable)) {
        const auto set = out_.values.find(variable);
        if (set == out_.values.end()) return std::nullopt;
        for (const std::string& value : set->second) out.push_back(value.empty() && colon ? fallback : value);
        return out;
    }
    const char* inherited = std::getenv(variable.c_str());
    const std::string given = inherited != nullptr && (*inherited != '\0' || !colon) ? inherited : fallback;
    // Set by the line to anything else somewhere (after, in a branch): not
    // known here. Its own setting (TOOL=${TOOL:-...}) gives just this.
    using Values = std::map<std::string, std::vector<std::string>>;
    for (const Values* values : {static_cast<const Values*>(&out_.values), tally_.all_values}) {
        if (values == nullptr) continue;
        const auto set = values->find(variable);
        if (set != values->end() && std::any_of(set->second.begin(), set->second.end(),
                                                [&](const std::string& value) { return value != given; })) {
            return std::nullopt;
        }
    }
    return std::vector<std::string>{given};
}

// "${NAME[@]}", ${NAME[*]}: the literal words an array of the line holds,
// where it is set in no other way.
std::optional<std::vector<std::string>> Reader::ArrayWords(const Word& w) {
    std::string raw = w.raw;
    if (raw.size() > 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
    if (raw.size() < 7 || raw.rfind("${", 0) != 0 ||
        (raw.substr(raw.size() - 4) != "[@]}" && raw.substr(raw.size() - 4) != "[*]}")) {
        return std::nullopt;
    }
    const std::string name = raw.substr(2, raw.size() - 6);
    if (!is_variable_name(name)) return std::nullopt;
    tally_.naming.insert(name);
    if (tally_.tainted.count(name) || Seen().tainted.count(name) || tally_.unseen || Seen().unseen) return std::nullopt;
    const auto& values = tally_.all_values ? *tally_.all_values : out_.values;
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// Literal assignments of a command that runs in sequence in the line's
// own shell hold for every command after it.
void Reader::Assignments(const std::vector<Word>& words, const SimpleCommand& cmd) {
    const bool holds = cmd.sequential && ordered_ && !late_;
    for (const Word& w : words) {
        if (!is_assignment(w)) continue;
        bool branch = false;
        if (Assignment(w, &branch) && holds) certain_.insert(assigned_name(w));
        if (branch && holds) branch_set_[assigned_name(w)] = out_.directories.size();
    }
}

// The variables a builtin sets from input, arithmetic or its options
// (read, mapfile, getopts, let, unset): never followed. Names stand
// alone or after option letters ("-aname"), array elements set the
// array; a name the shell builds could be any variable.
void Reader::Taint(const std::vector<Word>& args) {
    for (const Word& w : args) {
        if (w.unknown()) {
            tally_.unseen = true;
        } else if (is_assignment(w)) {
            Assignment(w);
        } else {
            TaintName(w.text);
        }
    }
}

void Reader::TaintName(const std::string& text) {
    const std::string name = text.substr(0, text.find('['));
    const size_t last = name.size() > 1 && name[0] == '-' ? std::min<size_t>(name.size(), 8) : 1;
    for (size_t at = 0; at < last; ++at) {
        if (is_variable_name(name.substr(at))) {
            tally_.tainted.insert(name.substr(at));
            tally_.read_in.insert(name.substr(at));
        }
        branch_set_.erase(name.substr(at));
        if (name.substr(at) == "IFS") out_.words_unsure = true;
    }
}

// declare, export, local, readonly, typeset: each word is an assignment
// once the shell has expanded it, quoted or not.
void Reader::Declares(const std::vector<Word>& args, const SimpleCommand& cmd) {
    const bool holds = cmd.sequential && ordered_ && !late_;
    // -l, -u, -c: the names' values are stored in another case from now on.
    const bool folds = std::any_of(args.begin(), args.end(), [](const Word& w) {
        return is_option(w) && w.text[1] != '-' && w.text.find_first_of("luc") != std::string::npos;
    });
    if (folds) {
        for (const Word& w : args) {
            if (!is_option(w)) tally_.case_folded.insert(assigned_name(w));
        }
    }
    for (const Word& w : args) {
        if (is_option(w)) {
            if (w.unknown()) tally_.unseen = true;
            continue;
        }
        const std::string name = assigned_name(w);
        if (!is_variable_name(name)) {
            if (w.unknown()) tally_.unseen = true;
            continue;
        }
        bool branch = false;
        if (w.text.find('=') != std::string::npos && Assignment(w, &branch) && holds) certain_.insert(name);
        if (branch && holds) branch_set_[name] = out_.directories.size();
    }
}

}  // namespace orvex::scan_detail
