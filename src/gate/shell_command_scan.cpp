// Each simple command of the line (shell_lexer.h) is read by its name, after
// reading through the wrappers and keywords that run the command after them:
// programs that only read are let be; the deleting and overwriting programs
// this reader knows report exactly what they change; every other program
// hands each of its words on as a place it may change; interpreters report
// their inline code; what only the shell decides at run time marks the whole
// line unknown.
#include "gate/shell_command_scan.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "core/utils.h"

namespace orvex {

namespace {

constexpr size_t kMaxRecords = 4096;
constexpr int kMaxDepth = 4;
// A command name built from variables is read as at most this many names,
// and a line reads at most this many such names in all.
constexpr size_t kMaxNames = 16;
constexpr size_t kMaxRenames = 256;

using Word = ShellWord;
using SimpleCommand = ShellSimpleCommand;

// "/usr/bin/rm", "RM.EXE" -> "rm".
std::string command_name(const std::string& word) {
    const auto slash = word.find_last_of("/\\");
    std::string name = AsciiLower(word.substr(slash == std::string::npos ? 0 : slash + 1));
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return name;
}

// A program the shell finds through PATH, or one in a system folder: its
// name says what it is. "./cat" or "tools/cat" is whatever that file holds.
bool trusted_location(const std::string& word) {
    if (word.find('/') == std::string::npos) return true;
    static const char* const kSystem[] = {"/bin/", "/usr/bin/", "/usr/local/bin/", "/sbin/", "/usr/sbin/"};
    for (const char* dir : kSystem) {
        const std::string prefix = dir;
        if (word.compare(0, prefix.size(), prefix) == 0 && word.find('/', prefix.size()) == std::string::npos) {
            return true;
        }
    }
    return false;
}

bool is_option(const Word& w) { return w.text.size() > 1 && w.text[0] == '-'; }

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
                                                "CDPATH",
                                                "BASH_LOADABLES_PATH",
                                                "EXECIGNORE",
                                                "FIGNORE",
                                                "IFS",
                                                "PWD"};
    return names.count(name) > 0;
}

// Numbers and flags the shell keeps (never places), and the working
// directory: the value they stand for, or nullptr for any other name.
const char* shell_special_value(const std::string& name) {
    static const std::set<std::string> numbers = {"?",      "#",       "$",   "!",    "-",    "RANDOM",
                                                  "LINENO", "SECONDS", "UID", "EUID", "PPID", "BASHPID"};
    if (numbers.count(name)) return "0";
    if (name == "PWD") return ".";
    return nullptr;
}

// At most this many texts are judged for one word whose variables have
// several values.
constexpr size_t kMaxWordValues = 64;

// The texts a word of literal text and plain variables stands for, each
// variable replaced by every literal value in `values`; nullopt when one
// has none or there would be more than `limit` texts. `blanks` learns
// whether a value holds blanks (unquoted, the shell splits it).
std::optional<std::vector<std::string>> composed_values(const ShellWord& word,
                                                        const std::map<std::string, std::vector<std::string>>& values,
                                                        size_t limit, bool* blanks = nullptr) {
    std::vector<std::string> out{""};
    for (const auto& part : word.parts) {
        std::vector<std::string> choices;
        if (!part.variable) {
            choices = {part.text};
        } else if (const char* special = shell_special_value(part.text)) {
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

const std::set<std::string>& deleting_commands() {
    static const std::set<std::string> names = {"rm",   "unlink", "shred", "rmdir",       "srm", "del",
                                                "erase", "rd",    "ri",    "remove-item", "trash", "trash-put"};
    return names;
}

bool is_python(const std::string& name) {
    return name == "py" || name.rfind("python", 0) == 0 || name.rfind("pypy", 0) == 0;
}

bool is_shell(const std::string& name) {
    static const std::set<std::string> names = {"sh", "bash", "zsh", "dash", "ksh", "fish", "csh", "tcsh", "ash", "mksh"};
    return names.count(name) > 0;
}

// Programs that pass what they are given to a service already running,
// mostly over a socket, so that it runs outside the processes the command
// starts.
bool hands_to_service(const std::string& name) {
    static const std::set<std::string> names = {"systemd-run", "systemctl",  "tmux",     "screen",  "docker",
                                                "podman",      "nerdctl",    "ssh",      "busctl",  "dbus-send",
                                                "gdbus",       "emacsclient", "flatpak-spawn"};
    return names.count(name) > 0;
}

// Whether a text names a program that hands work to a running service:
// "tmux", "/usr/bin/docker", "$(command -v tmux)", "t=ssh".
bool names_service(const std::string& text) {
    std::string token;
    for (size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') {
            token += c;
            continue;
        }
        if (!token.empty() && hands_to_service(command_name(token))) return true;
        token.clear();
    }
    return false;
}

// Programs that change the permissions, owners, times, access lists or
// extended attributes of the files they are given (touch only with a date
// or a reference).
bool changes_attributes(const std::string& name) {
    static const std::set<std::string> names = {"chmod", "chown",  "chgrp",    "chcon", "setfacl",
                                                "chacl", "chattr", "setfattr", "attr",  "setcap"};
    return names.count(name) > 0;
}

// Whether an option as given ("--ref", "--reference=x") is the long option
// `full`, which getopt lets be shortened to any prefix of three or more
// characters.
bool long_option(const std::string& given, const std::string& full) {
    const std::string name = given.substr(0, given.find('='));
    return name.size() >= 3 && name.size() <= full.size() && full.compare(0, name.size(), name) == 0;
}

// Arguments as getopt reads them.
struct Getopt {
    std::vector<std::string> options;  // as given: "-R", "--ref"
    std::vector<const Word*> operands;
    bool unknown = false;  // an option word the shell builds: any option

    bool Has(std::initializer_list<const char*> names) const {
        return std::any_of(options.begin(), options.end(), [&](const std::string& given) {
            return std::any_of(names.begin(), names.end(), [&](const char* name) {
                return given.rfind("--", 0) == 0 ? name[1] == '-' && long_option(given, name) : given == name;
            });
        });
    }
};

// Short options cluster ("-Rv", "-ovalue"); long ones may be shortened and
// take their value after "=" or as the next word; "--" ends the options.
// `valued` lists the options that take a value, long ones in full.
Getopt read_getopt(const std::vector<Word>& args, const std::set<std::string>& valued) {
    Getopt out;
    bool only_operands = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const Word& w = args[i];
        const std::string& t = w.text;
        if (only_operands || !is_option(w)) {
            out.operands.push_back(&w);
            continue;
        }
        if (t == "--") {
            only_operands = true;
            continue;
        }
        if (w.unknown()) out.unknown = true;
        if (t[1] == '-') {
            const std::string name = t.substr(0, t.find('='));
            out.options.push_back(name);
            const bool takes_value = std::any_of(valued.begin(), valued.end(), [&](const std::string& option) {
                return option.size() > 2 && option[1] == '-' && long_option(name, option);
            });
            if (takes_value && name.size() == t.size()) ++i;
            continue;
        }
        for (size_t j = 1; j < t.size(); ++j) {
            const std::string name{'-', t[j]};
            out.options.push_back(name);
            if (valued.count(name)) {
                if (j + 1 == t.size()) ++i;
                break;
            }
        }
    }
    return out;
}

// An option's value as a word of its own.
Word value_word(const Word& from, std::string text) {
    Word w = from;
    w.text = std::move(text);
    // Where the value's own variables lie is not tracked: with any, it stays unknown.
    w.parts.clear();
    w.glob_at = w.text.find_first_of("*?[");
    return w;
}

// Programs that only read what they are given and write nothing but their
// standard output, each with the options by which it writes elsewhere.
struct ReadOnlyUse {
    std::set<std::string> writing;            // "-o", "--output" (also "--output=x", "-uo", "--out=x")
    std::set<std::string> files;              // those of `writing` whose value is a file it writes
    size_t max_operands = std::string::npos;  // uniq IN OUT, xxd IN OUT write OUT
    bool abbreviates = true;                  // long options may be shortened ("--out" for "--output")
};

const std::map<std::string, ReadOnlyUse>& read_only_programs() {
    static const std::map<std::string, ReadOnlyUse> programs = [] {
        std::map<std::string, ReadOnlyUse> m;
        for (const char* name :
             {"cat",       "tac",     "head",    "tail",   "more",   "wc",       "ls",        "dir",       "vdir",
              "stat",      "grep",    "egrep",   "fgrep",  "zgrep",  "zegrep",   "zfgrep",    "zcat",      "bzcat",
              "xzcat",     "zstdcat", "diff",    "cmp",    "du",     "df",       "realpath",  "readlink",  "basename",
              "dirname",   "pwd",     "echo",    "printf", "test",   "[",        "[[",        "true",      "false",
              ":",         "which",   "whereis", "type",   "md5sum", "sha1sum",  "sha224sum", "sha256sum", "sha384sum",
              "sha512sum", "b2sum",   "cksum",   "sum",    "od",     "hexdump",  "strings",   "cut",       "paste",
              "nl",        "fold",    "fmt",     "column", "comm",   "join",     "expand",    "unexpand",  "rev",
              "tr",        "nproc",   "id",      "whoami", "uname",  "sleep",    "printenv",  "expr",      "seq",
              "locate",    "jq",      "base64",  "base32", "ps",     "look",     "getconf",   "groups",    "free",
              "uptime",    "lsblk",   "exit",    "return", "break",  "continue", "shift",     "wait",      "set",
              "unset",     "umask",   "ulimit",  "times",  "jobs",   "bg",       "fg",        "disown",    "help",
              "logout",    "let",     "caller",  "dirs",   "kill",   "unalias",  "wc"}) {
            m[name];
        }
        m["sort"].writing = {"-o", "--output", "--compress-program"};
        m["sort"].files = {"-o", "--output"};
        m["less"].writing = {"-o", "-O", "--log-file", "--LOG-FILE"};
        m["less"].files = m["less"].writing;
        m["file"].writing = {"-C", "--compile"};
        m["tree"].writing = {"-o"};
        m["tree"].files = {"-o"};
        m["date"].writing = {"-s", "--set"};
        m["rg"].writing = {"--pre"};
        m["rg"].abbreviates = false;
        m["uniq"].max_operands = 1;
        m["xxd"].max_operands = 1;
        return m;
    }();
    return programs;
}

// How a program known to only read uses its writing options and extra
// operands, and which files they name.
struct WritingUse {
    bool writes = false;
    std::vector<Word> files;
};

WritingUse writing_use(const ReadOnlyUse& use, const std::vector<Word>& args) {
    WritingUse out;
    std::vector<const Word*> operands;
    bool only_operands = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const Word& w = args[i];
        const std::string& t = w.text;
        if (only_operands || !is_option(w)) {
            operands.push_back(&w);
            continue;
        }
        if (t == "--") {
            only_operands = true;
            continue;
        }
        // An option the shell builds could be any option.
        if (w.unknown() && !use.writing.empty()) out.writes = true;
        for (const std::string& option : use.writing) {
            // The value: attached ("--output=x", "-ox") or the next word.
            size_t value_at = std::string::npos;
            if (option.size() > 2) {  // long: "--output", "--output=x", "--out=x"
                const auto eq = t.find('=');
                const std::string given = t.substr(0, eq);
                const bool named = given == option || (use.abbreviates && given.size() > 2 && t[1] == '-' &&
                                                       option.compare(0, given.size(), given) == 0);
                if (!named) continue;
                value_at = eq == std::string::npos ? t.size() : eq + 1;
            } else if (t[1] != '-' && t.find(option[1], 1) != std::string::npos) {
                value_at = t.find(option[1], 1) + 1;  // "-o", "-uo", "-ofile"
            } else {
                continue;
            }
            out.writes = true;
            if (!use.files.count(option)) continue;
            if (value_at < t.size()) {
                out.files.push_back(value_word(w, t.substr(value_at)));
            } else if (i + 1 < args.size()) {
                out.files.push_back(args[i + 1]);
            }
        }
    }
    if (operands.size() > use.max_operands) {
        out.writes = true;
        out.files.push_back(*operands.back());
    }
    return out;
}

// How a command that runs the command after it takes its options.
struct OptionTable {
    std::set<std::string> flags;     // "-v", "--verbose" (a long one may carry "=value")
    std::set<std::string> valued;    // take a value: attached ("-tdir", "--target=dir") or the next word
    std::set<std::string> attached;  // take an optional value only when attached ("-i.bak", "-i{}")
};

// Option names listed in one text, separated by spaces.
std::set<std::string> names(const char* list) {
    std::set<std::string> out;
    std::string name;
    for (const char* c = list;; ++c) {
        if (*c == ' ' || *c == '\0') {
            if (!name.empty()) out.insert(name);
            name.clear();
            if (*c == '\0') break;
        } else {
            name += *c;
        }
    }
    return out;
}

OptionTable options(const char* flags, const char* valued, const char* attached = "") {
    return {names(flags), names(valued), names(attached)};
}

struct Option {
    std::string name;
    bool has_value = false;
    Word value;  // the value as a word of its own
};

// Splits arguments into options and operands; false on an option the table
// does not know (or one the shell builds).
bool parse_options(const std::vector<Word>& args, const OptionTable& table, std::vector<Option>& options,
                   std::vector<const Word*>& operands) {
    bool only_operands = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const Word& w = args[i];
        const std::string& t = w.text;
        if (only_operands || t.size() < 2 || t[0] != '-') {
            operands.push_back(&w);
            continue;
        }
        if (t == "--") {
            only_operands = true;
            continue;
        }
        if (w.unknown()) return false;
        if (t[1] == '-') {
            const auto eq = t.find('=');
            const std::string name = t.substr(0, eq);
            Option option;
            option.name = name;
            if (table.valued.count(name)) {
                option.has_value = true;
                if (eq != std::string::npos) {
                    option.value = value_word(w, t.substr(eq + 1));
                } else if (i + 1 < args.size()) {
                    option.value = args[++i];
                } else {
                    return false;
                }
            } else if (table.flags.count(name)) {
                if (eq != std::string::npos) {
                    option.has_value = true;
                    option.value = value_word(w, t.substr(eq + 1));
                }
            } else {
                return false;
            }
            options.push_back(std::move(option));
            continue;
        }
        for (size_t j = 1; j < t.size(); ++j) {
            const std::string name = std::string("-") + t[j];
            Option option;
            option.name = name;
            if (table.valued.count(name)) {
                option.has_value = true;
                if (j + 1 < t.size()) {
                    option.value = value_word(w, t.substr(j + 1));
                } else if (i + 1 < args.size()) {
                    option.value = args[++i];
                } else {
                    return false;
                }
                options.push_back(std::move(option));
                break;
            }
            if (table.attached.count(name)) {
                if (j + 1 < t.size()) {
                    option.has_value = true;
                    option.value = value_word(w, t.substr(j + 1));
                }
                options.push_back(std::move(option));
                break;
            }
            if (!table.flags.count(name)) return false;
            options.push_back(std::move(option));
        }
    }
    return true;
}

bool has_option(const std::vector<Option>& options, std::initializer_list<const char*> names) {
    return std::any_of(options.begin(), options.end(), [&](const Option& o) {
        return std::any_of(names.begin(), names.end(), [&](const char* n) { return o.name == n; });
    });
}

const Option* find_option(const std::vector<Option>& options, std::initializer_list<const char*> names) {
    for (const Option& o : options) {
        for (const char* n : names) {
            if (o.name == n) return &o;
        }
    }
    return nullptr;
}

// Commands that run the command after them, with their options.
struct WrapperTable {
    OptionTable options;
    int positional = 0;                // plain words before the command (timeout's duration)
    std::set<std::string> chdir;       // options that set the command's directory
    std::set<std::string> no_command;  // options after which nothing is run (command -v)
    std::set<std::string> shell;       // options that run a shell or edit files (sudo -s, sudo -e)
    std::set<std::string> writes;      // options whose value is a file written (time -o)
    std::set<std::string> split;       // options whose value is a command line (env -S)
};

const std::map<std::string, WrapperTable>& wrappers() {
    static const std::map<std::string, WrapperTable> tables = [] {
        std::map<std::string, WrapperTable> m;
        WrapperTable& env = m["env"];
        env.options = options(
            "-i --ignore-environment -0 --null -v --debug --list-signal-handling --default-signal --ignore-signal "
            "--block-signal",
            "-u --unset -C --chdir -S --split-string");
        env.chdir = names("-C --chdir");
        env.split = names("-S --split-string");
        WrapperTable& command = m["command"];
        command.options = options("-p -v -V", "");
        command.no_command = names("-v -V");
        m["builtin"];
        m["exec"].options = options("-c -l", "-a");
        WrapperTable& time = m["time"];
        time.options = options("-p -v --verbose -a --append -q --quiet --portability", "-f --format -o --output");
        time.writes = names("-o --output");
        m["nice"].options = options("", "-n --adjustment");
        m["nohup"];
        m["noglob"];
        WrapperTable& timeout = m["timeout"];
        timeout.options = options("-v --verbose --preserve-status --foreground", "-s --signal -k --kill-after");
        timeout.positional = 1;
        m["stdbuf"].options = options("", "-i -o -e --input --output --error");
        m["xargs"].options = options(
            "-0 --null -p --interactive -r --no-run-if-empty -t --verbose -x --exit -o --open-tty --show-limits "
            "--replace --eof --max-lines",
            "-a --arg-file -d --delimiter -E -I -L -n --max-args -P --max-procs -s --max-chars --process-slot-var",
            "-i -e -l");
        WrapperTable& sudo = m["sudo"];
        sudo.options = options(
            "-A --askpass -b --background -E --preserve-env -H --set-home -k --reset-timestamp -K -n "
            "--non-interactive -P --preserve-groups -S --stdin -B --bell -N --no-update -s --shell -i --login -e "
            "--edit",
            "-u --user -g --group -C --close-from -D --chdir -h --host -p --prompt -U --other-user -r --role -t "
            "--type -T --command-timeout -R --chroot");
        sudo.chdir = names("-D --chdir");
        sudo.shell = names("-s --shell -i --login -e --edit -R --chroot");
        WrapperTable& doas = m["doas"];
        doas.options = options("-n -s", "-u -C");
        doas.shell = names("-s -C");
        m["ionice"].options = options("-t --ignore", "-c --class -n --classdata");
        WrapperTable& chrt = m["chrt"];
        chrt.options = options(
            "-b --batch -d --deadline -f --fifo -i --idle -o --other -r --rr -R --reset-on-fork -v "
            "--verbose",
            "-T --sched-runtime -P --sched-period -D --sched-deadline");
        chrt.positional = 1;
        WrapperTable& taskset = m["taskset"];
        taskset.options = options("-a --all-tasks -c --cpu-list", "");
        taskset.positional = 1;
        m["setsid"].options = options("-c --ctty -f --fork -w --wait", "");
        m["unbuffer"].options = options("-p", "");
        m["busybox"];
        return m;
    }();
    return tables;
}

// Keywords that come before the command they belong to.
bool is_prefix_keyword(const std::string& name) {
    static const std::set<std::string> names = {"if",    "then", "else", "elif", "do", "while",
                                                "until", "!",    "{",    "}",    "fi", "done"};
    return names.count(name) > 0;
}

// What a sed script writes and runs.
struct SedScript {
    bool parsed = true;
    bool executes_input = false;        // "e" alone, or the s///e flag: runs text from the input
    std::vector<std::string> writes;    // w, W and s///w files
    std::vector<std::string> executes;  // "e command"
};

SedScript read_sed_script(const std::string& s) {
    SedScript out;
    const auto unreadable = [] {
        SedScript failed;
        failed.parsed = false;
        return failed;
    };
    size_t i = 0;
    const size_t n = s.size();
    auto blank = [&](char c) {
        return c == ' ' || c == '\t';
    };
    auto rest_of_line = [&]() {
        while (i < n && blank(s[i])) ++i;
        const size_t start = i;
        while (i < n && s[i] != '\n') ++i;
        return s.substr(start, i - start);
    };
    // Skips a delimited part (regex or replacement) ending at `delim`.
    auto delimited = [&](char delim) {
        while (i < n && s[i] != delim) i += s[i] == '\\' ? 2 : 1;
        if (i >= n) return false;
        ++i;
        return true;
    };
    auto address = [&]() {
        if (i < n && (std::isdigit(static_cast<unsigned char>(s[i])))) {
            while (i < n && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '~')) ++i;
        } else if (i < n && s[i] == '$') {
            ++i;
        } else if (i < n && (s[i] == '/' || s[i] == '\\')) {
            char delim = '/';
            if (s[i] == '\\') {
                if (i + 1 >= n) return false;
                delim = s[i + 1];
                i += 2;
            } else {
                ++i;
            }
            if (!delimited(delim)) return false;
            while (i < n && (s[i] == 'I' || s[i] == 'M')) ++i;
        } else {
            return true;  // no address
        }
        return true;
    };
    while (i < n) {
        while (i < n && (blank(s[i]) || s[i] == ';' || s[i] == '\n')) ++i;
        if (i >= n) break;
        if (s[i] == '#') {
            while (i < n && s[i] != '\n') ++i;
            continue;
        }
        if (!address()) return unreadable();
        if (i < n && s[i] == ',') {
            ++i;
            if (i < n && (s[i] == '+' || s[i] == '~')) ++i;
            if (!address()) return unreadable();
        }
        while (i < n && blank(s[i])) ++i;
        while (i < n && (s[i] == '!' || blank(s[i]))) ++i;
        if (i >= n) return unreadable();
        const char cmd = s[i++];
        switch (cmd) {
            case '{':
            case '}':
            case '=':
            case 'd':
            case 'D':
            case 'g':
            case 'G':
            case 'h':
            case 'H':
            case 'n':
            case 'N':
            case 'p':
            case 'P':
            case 'x':
            case 'z':
            case 'F':
                break;
            case 'q':
            case 'Q':
            case 'l':
            case 'L':
                while (i < n && blank(s[i])) ++i;
                while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
                break;
            case ':':
            case 'b':
            case 't':
            case 'T':
            case 'v':
                while (i < n && s[i] != ';' && s[i] != '\n') ++i;
                break;
            case 'a':
            case 'i':
            case 'c':
                while (i < n && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
                break;
            case 'r':
            case 'R':
                rest_of_line();
                break;
            case 'w':
            case 'W':
                out.writes.push_back(rest_of_line());
                break;
            case 'e': {
                const std::string command = rest_of_line();
                if (command.empty()) {
                    out.executes_input = true;
                } else {
                    out.executes.push_back(command);
                }
                break;
            }
            case 's': {
                if (i >= n || s[i] == '\n' || s[i] == '\\') return unreadable();
                const char delim = s[i++];
                if (!delimited(delim) || !delimited(delim)) return unreadable();
                while (i < n && s[i] != ';' && s[i] != '\n' && s[i] != '}' && !blank(s[i]) && s[i] != '#') {
                    const char flag = s[i++];
                    if (flag == 'w') {
                        out.writes.push_back(rest_of_line());
                        break;
                    }
                    if (flag == 'e') {
                        out.executes_input = true;
                    } else if (std::string("gpiImM").find(flag) == std::string::npos &&
                               !std::isdigit(static_cast<unsigned char>(flag))) {
                        return unreadable();
                    }
                }
                break;
            }
            case 'y': {
                if (i >= n) return unreadable();
                const char delim = s[i++];
                if (!delimited(delim) || !delimited(delim)) return unreadable();
                break;
            }
            default:
                return unreadable();
        }
        while (i < n && blank(s[i])) ++i;
        if (i < n && s[i] != ';' && s[i] != '\n' && s[i] != '}' && s[i] != '#') return unreadable();
    }
    return out;
}

// What every reader of one line (nested scripts included) shares.
struct Tally {
    // Variables set in ways the text does not show: never followed.
    std::set<std::string> tainted;
    // Variables were set that the text does not name (a sourced file, a
    // name the shell builds: declare "$n=x", read "$n"): none is followed.
    bool unseen = false;
    // Variables the line gives a text that names a running service's
    // client ("t=tmux", "t=$(command -v tmux)").
    std::set<std::string> services;
    // Variables that command names are built from.
    std::set<std::string> naming;
    // Command names read again as the literal names the line gives them.
    size_t renames = 0;
    // From a first reading of the whole line, when a command name is built
    // from variables: every literal value and every service the line gives
    // each variable, also those set after the command (in a loop, say).
    const std::map<std::string, std::vector<std::string>>* all_values = nullptr;
    const std::set<std::string>* all_services = nullptr;
};

class Reader {
public:
    Reader(ShellScan& out, int depth, Tally& tally) : out_(out), depth_(depth), tally_(tally) {}

    void Read(const std::string& command) {
        const ShellLex lex = lex_shell_command(command);
        if (lex.uncertain || lex.defines_function) out_.runtime = true;
        // Which commands run one after another is known only when the
        // compound commands pair up and no function runs code later.
        ordered_ = !lex.uncertain && !lex.unbalanced && !lex.defines_function;
        tally_.tainted.insert(lex.assigned.begin(), lex.assigned.end());
        whole_ = &command;
        commands_ = &lex.commands;
        for (const SimpleCommand& cmd : lex.commands) {
            // Past the records judged one by one the verdict is made.
            if (out_.truncated) break;
            ReadCommand(cmd);
        }
    }

private:
    bool Room() {
        if (out_.targets.size() + out_.places.size() + out_.code.size() + out_.changes.size() >= kMaxRecords) {
            out_.truncated = true;
            return false;
        }
        return true;
    }

    // The word as the records keep it: a variable is followed only where
    // the line certainly set it before this point (and never for names
    // the shell sets itself, or PowerShell's "$env:x" forms).
    Word Settled(const Word& w) const {
        for (size_t i = 0; i < w.parts.size(); ++i) {
            const ShellWordPart& part = w.parts[i];
            if (!part.variable || shell_special_value(part.text)) continue;
            const bool scoped = i + 1 < w.parts.size() && w.parts[i + 1].text.rfind(':', 0) == 0;
            if (late_ || scoped || never_followed(part.text) || !certain_.count(part.text)) {
                Word unknown = w;
                unknown.parts.clear();
                return unknown;
            }
        }
        return w;
    }

    ShellTarget Record(const Word& w, const ShellWhere& where, ShellTarget::When when = ShellTarget::When::Always) {
        ShellTarget t;
        t.word = Settled(w);
        t.when = when;
        t.moved = dir_changed_;
        // A nested script's directory changes and those of the command
        // running it are not followed in order.
        t.where_known = depth_ == 0;
        t.where = where;
        for (Word& local : t.where.local) local = Settled(local);
        return t;
    }

    void Target(const Word& w, ShellTarget::When when = ShellTarget::When::Always,
                std::vector<std::string> sources = {}) {
        TargetIn(w, where_, when, std::move(sources));
    }

    void TargetIn(const Word& w, const ShellWhere& where, ShellTarget::When when = ShellTarget::When::Always,
                  std::vector<std::string> sources = {}) {
        if (!Room()) return;
        ShellTarget t = Record(w, where, when);
        t.sources = sources;
        out_.targets.push_back(std::move(t));
        if (const auto written = PowerShellReading(w)) TargetIn(*written, where, when, std::move(sources));
    }

    // "build\out" is "buildout" to a POSIX shell and a path with a
    // separator to PowerShell: both places are judged.
    static std::optional<Word> PowerShellReading(const Word& w) {
        if (!w.escaped || w.unknown()) return std::nullopt;
        Word as_written = w;
        as_written.text = w.raw;
        as_written.escaped = false;
        as_written.glob_at = w.raw.find_first_of("*?[");
        return as_written;
    }

    // A file written by a program that writes nothing else: writing a
    // device that keeps nothing changes nothing.
    void Written(const Word& w, ShellTarget::When when = ShellTarget::When::Always,
                 std::vector<std::string> sources = {}) {
        if (is_harmless_output(w.text) && !w.unknown()) return;
        Target(w, when, std::move(sources));
    }

    void Change(const Word& w) {
        if (!Room()) return;
        out_.changes.push_back(Record(w, where_));
    }

    void Place(const Word& w, const ShellWhere& where) {
        if (!Room()) return;
        out_.places.push_back({Settled(w), false, SettledWhere(where)});
    }

    ShellWhere SettledWhere(ShellWhere where) const {
        for (Word& local : where.local) local = Settled(local);
        return where;
    }

    // Every word a program that may change what it is given receives, and
    // the directory it runs in.
    void Places(const std::vector<Word>& words, const ShellWhere& where) {
        if (!Room()) return;
        out_.places.push_back({Word(), true, SettledWhere(where)});
        for (const Word& w : words) Place(w, where);
    }

    void Code(const std::string& text, bool expanded) {
        if (text.empty() || !Room()) return;
        out_.code.push_back({text, expanded, SettledWhere(where_)});
    }

    // Records a variable's value; true when it is a literal the line spells.
    bool Assignment(const Word& w) {
        const std::string name = assigned_name(w);
        if (names_service(w.raw)) tally_.services.insert(name);
        if (changes_what_runs(name)) out_.runtime = true;
        if (name.rfind("GIT_", 0) == 0) out_.git_environment = true;
        const auto eq = w.text.find('=');
        // Quotes around the value are no expansion; appends and array
        // elements are not followed.
        const bool literal = !w.expansion && !w.ansi_c && !w.brace && w.text.find('[') > eq && w.text[eq - 1] != '+';
        if (!literal || never_followed(name)) {
            tally_.tainted.insert(name);
            return false;
        }
        out_.values[name].push_back(w.text.substr(eq + 1));
        return true;
    }

    // Literal assignments of a command that runs in sequence in the line's
    // own shell hold for every command after it.
    void Assignments(const std::vector<Word>& words, const SimpleCommand& cmd) {
        const bool holds = cmd.sequential && ordered_ && !late_;
        for (const Word& w : words) {
            if (is_assignment(w) && Assignment(w) && holds) certain_.insert(assigned_name(w));
        }
    }

    // The variables a builtin sets from input, arithmetic or its options
    // (read, mapfile, getopts, let, unset): never followed. Names stand
    // alone or after option letters ("-aname"), array elements set the
    // array; a name the shell builds could be any variable.
    void Taint(const std::vector<Word>& args) {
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

    void TaintName(const std::string& text) {
        const std::string name = text.substr(0, text.find('['));
        const size_t last = name.size() > 1 && name[0] == '-' ? std::min<size_t>(name.size(), 8) : 1;
        for (size_t at = 0; at < last; ++at) {
            if (is_variable_name(name.substr(at))) tally_.tainted.insert(name.substr(at));
        }
    }

    // declare, export, local, readonly, typeset: each word is an assignment
    // once the shell has expanded it, quoted or not.
    void Declares(const std::vector<Word>& args, const SimpleCommand& cmd) {
        const bool holds = cmd.sequential && ordered_ && !late_;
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
            if (w.text.find('=') != std::string::npos && Assignment(w) && holds) certain_.insert(name);
        }
    }

    void ReadCommand(const SimpleCommand& cmd) {
        if (cmd.words.size() + cmd.outputs.size() > kMaxRecords) {
            out_.truncated = true;
            return;
        }
        late_ = cmd.out_of_order;
        Followed(cmd.words);
        // The shell opens redirections where the line is.
        const ShellWhere line{out_.directories.size(), {}};
        for (const Word& w : cmd.outputs) {
            if (!is_harmless_output(w.text) || w.unknown()) TargetIn(w, line);
        }
        const std::vector<Word>& words = cmd.words;
        size_t k = 0;
        bool from_input = false;  // arguments that xargs adds from its input
        ShellWhere where = line;
        std::vector<Word> assignments;
        while (k < words.size()) {
            const Word& w = words[k];
            if (is_assignment(w)) {
                assignments.push_back(w);
                ++k;
                continue;
            }
            const std::string name = command_name(w.text);
            if (w.unknown()) break;
            if (is_prefix_keyword(name)) {
                ++k;
                continue;
            }
            const auto wrapper = wrappers().find(name);
            if (wrapper == wrappers().end()) break;
            if (!Wrapper(name, wrapper->second, words, k, where, from_input)) {
                for (const Word& a : assignments) Assignment(a);
                return;
            }
        }
        if (k >= words.size()) {
            if (assignments.size() == words.size()) {
                // Assignments alone set the line's own variables.
                Assignments(assignments, cmd);
            } else {
                for (const Word& a : assignments) Assignment(a);
            }
            return;
        }
        // Before a command they only reach its environment.
        for (const Word& a : assignments) Assignment(a);
        where_ = where;
        from_input_ = from_input;
        GitCall(words, k, where, from_input);

        const Word& head = words[k];
        const std::string name = command_name(head.text);
        const std::vector<Word> args(words.begin() + static_cast<long>(k) + 1, words.end());
        // A command name the shell builds, or spells around quotes, could be
        // any command; a deleting one is not judged by a name we cannot read.
        // A glob in the name ("/bin/r?") is expanded too; "[" and "[[" are tests.
        const bool glob_name = head.glob_at != std::string::npos && head.text != "[" && head.text != "[[";
        if (head.expansion || head.ansi_c || head.brace || glob_name) {
            out_.unknown = true;
            NameUnread(cmd, k);
            return;
        }
        const bool trusted = trusted_location(head.text);
        const auto known_reader = read_only_programs().find(name);
        const WritingUse writing = trusted && known_reader != read_only_programs().end()
                                       ? writing_use(known_reader->second, args)
                                       : WritingUse{true, {}};
        const bool read_only = !writing.writes;
        for (const Word& w : writing.files) {
            if (!is_harmless_output(w.text) || w.unknown()) Change(w);
        }
        if ((head.split_quoting || head.escaped) && !read_only) out_.unknown = true;
        if (from_input && !read_only) out_.unknown = true;

        if (Builtin(name, args, cmd, where)) return;
        if (read_only) return;

        // Values given through the environment reach the program too.
        std::vector<Word> given;
        for (const Word& a : assignments) given.push_back(value_word(a, a.text.substr(a.text.find('=') + 1)));
        given.insert(given.end(), args.begin(), args.end());
        Program(name, args, given, cmd, where);
    }

    // The words of a command with a variable the line certainly set
    // before it, for the tables.
    void Followed(const std::vector<Word>& words) {
        if (out_.followed.size() >= kMaxRecords) return;
        std::vector<Word> settled;
        bool followed = false;
        for (const Word& w : words) {
            settled.push_back(Settled(w));
            followed = followed ||
                       std::any_of(settled.back().parts.begin(), settled.back().parts.end(),
                                   [](const ShellWordPart& p) { return p.variable && !shell_special_value(p.text); });
        }
        if (followed) out_.followed.push_back(std::move(settled));
    }

    // A command named git, or whose name only the shell knows, at words[k].
    void GitCall(const std::vector<Word>& words, size_t k, const ShellWhere& where, bool from_input) {
        const Word& head = words[k];
        const bool unread =
            head.unknown() || (head.glob_at != std::string::npos && head.text != "[" && head.text != "[[");
        if ((command_name(head.text) != "git" && !unread) || out_.git_calls.size() >= kMaxRecords) return;
        ShellGitCall call;
        call.program = Settled(head);
        for (size_t i = k + 1; i < words.size(); ++i) call.args.push_back(Settled(words[i]));
        call.where = SettledWhere(where);
        call.more_args = from_input;
        out_.git_calls.push_back(std::move(call));
    }

    // Reads one wrapper at words[k]; moves k to the command it runs. False
    // when the rest cannot be read as a command (an option this reader does
    // not know) or nothing further runs.
    bool Wrapper(const std::string& name, const WrapperTable& table, const std::vector<Word>& words, size_t& k,
                 ShellWhere& where, bool& from_input) {
        ++k;
        if (name == "xargs") from_input = true;
        int positional = table.positional;
        while (k < words.size()) {
            const Word& w = words[k];
            const std::string& t = w.text;
            if (name == "env" && is_assignment(w)) {
                Assignment(w);
                ++k;
                continue;
            }
            if (t == "--") {
                ++k;
                break;
            }
            if (t == "-" && name == "env") {
                ++k;
                continue;
            }
            if (!is_option(w)) break;
            if (w.unknown()) {
                out_.runtime = true;
                return false;
            }
            // nice -10, nice --10
            if (name == "nice" && t.find_first_not_of("-0123456789") == std::string::npos) {
                ++k;
                continue;
            }
            std::vector<Option> options;
            std::vector<const Word*> operands;
            // The option word with what follows it, read alone.
            std::vector<Word> one(words.begin() + static_cast<long>(k),
                                  words.begin() + static_cast<long>(std::min(words.size(), k + 2)));
            if (one.size() == 2 && is_option(one[1])) one.pop_back();
            if (!parse_options(one, table.options, options, operands)) {
                out_.runtime = true;
                return false;
            }
            const size_t used = one.size() - operands.size();
            for (const Option& o : options) {
                if (table.no_command.count(o.name)) return false;
                if (table.shell.count(o.name)) out_.runtime = true;
                if (table.chdir.count(o.name) && o.has_value) {
                    // Relative words of the command no longer say where they lead.
                    ChangeDirectory();
                    where.local.push_back(o.value);
                }
                if (table.writes.count(o.name) && o.has_value) Written(o.value);
                if (table.split.count(o.name) && o.has_value) {
                    // env -S "rm -rf x" y: the string is split into the command.
                    std::string line = o.value.text;
                    for (size_t j = k + used; j < words.size(); ++j) line += " " + words[j].raw;
                    Nested(line);
                    return false;
                }
            }
            k += used;
        }
        while (positional-- > 0 && k < words.size()) ++k;
        return true;
    }

    // Shell builtins and keywords that decide things at run time or set
    // variables and directories. True when the command was handled.
    bool Builtin(const std::string& name, const std::vector<Word>& args, const SimpleCommand& cmd,
                 const ShellWhere& where) {
        if (name == "eval") {
            out_.runtime = true;
            std::string script;
            for (const Word& w : args) script += w.text + " ";
            Nested(script);
            return true;
        }
        if (name == "trap") {
            out_.runtime = true;
            if (!args.empty() && !is_option(args[0])) Nested(args[0].text);
            return true;
        }
        if (name == "alias") {
            out_.runtime = true;
            for (const Word& w : args) {
                const auto eq = w.text.find('=');
                if (eq != std::string::npos) Nested(w.text.substr(eq + 1));
            }
            return true;
        }
        if (name == "coproc" || name == "function" || name == "enable" || name == "fc" || name == "compgen" ||
            name == "complete" || name == "bind") {
            out_.runtime = true;
            return true;
        }
        if (name == "source" || name == ".") {
            // The file may set any variable.
            tally_.unseen = true;
            // Text generated on the spot runs as shell code.
            const Word* file = args.empty() ? nullptr : &args[0];
            if (!file || file->unknown() || file->text == "/dev/stdin" || file->text == "-" ||
                file->text.rfind("/dev/fd/", 0) == 0 || file->text.rfind("/proc/", 0) == 0 || !cmd.stdin_text.empty()) {
                out_.runtime = true;
            }
            Places(args, where);
            return true;
        }
        if (name == "hash") {
            if (std::any_of(args.begin(), args.end(), [](const Word& w) { return w.text.rfind("-p", 0) == 0; })) {
                out_.runtime = true;
            }
            return true;
        }
        if (name == "shopt") {
            if (std::any_of(args.begin(), args.end(), [](const Word& w) { return w.text == "expand_aliases"; })) {
                out_.runtime = true;
            }
            return true;
        }
        if (name == "export" || name == "declare" || name == "typeset" || name == "local" || name == "readonly") {
            for (const Word& w : args) {
                if (is_option(w) && (w.text.find('n') != std::string::npos || w.text.find('f') != std::string::npos)) {
                    // Name references and functions: what a name stands for is decided later.
                    out_.runtime = true;
                }
            }
            Declares(args, cmd);
            return true;
        }
        if (name == "read" || name == "getopts" || name == "let" || name == "unset") {
            Taint(args);
            return true;
        }
        if (name == "mapfile" || name == "readarray") {
            if (std::any_of(args.begin(), args.end(), [](const Word& w) { return w.text.rfind("-C", 0) == 0; })) {
                out_.runtime = true;
            }
            Taint(args);
            return true;
        }
        if (name == "printf") {
            // -v name, -vname: the output goes to a variable.
            for (size_t i = 0; i < args.size() && is_option(args[i]); ++i) {
                if (args[i].text == "--") break;
                if (args[i].unknown()) {
                    tally_.unseen = true;
                } else if (args[i].text == "-v" && i + 1 < args.size()) {
                    Taint({args[i + 1]});
                } else if (args[i].text.rfind("-v", 0) == 0) {
                    TaintName(args[i].text.substr(2));
                }
            }
            return false;  // otherwise it only prints
        }
        if (name == "for" || name == "select") {
            if (args.empty()) return true;
            const std::string var = args[0].text;
            // select leaves its variable empty on an answer out of its list.
            if (args.size() < 3 || args[1].text != "in" || name == "select" || never_followed(var)) {
                tally_.tainted.insert(var);
                return true;
            }
            for (size_t i = 2; i < args.size(); ++i) {
                if (names_service(args[i].raw)) tally_.services.insert(var);
                if (args[i].unknown()) {
                    tally_.tainted.insert(var);
                } else {
                    out_.values[var].push_back(args[i].text);
                }
            }
            // Inside the loop and after it the variable holds one of them.
            if (cmd.sequential && ordered_ && !late_) certain_.insert(var);
            return true;
        }
        if (name == "cd" || name == "pushd" || name == "popd") {
            ChangeDirectory();
            Word unknown;
            unknown.expansion = true;
            const Word* to = nullptr;
            for (const Word& w : args) {
                if (w.text == "--" || (is_option(w) && name == "cd")) continue;
                to = &w;
                break;
            }
            if (name == "popd" || !to || to->text == "-" || (name == "pushd" && is_option(*to)) ||
                to->text.rfind("+", 0) == 0) {
                out_.directories.push_back(unknown);
            } else {
                out_.directories.push_back(Settled(*to));
            }
            return true;
        }
        return false;
    }

    // A program that is not known to only read.
    void Program(const std::string& name, const std::vector<Word>& args, const std::vector<Word>& given,
                 const SimpleCommand& cmd, const ShellWhere& where) {
        if (hands_to_service(name)) out_.hands_to_service = true;
        Creates(name, args);
        Attributes(name, args);
        if (deleting_commands().count(name)) {
            Operands(args, {}, [&](const Word& w) { Target(w); });
        } else if (name == "truncate") {
            Truncate(args, given, where);
        } else if (name == "mv" || name == "cp" || name == "install") {
            Transfer(name, args, given, where);
        } else if (name == "dd") {
            for (const Word& w : args) {
                if (w.text.rfind("of=", 0) == 0) Written(value_word(w, w.text.substr(3)), ShellTarget::When::CopyOnto);
            }
        } else if (name == "rsync") {
            Rsync(args, given, where);
        } else if (changes_attributes(name)) {
            // What it changes was read by Attributes.
        } else if (name == "sed") {
            Sed(args, given, where);
        } else if (name == "perl" || name == "ruby") {
            PerlLike(args, given, cmd, where);
        } else if (name == "tee") {
            Tee(args, given, where);
        } else if (name == "crontab") {
            Crontab(args);
        } else if (name == "git") {
            Git(args, where);
        } else if (name == "find") {
            Find(args, given, where);
        } else if (const InterpreterTable* table = interpreter(name)) {
            Interpreter(*table, args, given, cmd, where);
        } else if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") {
            Awk(args, given, where);
        } else if (name == "deno" && args.size() > 1 && args[0].text == "eval") {
            Code(args[1].text, args[1].expansion);
            PlacesBut(args, given, {&args[1]}, where);
        } else if (is_shell(name)) {
            Shell(args, given, cmd, where);
        } else {
            // Any other program may change what it is given, or hand it on.
            Places(given, where);
            Handed(name, given, cmd);
        }
    }

    // What programs whose effect is known make by name: the places touch,
    // mkdir, mkfifo, mknod and ln create.
    void Creates(const std::string& name, const std::vector<Word>& args) {
        const auto change = [&](const Word& w) { Change(w); };
        if (name == "touch") {
            Operands(args, {"-d", "-t", "-r"}, change);
        } else if (name == "mkdir" || name == "mkfifo") {
            Operands(args, {"-m"}, change);
        } else if (name == "mknod") {
            std::vector<Word> operands;
            Operands(args, {"-m"}, [&](const Word& w) { operands.push_back(w); });
            if (!operands.empty()) Change(operands.front());
        } else if (name == "ln" || name == "link") {
            // The link is the last operand, or lands in -t's directory or,
            // alone, in the working directory.
            std::vector<Word> operands;
            std::optional<Word> directory;
            Operands(args, {"-S", "--suffix"}, [&](const Word& w) { operands.push_back(w); });
            for (size_t i = 0; i < args.size(); ++i) {
                const std::string& t = args[i].text;
                if ((t == "-t" || t == "--target-directory") && i + 1 < args.size()) directory = args[i + 1];
                if (t.rfind("--target-directory=", 0) == 0) directory = value_word(args[i], t.substr(19));
            }
            Word here;
            here.text = ".";
            Change(directory ? *directory : operands.size() >= 2 ? operands.back() : here);
        }
    }

    // A place whose permissions, owners, times or attributes the command
    // changes; `follows_links`: and wherever the links below it lead.
    void Attribute(const Word& w, bool follows_links = false) {
        if (out_.attributes.size() >= kMaxRecords) {
            out_.truncated = true;
            return;
        }
        ShellTarget t = Record(w, where_);
        t.follows_links = follows_links;
        out_.attributes.push_back(std::move(t));
        if (const auto written = PowerShellReading(w)) Attribute(*written, follows_links);
    }

    // Places that the text does not show.
    void UnseenAttributes() {
        Word unseen;
        unseen.expansion = true;
        Attribute(unseen);
    }

    // The files a program changes, and those xargs adds from its input.
    void AttributeFiles(const std::vector<const Word*>& files, bool follows_links = false) {
        for (const Word* w : files) Attribute(*w, follows_links);
        if (from_input_) UnseenAttributes();
    }

    // What programs that change permissions, owners, times and attributes
    // change. The kernel confines none of it, so every file they are given
    // is recorded, however it is spelled.
    void Attributes(const std::string& name, const std::vector<Word>& args) {
        if (name == "chmod" || name == "chown" || name == "chgrp" || name == "chcon") {
            ModesAndOwners(name, args);
        } else if (name == "touch") {
            Touch(args);
        } else if (name == "setfacl") {
            const Getopt g = read_getopt(args, names("-m -M -x -X --set --set-file --modify --modify-file --remove "
                                                     "--remove-file --restore"));
            // "-" reads the names from input; --restore from a file.
            std::vector<const Word*> files;
            for (const Word* w : g.operands) {
                if (w->text != "-") files.push_back(w);
            }
            AttributeFiles(files, g.Has({"-R", "--recursive"}) && g.Has({"-L", "--logical"}));
            if (files.size() < g.operands.size() || g.Has({"--restore"}) || g.unknown) UnseenAttributes();
        } else if (name == "chacl") {
            const Getopt g = read_getopt(args, {});
            if (!g.Has({"-l"})) AttributeFiles(g.operands);
        } else if (name == "chattr") {
            // "+i", "-i", "=i" are the attributes to set.
            std::vector<Word> rest;
            for (const Word& w : args) {
                const bool set =
                    w.text.size() > 1 &&
                    (w.text[0] == '+' || w.text[0] == '=' ||
                     (w.text[0] == '-' && w.text.find_first_not_of("aAcCdDeFijmPsStTux", 1) == std::string::npos));
                if (!set) rest.push_back(w);
            }
            AttributeFiles(read_getopt(rest, names("-v -p")).operands);
        } else if (name == "setfattr") {
            const Getopt g = read_getopt(args, names("-n -v -x --name --value --remove --restore"));
            AttributeFiles(g.operands);
            if (g.Has({"--restore"}) || g.unknown) UnseenAttributes();
        } else if (name == "attr") {
            const Getopt g = read_getopt(args, names("-s -g -r -V"));
            if (g.Has({"-s", "-r"}) || g.unknown) AttributeFiles(g.operands);
        } else if (name == "setcap") {
            // Capabilities and files alternate; a capability judged as a
            // name lands in the working directory.
            AttributeFiles(read_getopt(args, names("-n")).operands);
        }
    }

    // chmod MODE FILE..., chown OWNER FILE..., chgrp GROUP FILE..., chcon
    // CONTEXT FILE...: the first operand is no file unless a reference
    // file, chcon's parts or a chmod option word that holds a mode letter
    // ("-w", "-Rx": the whole word is the mode) take its place.
    void ModesAndOwners(const std::string& name, const std::vector<Word>& args) {
        bool mode_given = false;
        for (const Word& w : args) {
            if (w.text == "--") break;
            if (name == "chmod" && is_option(w) && w.text[1] != '-' &&
                w.text.find_first_of("rwxXstugoa,+=01234567", 1) != std::string::npos) {
                mode_given = true;
            }
        }
        const Getopt g =
            read_getopt(args, name == "chcon" ? names("-u -r -t -l --user --role --type --range --reference")
                                              : names("--reference --from"));
        const bool recursive = g.Has({"-R", "--recursive"});
        // chown, chgrp and chcon -R -L descend through every link below;
        // chmod -R through none.
        bool follows_links = false;
        for (const std::string& option : g.options) {
            if (option == "-L" || option == "-H" || option == "-P") follows_links = option == "-L";
        }
        follows_links = follows_links && recursive && name != "chmod";
        std::vector<const Word*> files = g.operands;
        const bool given_apart =
            mode_given || g.unknown || g.Has({"--reference"}) ||
            (name == "chcon" && g.Has({"-u", "-r", "-t", "-l", "--user", "--role", "--type", "--range"}));
        // A mode or owner the shell builds and splits may hold files too.
        if (!given_apart && !files.empty() && !(files.front()->unknown() && !files.front()->quoted)) {
            files.erase(files.begin());
        }
        AttributeFiles(files, follows_links);
    }

    // touch with a date or a reference sets the times of existing files to
    // anything. A word the shell builds from its start may be such an
    // option, unless quotes keep literal text in it ("$dir/stamp").
    void Touch(const std::vector<Word>& args) {
        const Getopt g = read_getopt(args, names("-d -r -t --date --reference --time"));
        bool dated = g.unknown || g.Has({"-d", "-r", "-t", "--date", "--reference"});
        for (const Word* w : g.operands) {
            const bool built = w->unknown() && (w->text.empty() || w->text[0] == '$' || w->text[0] == '`');
            const bool only_expansions =
                std::all_of(w->parts.begin(), w->parts.end(), [](const ShellWordPart& part) { return part.variable; });
            if (built && (!w->quoted || only_expansions)) dated = true;
        }
        if (dated) AttributeFiles(g.operands);
    }

    // Text handed to a program the reader does not know: its name and words
    // as written, its input as far as the line shows it, and the text of
    // the commands that feed it through a pipe.
    void Handed(const std::string& name, const std::vector<Word>& words, const SimpleCommand& cmd) {
        if (out_.handed.size() >= kMaxRecords) {
            out_.truncated = true;
            return;
        }
        std::string text = name;
        for (const Word& w : words) text += " " + w.raw;
        text += "\n" + cmd.stdin_text;
        const SimpleCommand* at = &cmd;
        for (int hops = 0; at->piped; ++hops) {
            const SimpleCommand* feeder =
                commands_ && at->fed_by < commands_->size() && hops < kMaxDepth ? &(*commands_)[at->fed_by] : nullptr;
            const bool compound = feeder && std::all_of(feeder->words.begin(), feeder->words.end(), [](const Word& w) {
                                      return !w.quoted && is_prefix_keyword(w.text);
                                  });
            if (!feeder || compound) {
                // What a compound command prints: anything the line holds.
                if (!line_handed_ && whole_) out_.handed.push_back(*whole_);
                line_handed_ = true;
                break;
            }
            for (const Word& w : feeder->words) text += " " + w.raw;
            text += "\n" + feeder->stdin_text;
            at = feeder;
        }
        out_.handed.push_back(std::move(text));
    }

    // A command whose name the shell builds. The program is not known, so
    // what it is handed keeps the deletion check; a running service named
    // in the name, or in a text the line gives one of its variables, makes
    // it that service; and it is read again as each literal name the line
    // gives it (t=tmux; $t ... is read as tmux ...).
    void NameUnread(const SimpleCommand& cmd, size_t k) {
        const Word& head = cmd.words[k];
        Handed(head.raw, std::vector<Word>(cmd.words.begin() + static_cast<long>(k) + 1, cmd.words.end()), cmd);
        const std::set<std::string>& services = tally_.all_services ? *tally_.all_services : tally_.services;
        bool service = names_service(head.raw);
        for (const std::string& variable : variables_in(head.raw)) {
            tally_.naming.insert(variable);
            service = service || services.count(variable) > 0;
        }
        if (service) out_.hands_to_service = true;
        if (head.substitution || head.ansi_c || head.brace || head.parts.empty()) return;
        const auto names = composed_values(head, tally_.all_values ? *tally_.all_values : out_.values, kMaxNames);
        for (const std::string& value : names.value_or(std::vector<std::string>())) {
            if (renaming_ >= kMaxDepth || ++tally_.renames > kMaxRenames) {
                out_.truncated = true;
                return;
            }
            // Unquoted, the value is split into words; empty, it is gone.
            SimpleCommand named = cmd;
            named.outputs.clear();  // already recorded
            named.words.erase(named.words.begin() + static_cast<long>(k));
            size_t at = k;
            for (size_t from = value.find_first_not_of(" \t\n"); from != std::string::npos;
                 from = value.find_first_not_of(" \t\n", from)) {
                const size_t end = std::min(value.find_first_of(" \t\n", from), value.size());
                Word piece;
                piece.text = piece.raw = value.substr(from, end - from);
                piece.glob_at = piece.text.find_first_of("*?[");
                named.words.insert(named.words.begin() + static_cast<long>(at++), std::move(piece));
                from = end;
            }
            ++renaming_;
            ReadCommand(named);
            --renaming_;
        }
    }

    // The names of the variables a word expands ($x, ${x}, also inside
    // substitutions).
    static std::set<std::string> variables_in(const std::string& raw) {
        std::set<std::string> out;
        for (size_t at = raw.find('$'); at != std::string::npos; at = raw.find('$', at + 1)) {
            size_t from = at + 1;
            if (from < raw.size() && raw[from] == '{') ++from;
            size_t end = from;
            while (end < raw.size() && (std::isalnum(static_cast<unsigned char>(raw[end])) || raw[end] == '_')) ++end;
            if (end > from) out.insert(raw.substr(from, end - from));
        }
        return out;
    }

    // Calls `each` for every operand: words that are not options, and every
    // word after "--". Options in `valued` take the next word as their value.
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

    void Truncate(const std::vector<Word>& args, const std::vector<Word>& given, const ShellWhere& where) {
        static const OptionTable table = options("-c --no-create -o --io-blocks", "-r --reference -s --size");
        std::vector<Option> options;
        std::vector<const Word*> operands;
        if (!parse_options(args, table, options, operands)) Places(given, where);
        Operands(args, {"-s", "-r", "--size", "--reference"}, [&](const Word& w) { Written(w); });
    }

    void Tee(const std::vector<Word>& args, const std::vector<Word>& given, const ShellWhere& where) {
        static const OptionTable table = options("-a --append -i --ignore-interrupts -p --output-error", "");
        std::vector<Option> options;
        std::vector<const Word*> operands;
        if (!parse_options(args, table, options, operands)) Places(given, where);
        Operands(args, {}, [&](const Word& w) { Written(w); });
    }

    void Transfer(const std::string& name, const std::vector<Word>& args, const std::vector<Word>& given,
                  const ShellWhere& where) {
        static const OptionTable cp = options(
            "-a --archive -b --backup -d -f --force -i --interactive -H -l --link -L --dereference -n --no-clobber -P "
            "--no-dereference -p --preserve --no-preserve --parents -R -r --recursive --reflink --remove-destination "
            "--sparse -s --symbolic-link -T --no-target-directory -u --update -v --verbose -x --one-file-system -Z "
            "--context --attributes-only --copy-contents --debug --keep-directory-symlink --strip-trailing-slashes",
            "-S --suffix -t --target-directory");
        static const OptionTable mv = options(
            "-b --backup -f --force -i --interactive -n --no-clobber -T --no-target-directory -u --update -v --verbose "
            "-Z --context --strip-trailing-slashes --debug --no-copy --exchange",
            "-S --suffix -t --target-directory");
        static const OptionTable install = options(
            "-b --backup -C --compare -c -D -p --preserve-timestamps -s --strip -T --no-target-directory -v --verbose "
            "-Z --context --debug --preserve-context",
            "-g --group -m --mode -o --owner -S --suffix -t --target-directory");
        const OptionTable& table = name == "cp" ? cp : name == "mv" ? mv : install;
        std::vector<Option> options;
        std::vector<const Word*> operands;
        if (!parse_options(args, table, options, operands)) {
            Places(given, where);
            return;
        }
        const Option* target_option = find_option(options, {"-t", "--target-directory"});
        const bool no_target = has_option(options, {"-T", "--no-target-directory"});
        // Links made to the sources: writes through them land on the sources.
        const bool links = name == "cp" && has_option(options, {"-s", "--symbolic-link", "-l", "--link"});
        const Word* target_dir = target_option ? &target_option->value : nullptr;
        if (!target_dir && operands.size() >= 2) {
            target_dir = operands.back();
            operands.pop_back();
        } else if (!target_dir) {
            return;
        }
        std::vector<std::string> sources;
        for (const Word* w : operands) {
            if (name == "mv" || links) Target(*w);
            std::string base = w->text;
            while (base.size() > 1 && base.back() == '/') base.pop_back();
            sources.push_back(base.substr(base.find_last_of('/') == std::string::npos ? 0 : base.find_last_of('/') + 1));
        }
        if (name == "mv" || no_target) {
            // -T: the target itself is replaced or filled, whatever it is.
            Target(*target_dir, ShellTarget::When::IfExists);
        } else {
            // Even /dev/null: install, and cp when told to, replace the destination.
            Target(*target_dir, ShellTarget::When::CopyOnto, std::move(sources));
        }
    }

    void Rsync(const std::vector<Word>& args, const std::vector<Word>& given, const ShellWhere& where) {
        static const OptionTable table = options(
            "-a --archive -v --verbose -r --recursive -z --compress -h --human-readable -P --progress --partial -n "
            "--dry-run -q --quiet -c --checksum -u --update -l --links -L --copy-links -p --perms -t --times -g "
            "--group -o --owner -D --devices --specials -H --hard-links -A --acls -X --xattrs -x --one-file-system -S "
            "--sparse -W --whole-file -i --itemize-changes -m --prune-empty-dirs -R --relative --stats --delete --del "
            "--delete-before --delete-during --delete-delay --delete-after --delete-excluded --delete-missing-args "
            "--remove-source-files --size-only --ignore-existing --existing --info -k --copy-dirlinks -K "
            "--keep-dirlinks -E --executability -O --omit-dir-times -J --omit-link-times -I --ignore-times --no-perms "
            "--no-owner --no-group --no-times --force --mkpath -8 --8-bit-output --list-only -F",
            "--exclude --include --filter -f --max-size --min-size --timeout --bwlimit --chmod --out-format");
        std::vector<Option> options;
        std::vector<const Word*> operands;
        if (!parse_options(args, table, options, operands)) Places(given, where);
        bool deletes = false;
        bool removes_sources = false;
        for (const Word& w : args) {
            if (w.text.rfind("--delete", 0) == 0 || w.text == "--del") deletes = true;
            if (w.text == "--remove-source-files") removes_sources = true;
        }
        std::vector<const Word*> plain;
        for (const Word& w : args) {
            if (!is_option(w)) plain.push_back(&w);
        }
        if (plain.empty()) return;
        if (deletes || removes_sources) Target(*plain.back());
        if (removes_sources) {
            for (size_t i = 0; i + 1 < plain.size(); ++i) Target(*plain[i]);
        }
    }

    void Sed(const std::vector<Word>& args, const std::vector<Word>& given, const ShellWhere& where) {
        static const OptionTable table = options(
            "-n --quiet --silent -E -r --regexp-extended -s --separate -u --unbuffered -z --null-data --posix --debug "
            "--sandbox --follow-symlinks -b --binary --in-place",
            "-e --expression -f --file -l --line-length", "-i");
        std::vector<Option> options;
        std::vector<const Word*> operands;
        if (!parse_options(args, table, options, operands)) {
            // Unreadable options: at least whatever it is given must be in the roots.
            Places(given, where);
            if (std::any_of(args.begin(), args.end(), [](const Word& w) { return w.text.rfind("-i", 0) == 0; })) {
                Operands(args, {}, [&](const Word& w) { Target(w); });
            }
            return;
        }
        const bool in_place = has_option(options, {"-i", "--in-place"});
        std::vector<const Word*> scripts;
        for (const Option& o : options) {
            if (o.name == "-e" || o.name == "--expression") scripts.push_back(&o.value);
        }
        const bool script_file = has_option(options, {"-f", "--file"});
        if (scripts.empty() && !script_file) {
            if (operands.empty()) return;
            scripts.push_back(operands.front());
            operands.erase(operands.begin());
        }
        // A script read from a file is not seen: what sed is given must be in the roots.
        if (script_file) Places(given, where);
        for (const Word* script : scripts) {
            const SedScript read = read_sed_script(script->text);
            if (!read.parsed) {
                const bool may_write = script->text.find_first_of("wWe") != std::string::npos;
                if (may_write) {
                    out_.unknown = true;
                } else {
                    Places(given, where);
                }
                continue;
            }
            if (script->unknown()) Places(given, where);
            if (read.executes_input) out_.unknown = true;
            for (const std::string& command : read.executes) {
                out_.runtime = true;
                Nested(command);
            }
            for (const std::string& file : read.writes) {
                Written(value_word(*script, file));
            }
        }
        if (in_place) {
            for (const Word* w : operands) Target(*w);
        }
    }

    void PerlLike(const std::vector<Word>& args, const std::vector<Word>& given, const SimpleCommand& cmd,
                  const ShellWhere& where) {
        bool in_place = false;
        bool code_given = false;
        std::vector<const Word*> operands;
        std::set<const Word*> code_words;
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            if (t == "--") {
                for (size_t j = i + 1; j < args.size(); ++j) operands.push_back(&args[j]);
                break;
            }
            if (t.size() > 1 && t[0] == '-') {
                for (size_t j = 1; j < t.size(); ++j) {
                    const char ch = t[j];
                    if (ch == 'e' || ch == 'E') {
                        code_given = true;
                        if (j + 1 < t.size()) {
                            Code(t.substr(j + 1), args[i].expansion);
                            code_words.insert(&args[i]);
                        } else if (i + 1 < args.size()) {
                            ++i;
                            Code(args[i].text, args[i].expansion);
                            code_words.insert(&args[i]);
                        }
                        break;
                    }
                    if (ch == 'i') {
                        in_place = true;
                        break;
                    }
                    if (std::string("IMmlx0CdDV").find(ch) != std::string::npos) break;
                }
                continue;
            }
            operands.push_back(&args[i]);
        }
        if (!code_given) {
            if (operands.empty() || operands.front()->text == "-") {
                StdinCode(cmd);
            } else {
                Handed("", given, cmd);  // a script the reader does not know
            }
        }
        if (in_place) {
            for (size_t i = code_given ? 0 : 1; i < operands.size(); ++i) Target(*operands[i]);
        }
        PlacesBut(args, given, code_words, where);
    }

    // Places for every given word except the inline code words (judged as code).
    void PlacesBut(const std::vector<Word>& args, const std::vector<Word>& given, const std::set<const Word*>& code,
                   const ShellWhere& where) {
        std::vector<Word> rest(given.begin(), given.end() - static_cast<long>(args.size()));
        for (const Word& w : args) {
            if (!code.count(&w)) rest.push_back(w);
        }
        Places(rest, where);
    }

    // Code read from standard input: a here-doc or here-string, or whatever
    // the pipe before it writes, which is judged by the whole line's text.
    void StdinCode(const SimpleCommand& cmd) {
        if (!cmd.stdin_text.empty()) {
            Code(cmd.stdin_text, cmd.stdin_expanded);
        } else if (cmd.piped && whole_) {
            Code(*whole_, true);
        }
    }

    // "-c code" (or "-ccode" at the end of a cluster) for the given letter.
    bool ClusterCode(const std::vector<Word>& args, size_t& i, char letter, std::set<const Word*>& code_words) {
        const std::string& t = args[i].text;
        if (t.size() < 2 || t[0] != '-' || t[1] == '-') return false;
        // A plain scan: GCC 12 warns falsely about find() once this is inlined.
        size_t at = 1;
        while (at < t.size() && t[at] != letter) ++at;
        if (at == t.size()) return false;
        if (at + 1 < t.size()) {
            Code(t.substr(at + 1), args[i].expansion);
            code_words.insert(&args[i]);
        } else if (i + 1 < args.size()) {
            ++i;
            Code(args[i].text, args[i].expansion);
            code_words.insert(&args[i]);
        }
        return true;
    }

    // How an interpreter takes its code.
    struct InterpreterTable {
        std::set<std::string> code;       // options followed by inline code ("-e", "--eval")
        std::set<std::string> code_with;  // options with the code after "=" ("--eval=")
        char cluster = '\0';              // the letter that ends a cluster with code ("-Sc code")
        std::set<std::string> valued;     // options whose value is no code ("-W", "--require")
        std::set<std::string> elsewhere;  // options after which code from elsewhere runs ("-m", "-f")
    };

    static const InterpreterTable* interpreter(const std::string& name) {
        static const InterpreterTable python{{}, {}, 'c', {"-W", "-X", "--check-hash-based-pycs"}, {"-m"}};
        static const InterpreterTable node{{"-e", "--eval", "-p", "--print", "-pe"},
                                          {"--eval=", "--print="},
                                          '\0',
                                          {"-r", "--require", "--input-type", "--import", "--loader"},
                                          {}};
        static const InterpreterTable php{{"-r", "-B", "-R", "-E"}, {}, '\0', {"-c", "-d", "-z"}, {"-f"}};
        static const InterpreterTable bun{{"-e", "--eval", "-p", "--print"}, {}, '\0', {}, {}};
        static const InterpreterTable lua{{"-e"}, {}, '\0', {"-l"}, {}};
        if (is_python(name)) return &python;
        if (name == "node" || name == "nodejs") return &node;
        if (name == "php") return &php;
        if (name == "bun") return &bun;
        if (name == "lua" || name == "luajit" || name == "rscript") return &lua;
        return nullptr;
    }

    // Inline code, or code from standard input when no script, module or
    // code is named; every other word is a place.
    void Interpreter(const InterpreterTable& table, const std::vector<Word>& args, const std::vector<Word>& given,
                     const SimpleCommand& cmd, const ShellWhere& where) {
        std::set<const Word*> code_words;
        bool source = false;  // a script, a module or code on the line
        bool stdin_code = false;
        for (size_t i = 0; i < args.size() && !source; ++i) {
            const std::string& t = args[i].text;
            const auto with = std::find_if(table.code_with.begin(), table.code_with.end(),
                                           [&](const std::string& prefix) { return t.rfind(prefix, 0) == 0; });
            if (table.elsewhere.count(t)) {
                source = true;
            } else if (table.code.count(t)) {
                if (i + 1 < args.size()) {
                    Code(args[i + 1].text, args[i + 1].expansion);
                    code_words.insert(&args[i + 1]);
                }
                source = true;
            } else if (with != table.code_with.end()) {
                Code(t.substr(with->size()), args[i].expansion);
                code_words.insert(&args[i]);
                source = true;
            } else if (table.valued.count(t)) {
                ++i;
            } else if (table.cluster != '\0' && ClusterCode(args, i, table.cluster, code_words)) {
                source = true;
            } else if (t == "-" || !is_option(args[i])) {
                if (t == "-") StdinCode(cmd);
                source = true;
                stdin_code = t == "-";
            }
        }
        if (!source) StdinCode(cmd);
        // A script or module: a program the reader does not know.
        if (source && code_words.empty() && !stdin_code) Handed("", given, cmd);
        PlacesBut(args, given, code_words, where);
    }

    void Awk(const std::vector<Word>& args, const std::vector<Word>& given, const ShellWhere& where) {
        std::set<const Word*> code_words;
        bool program = false;  // given by -f, -e or --source
        size_t i = 0;
        for (; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            if (t == "--") {
                ++i;
                break;
            }
            if (!is_option(args[i])) break;
            if (t == "-e" || t == "--source") {
                if (i + 1 < args.size()) {
                    Code(args[i + 1].text, args[i + 1].expansion);
                    code_words.insert(&args[i + 1]);
                }
                program = true;
                ++i;
            } else if (t == "-f" || t == "--file" || t == "-E" || t == "--exec") {
                program = true;
                ++i;
            } else if (t == "-v" || t == "-F" || t == "-i" || t == "-l" || t == "--assign" ||
                       t == "--field-separator" || t == "--include" || t == "--load") {
                ++i;
            }
        }
        if (!program && i < args.size()) {
            Code(args[i].text, args[i].expansion);
            code_words.insert(&args[i]);
        }
        PlacesBut(args, given, code_words, where);
    }

    void Shell(const std::vector<Word>& args, const std::vector<Word>& given, const SimpleCommand& cmd,
               const ShellWhere& where) {
        std::set<const Word*> code_words;
        bool source = false;
        for (size_t i = 0; i < args.size() && !source; ++i) {
            const std::string& t = args[i].text;
            if (t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find('c') != std::string::npos) {
                if (i + 1 < args.size()) {
                    if (args[i + 1].unknown()) out_.unknown = true;
                    Code(args[i + 1].text, args[i + 1].expansion);
                    Nested(args[i + 1].text);
                    code_words.insert(&args[i + 1]);
                }
                source = true;
            } else if (t == "-s" || !is_option(args[i])) {
                source = t != "-s";
                break;
            }
        }
        if (!source && !cmd.stdin_text.empty()) {
            Code(cmd.stdin_text, cmd.stdin_expanded);
            Nested(cmd.stdin_text);
        }
        PlacesBut(args, given, code_words, where);
    }

    void Crontab(const std::vector<Word>& args) {
        // Anything but listing or editing replaces the user's crontab, which
        // lies outside every root.
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            if (t == "-u") {
                ++i;
                continue;
            }
            if (t == "-l" || t == "-e" || t == "-i") continue;
            out_.unknown = true;
            return;
        }
    }

    // Configuration keys whose values git runs as commands, or that move
    // the repository or its work tree elsewhere.
    static bool runs_command(const std::string& key) {
        static const char* const kParts[] = {"alias.",  "pager",  "editor",   "command",    "fsmonitor",   "hookspath",
                                             "askpass", "helper", "external", "textconv",   "driver",      "filter.",
                                             "program", "proxy",  "include",  "uploadpack", "receivepack", "difffilter",
                                             "hook",    "exec",   "worktree", "gitdir",     "bare"};
        const std::string k = AsciiLower(key);
        return std::any_of(std::begin(kParts), std::end(kParts),
                           [&](const char* part) { return k.find(part) != std::string::npos; });
    }

    // A git configuration value that runs as shell code.
    void GitConfig(const std::string& key, const std::string& value) {
        if (runs_command(key) || (!value.empty() && value[0] == '!')) {
            out_.runtime = true;
            Nested(!value.empty() && value[0] == '!' ? value.substr(1) : value);
        }
    }

    void Git(const std::vector<Word>& args, const ShellWhere& where) {
        ShellGitUse use;
        use.where = where;
        size_t i = 0;
        for (; i < args.size(); ++i) {
            const Word& w = args[i];
            const std::string& t = w.text;
            if (!is_option(w)) break;
            if (t == "-C") {
                ChangeDirectory();
                if (i + 1 < args.size()) use.where.local.push_back(args[++i]);
            } else if (t == "--git-dir" || t == "--work-tree") {
                ChangeDirectory();
                if (i + 1 < args.size()) {
                    ++i;
                    if (t == "--work-tree") {
                        use.has_work_tree = true;
                        use.work_tree = args[i];
                    } else {
                        use.git_dir = true;
                    }
                }
            } else if (t.rfind("--git-dir=", 0) == 0) {
                ChangeDirectory();
                use.git_dir = true;
            } else if (t.rfind("--work-tree=", 0) == 0) {
                ChangeDirectory();
                use.has_work_tree = true;
                use.work_tree = value_word(w, t.substr(12));
            } else if (t == "-c") {
                if (i + 1 < args.size()) {
                    ++i;
                    const std::string& kv = args[i].text;
                    const auto eq = kv.find('=');
                    GitConfig(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
                    if (eq != std::string::npos && AsciiLower(kv.substr(0, eq)) == "core.worktree") {
                        use.has_work_tree = true;
                        use.work_tree = value_word(args[i], kv.substr(eq + 1));
                    }
                }
            } else if (t == "--namespace" || t == "--super-prefix") {
                ++i;
            } else if (t == "-p" || t == "--paginate" || t == "-P" || t == "--no-pager" || t == "--bare" ||
                       t == "--no-replace-objects" || t == "--literal-pathspecs" || t == "--glob-pathspecs" ||
                       t == "--noglob-pathspecs" || t == "--icase-pathspecs" || t == "--no-optional-locks" ||
                       t == "--version" || t == "--help" || t == "-v" || t == "-h" || t.rfind("--namespace=", 0) == 0) {
            } else {
                // --exec-path, --config-env and options this reader does not know.
                out_.runtime = true;
            }
        }
        if (i >= args.size()) return;
        const std::string sub = AsciiLower(args[i].text);
        const std::vector<Word> rest(args.begin() + static_cast<long>(i) + 1, args.end());
        static const std::set<std::string> reads = {
            "status",        "log",          "diff",          "show",        "blame",     "grep",         "ls-files",
            "ls-tree",       "ls-remote",    "rev-parse",     "rev-list",    "describe",  "shortlog",     "cat-file",
            "show-ref",      "for-each-ref", "name-rev",      "whatchanged", "var",       "check-ignore", "check-attr",
            "count-objects", "fsck",         "verify-commit", "verify-tag",  "help",      "version",      "cherry",
            "show-branch",   "merge-base",   "range-diff",    "annotate",    "diff-tree", "diff-files",   "diff-index"};
        if (reads.count(sub) && !args[i].unknown()) return;
        // What it is given must lie in the roots (commit messages are text).
        std::vector<Word> given;
        for (size_t j = 0; j < rest.size(); ++j) {
            const std::string& t = rest[j].text;
            if (t == "-m" || t == "--message") {
                ++j;
                continue;
            }
            if (t.rfind("-m", 0) == 0 || t.rfind("--message=", 0) == 0) continue;
            given.push_back(rest[j]);
        }
        // Its directories are named from where the line runs, its paths
        // from where git then works.
        std::vector<Word> dirs(use.where.local.begin(), use.where.local.end());
        if (use.has_work_tree) dirs.push_back(use.work_tree);
        Places(dirs, where);
        Places(given, use.where);
        if (sub == "config") {
            std::vector<const Word*> plain;
            for (const Word& w : rest) {
                if (!is_option(w)) plain.push_back(&w);
            }
            if (plain.size() >= 2) GitConfig(plain[0]->text, plain[1]->text);
        }
        // Commands that only add to the repository keep the work tree as it is.
        if (!keeps_work(sub, rest) || args[i].unknown()) {
            use.work_tree = Settled(use.work_tree);
            use.where = SettledWhere(use.where);
            if (Room()) out_.git.push_back(use);
        }
        // Shell commands git runs for each submodule or rebased commit.
        if (sub == "submodule" || sub == "rebase") {
            for (size_t j = 0; j < rest.size(); ++j) {
                const std::string& t = rest[j].text;
                if (sub == "submodule" && t == "foreach") {
                    std::string script;
                    for (size_t k = j + 1; k < rest.size(); ++k) {
                        if (!is_option(rest[k])) script += rest[k].text + " ";
                    }
                    Nested(script);
                    break;
                }
                if (sub == "rebase" && (t == "-x" || t == "--exec") && j + 1 < rest.size()) Nested(rest[++j].text);
                if (sub == "rebase" && t.rfind("--exec=", 0) == 0) Nested(t.substr(7));
            }
        }
        // Its paths are named from where git works.
        const auto target = [&](const Word& w) { TargetIn(w, use.where); };
        if (sub == "clean") {
            Word here;
            here.text = ".";
            target(here);
            Operands(rest, {"-e", "--exclude"}, target);
        } else if (sub == "rm") {
            Operands(rest, {}, target);
        }
    }

    // Whether a git subcommand leaves the work tree as it is: it only adds
    // to the repository, lists, or starts a branch where the work is.
    static bool keeps_work(const std::string& sub, const std::vector<Word>& rest) {
        static const std::set<std::string> keeps = {"add",    "commit", "fetch",        "push",    "init",
                                                    "clone",  "tag",    "branch",       "remote",  "notes",
                                                    "config", "stage",  "format-patch", "archive", "bundle"};
        if (keeps.count(sub)) return true;
        if (rest.empty() || rest[0].unknown()) return false;
        if (sub == "stash") return rest[0].text == "list" || rest[0].text == "show";
        // checkout -b NAME [START], switch -c NAME [START]: a switch git
        // refuses where it would lose changes.
        const bool creates = (sub == "checkout" && rest[0].text == "-b") ||
                             (sub == "switch" && (rest[0].text == "-c" || rest[0].text == "--create"));
        if (!creates || rest.size() < 2 || rest.size() > 3) return false;
        return std::none_of(rest.begin() + 1, rest.end(), [](const Word& w) { return is_option(w) || w.unknown(); });
    }

    void Find(const std::vector<Word>& args, const std::vector<Word>& given, const ShellWhere& where) {
        std::vector<const Word*> starts;
        // -L (or -follow) descends through links: below a start inside the
        // roots, a link may lead anywhere.
        bool follows_links = false;
        size_t i = 0;
        for (; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            if (t == "-L") follows_links = true;
            if (t == "-H" || t == "-P") follows_links = false;
            if (t == "-H" || t == "-L" || t == "-P" || t.rfind("-O", 0) == 0) continue;
            if (t == "-D") {
                ++i;
                continue;
            }
            if ((t.size() > 1 && t[0] == '-') || t == "(" || t == "!" || t == ")") break;
            starts.push_back(&args[i]);
        }
        bool removes = false;  // -delete
        bool deletes = false;  // -delete, or a program run on what it finds
        bool acts = false;
        std::vector<SimpleCommand> runs;
        for (; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            if (t == "-follow") follows_links = true;
            if (t == "-delete") removes = deletes = acts = true;
            if (t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") {
                deletes = acts = true;
                SimpleCommand run;
                run.out_of_order = late_;
                for (++i; i < args.size() && args[i].text != ";" && args[i].text != "+"; ++i) {
                    run.words.push_back(args[i]);
                }
                runs.push_back(std::move(run));
            }
            if ((t == "-fprint" || t == "-fprint0" || t == "-fprintf" || t == "-fls") && i + 1 < args.size()) {
                acts = true;
                Written(args[i + 1]);
            }
            if (t == "-files0-from") acts = true;
        }
        if (!acts) return;  // only reads
        Places(given, where);
        // Whether what -exec runs does anything to the files it is given.
        const size_t records = out_.targets.size() + out_.places.size() + out_.code.size() + out_.changes.size();
        const size_t attribute_records = out_.attributes.size();
        for (const SimpleCommand& run : runs) {
            if (depth_ >= kMaxDepth) {
                out_.unknown = true;
                break;
            }
            // Its words were expanded by this shell.
            Reader inner(out_, depth_ + 1, tally_);
            inner.dir_changed_ = dir_changed_;
            inner.whole_ = whole_;
            inner.certain_ = certain_;
            inner.ordered_ = ordered_;
            inner.late_ = late_;
            inner.ReadCommand(run);
        }
        // chmod and the like run on what it finds: on the places it starts
        // from, and below them.
        if (out_.attributes.size() > attribute_records) {
            Word here;
            here.text = ".";
            for (const Word* w : starts.empty() ? std::vector<const Word*>{&here} : starts)
                Attribute(*w, follows_links);
        }
        if (!deletes) return;
        const bool changes = out_.targets.size() + out_.places.size() + out_.code.size() + out_.changes.size() >
                             records;
        Word here;
        here.text = ".";
        if (starts.empty()) starts.push_back(&here);
        for (const Word* w : starts) {
            const size_t before = out_.targets.size();
            Target(*w);
            for (size_t j = before; j < out_.targets.size(); ++j) {
                out_.targets[j].follows_links = follows_links && (removes || changes);
            }
        }
    }

    void ChangeDirectory() {
        dir_changed_ = true;
        out_.changes_directory = true;
    }

    void Nested(const std::string& script) {
        if (depth_ >= kMaxDepth) {
            out_.unknown = true;
            return;
        }
        Reader inner(out_, depth_ + 1, tally_);
        inner.dir_changed_ = dir_changed_;
        inner.Read(script);
        dir_changed_ = dir_changed_ || inner.dir_changed_;
    }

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
    // Variables this reader's shell has certainly set by now.
    std::set<std::string> certain_;
    bool ordered_ = false;  // its commands run in the order read (ShellLex::unbalanced)
    bool late_ = false;     // the command being read comes from a here-doc body
};

}  // namespace

ShellScan scan_shell_command(const std::string& command) {
    ShellScan scan;
    Tally tally;
    Reader(scan, 0, tally).Read(command);
    // A command name built from variables the line sets: read again,
    // knowing all the line gives them.
    if (std::any_of(tally.naming.begin(), tally.naming.end(),
                    [&](const std::string& name) { return scan.values.count(name) || tally.services.count(name); })) {
        const ShellScan first = std::move(scan);
        const Tally first_tally = std::move(tally);
        scan = ShellScan();
        tally = Tally();
        tally.all_values = &first.values;
        tally.all_services = &first_tally.services;
        Reader(scan, 0, tally).Read(command);
    }
    for (const auto& set : scan.values) scan.assigned.insert(set.first);
    scan.assigned.insert(tally.tainted.begin(), tally.tainted.end());
    scan.variables_unseen = tally.unseen;
    if (tally.unseen) scan.values.clear();
    for (const std::string& name : tally.tainted) scan.values.erase(name);
    return scan;
}

bool is_harmless_output(const std::string& text) {
    static const std::set<std::string> names = {"/dev/null", "/dev/stdout", "/dev/stderr",
                                                "/dev/fd/0", "/dev/fd/1",   "/dev/fd/2"};
    return names.count(text) > 0;
}

std::optional<std::vector<std::string>> shell_word_values(const ShellWord& word, const ShellScan& scan) {
    if (word.substitution || word.ansi_c || word.brace) return std::nullopt;
    if (!word.expansion) return std::vector<std::string>{word.text};
    if (word.parts.empty()) return std::nullopt;
    bool blanks = false;
    auto composed = composed_values(word, scan.values, kMaxWordValues, &blanks);
    if (!composed) return std::nullopt;
    std::vector<std::string> out = std::move(*composed);
    // Unquoted, a value with blanks becomes several words.
    if (blanks) {
        const size_t whole = out.size();
        for (size_t i = 0; i < whole; ++i) {
            size_t from = 0;
            while (from < out[i].size()) {
                const size_t start = out[i].find_first_not_of(" \t\n", from);
                if (start == std::string::npos) break;
                size_t end = out[i].find_first_of(" \t\n", start);
                if (end == std::string::npos) end = out[i].size();
                out.push_back(out[i].substr(start, end - start));
                if (out.size() > kMaxWordValues * 4) return std::nullopt;
                from = end;
            }
        }
    }
    return out;
}

}  // namespace orvex
