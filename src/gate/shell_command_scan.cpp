// Each simple command of the line (shell_lexer.h) is read by its name, after
// reading through the wrappers and keywords that run the command after them:
// programs that only read are let be; the deleting and overwriting programs
// this reader knows report exactly what they change; every other program
// hands each of its words on as a place it may change; interpreters report
// their inline code; what only the shell decides at run time marks the whole
// line unknown. The reading of each program family lives in a file named
// for it; shell_scan_reader.h lists them.
#include "gate/shell_command_scan.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "core/utils.h"
#include "gate/git_remote_reading.h"
#include "gate/shell_scan_reader.h"

namespace orvex::scan_detail {

// "/usr/bin/rm", "RM.EXE" -> "rm".
std::string command_name(const std::string& word) {
    const auto slash = word.find_last_of("/\\");
    std::string name = AsciiLower(word.substr(slash == std::string::npos ? 0 : slash + 1));
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return name;
}

namespace {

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

// At most this many texts are judged for one word whose variables have
// several values.
constexpr size_t kMaxWordValues = 64;

}  // namespace

// An option's value as a word of its own.
Word value_word(const Word& from, std::string text) {
    Word w = from;
    w.text = std::move(text);
    // Where the value's own variables lie is not tracked: with any, it stays unknown.
    w.parts.clear();
    w.glob_at = w.text.find_first_of("*?[");
    return w;
}

// Option names listed in one text, separated by spaces.
std::set<std::string> names(const char* list) {
    std::istringstream in(list);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

OptionTable options(const char* flags, const char* valued, const char* attached) {
    return {names(flags), names(valued), names(attached)};
}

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

namespace {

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

}  // namespace

// Keywords that come before the command they belong to.
bool is_prefix_keyword(const std::string& name) {
    static const std::set<std::string> names = {"if",    "then", "else", "elif", "do", "while",
                                                "until", "!",    "{",    "}",    "fi", "done"};
    return names.count(name) > 0;
}

void Reader::Read(const std::string& command) {
    const ShellLex lex = lex_shell_command(command);
    // A function's body is read where it stands and its calls give its
    // positional parameters (Reader::Positional); what else it decides
    // runs when it is called, in the order the line's reordering covers.
    if (lex.uncertain) out_.runtime = true;
    // Nesting past the lexer's cap: what lies deeper was not read.
    if (lex.too_deep) out_.truncated = true;
    if (lex.uncertain || lex.defines_function || lex.unbalanced || runs_beside(command)) out_.reorders = true;
    // Which commands run one after another is known only when the
    // compound commands pair up and no function runs code later.
    ordered_ = !lex.uncertain && !lex.unbalanced && !lex.defines_function;
    tally_.tainted.insert(lex.assigned.begin(), lex.assigned.end());
    tally_.functions.insert(lex.functions.begin(), lex.functions.end());
    tally_.read_in.insert(lex.assigned.begin(), lex.assigned.end());
    whole_ = &command;
    commands_ = &lex.commands;
    unsure_shells_ = lex.unsure_shells || lex.defines_function;
    for (size_t i = 0; i < lex.commands.size(); ++i) {
        // Past the records judged one by one the verdict is made.
        if (out_.truncated) break;
        EnterShell(lex.commands[i].shell, lex.shells);
        // Past the commands that run only where a change of directory ran.
        if (i > holds_until_) Back(std::string::npos);
        ReadCommand(lex.commands[i]);
    }
    EnterShell(0, lex.shells);
}

// A change of directory made in a subshell holds only there: leaving it,
// the line is back where it was when the subshell began.
void Reader::EnterShell(size_t shell, const std::vector<size_t>& parents) {
    const auto within = [&](size_t outer) {
        size_t at = shell;
        while (at != outer && at != 0) at = parents[at];
        return at == outer;
    };
    std::optional<size_t> left;
    for (; !shells_.empty() && !within(shells_.back().first); shells_.pop_back()) left = shells_.back().second;
    if (left) Back(*left);
    if (left && *left <= held_from_) holds_until_ = std::string::npos;
    if (shell != 0 && (shells_.empty() || shells_.back().first != shell)) {
        shells_.emplace_back(shell, out_.directories.size());
    }
}

// Back where the line was after its first `changes` changes of directory
// (npos: somewhere the text does not say).
void Reader::Back(size_t changes) {
    if (changes == std::string::npos) holds_until_ = std::string::npos;
    if (out_.directories.size() == changes) return;
    out_.directories.emplace_back().expansion = true;
    out_.directory_changes.emplace_back().back_to = changes;
}

bool Reader::Room() {
    return !Truncated(out_.targets.size() + out_.places.size() + out_.code.size() + out_.changes.size() >= kMaxRecords);
}

// The word as the records keep it: a variable is followed only where
// the line certainly set it before this point (and never for names
// the shell sets itself, or PowerShell's "$env:x" forms).
Word Reader::Settled(const Word& w) const {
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

ShellTarget Reader::Record(const Word& w, const ShellWhere& where, ShellTarget::When when) {
    ShellTarget t;
    t.word = Settled(w);
    t.when = when;
    t.moved = dir_changed_;
    // A nested script's directory changes and those of the command
    // running it are not followed in order.
    t.where_known = depth_ == 0;
    t.where = where;
    for (Word& local : t.where.local) local = Settled(local);
    t.step = ++out_.steps;
    return t;
}

void Reader::Target(const Word& w, ShellTarget::When when, std::vector<std::string> sources) {
    TargetIn(w, where_, when, std::move(sources));
}

void Reader::TargetIn(const Word& w, const ShellWhere& where, ShellTarget::When when,
                      std::vector<std::string> sources) {
    if (!Room()) return;
    ShellTarget t = Record(w, where, when);
    t.sources = sources;
    out_.targets.push_back(std::move(t));
    if (const auto written = PowerShellReading(w)) TargetIn(*written, where, when, std::move(sources));
}

// "build\out" is "buildout" to a POSIX shell and a path with a
// separator to PowerShell: both places are judged.
std::optional<Word> Reader::PowerShellReading(const Word& w) {
    if (!w.escaped || w.unknown()) return std::nullopt;
    Word as_written = w;
    as_written.text = w.raw;
    as_written.escaped = false;
    as_written.glob_at = w.raw.find_first_of("*?[");
    return as_written;
}

// A file written by a program that writes nothing else: writing a
// device that keeps nothing changes nothing.
void Reader::Written(const Word& w, ShellTarget::When when, std::vector<std::string> sources) {
    if (is_harmless_output(w.text) && !w.unknown()) return;
    Target(w, when, std::move(sources));
}

void Reader::Change(const Word& w) {
    if (!Room()) return;
    out_.changes.push_back(Record(w, where_));
}

void Reader::LinkCopy(const Word& w, bool makes_link) {
    if (Truncated(out_.link_copies.size() >= kMaxRecords)) return;
    ShellTarget t = Record(w, where_);
    t.makes_link = makes_link;
    out_.link_copies.push_back(std::move(t));
}

void Reader::Place(const Word& w, const ShellWhere& where) {
    if (!Room()) return;
    out_.places.push_back({Settled(w), false, SettledWhere(where)});
}

ShellWhere Reader::SettledWhere(ShellWhere where) const {
    for (Word& local : where.local) local = Settled(local);
    return where;
}

// Every word a program that may change what it is given receives, and
// the directory it runs in.
void Reader::Places(const std::vector<Word>& words, const ShellWhere& where) {
    if (!Room()) return;
    out_.places.push_back({Word(), true, SettledWhere(where)});
    for (const Word& w : words) Place(w, where);
}

void Reader::Code(const std::string& text, bool expanded) {
    if (text.empty() || !Room()) return;
    out_.code.push_back({text, expanded, SettledWhere(where_)});
}

// The words of a program named as written ("make "${args[@]}"") that
// spell an array of literals: each stands for its elements, as a variable
// stands for its values. Where the name is read through (a wrapper, a
// keyword, an expansion), the words are left as they are: all of an
// array in order may be the command itself.
bool Reader::ArrayArguments(const SimpleCommand& cmd, SimpleCommand& out) {
    size_t head = 0;
    while (head < cmd.words.size() && is_assignment(cmd.words[head])) ++head;
    if (head >= cmd.words.size()) return false;
    const Word& name = cmd.words[head];
    if (name.unknown() || is_prefix_keyword(name.text) || wrappers().count(command_name(name.text))) return false;
    bool changed = false;
    for (size_t i = head + 1; i < cmd.words.size(); ++i) {
        const Word& w = cmd.words[i];
        std::string raw = w.raw;
        if (raw.size() > 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
        const auto open = raw.find('[');
        if (raw.rfind("${", 0) != 0 || raw.back() != '}' || open == std::string::npos || raw[raw.size() - 2] != ']') {
            continue;
        }
        const std::string array = raw.substr(2, open - 2);
        const std::string index = raw.substr(open + 1, raw.size() - open - 3);
        if (!is_variable_name(array) || index.empty() || index.find_first_of("$`[]\"'") != std::string::npos ||
            !certain_.count(array) || tally_.tainted.count(array) || Seen().tainted.count(array)) {
            continue;
        }
        if (!changed) out = cmd;
        changed = true;
        Word& word = out.words[i];
        word.text = "${" + array + "}";
        word.substitution = false;
        word.expansion = true;
        word.glob_at = std::string::npos;
        word.parts = {{true, array}};
    }
    return changed;
}

void Reader::ReadCommand(const SimpleCommand& original) {
    SimpleCommand rewritten;
    const SimpleCommand& cmd = ArrayArguments(original, rewritten) ? rewritten : original;
    if (Truncated(cmd.words.size() + cmd.outputs.size() > kMaxRecords)) return;
    late_ = cmd.out_of_order;
    in_order_ = outer_in_order_ && cmd.sequential && ordered_ && !late_;
    NoteOrder(cmd);
    Followed(cmd.words);
    // The shell opens redirections where the line is.
    const ShellWhere line{out_.directories.size(), local_};
    for (const Word& w : cmd.outputs) {
        if (!is_harmless_output(w.text) || w.unknown()) TargetIn(w, line);
        if (w.unknown()) {
            tally_.written_unseen = true;
        } else {
            tally_.written.insert(w.text.substr(w.text.find_last_of('/') + 1));
        }
    }
    const std::vector<Word>& words = cmd.words;
    size_t k = 0;
    bool from_input = false;  // arguments that xargs adds from its input
    ShellWhere where = line;
    std::vector<Word> assignments;
    bool runs_input = false;  // a wrapper after xargs: the program is a word xargs reads
    wrapped_ = false;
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
        wrapped_ = true;
        runs_input = from_input;
        if (!Wrapper(name, wrapper->second, words, k, where, from_input)) {
            for (const Word& a : assignments) Assignment(a);
            // An option it does not know: what follows is handed to it.
            where_ = where;
            if (k < words.size()) Handed(name, {words.begin() + static_cast<long>(k), words.end()}, cmd);
            return;
        }
    }
    // printf 'git\npush\n...' | xargs env: the program's name is data.
    if (k >= words.size() && runs_input) out_.unread_name = true;
    if (k >= words.size()) {
        // A loop's "done < <(...)", "exec 3< <(...)": what runs next may read it.
        where_ = where;
        Opened(cmd);
        if (assignments.size() == words.size()) {
            // Assignments alone set the line's own variables.
            Assignments(assignments, cmd);
        } else {
            for (const Word& a : assignments) Assignment(a);
        }
        return;
    }
    // Before a command they only reach its environment (IFS before `read`
    // cuts only what it reads).
    prefix_of_read_ = command_name(words[k].text) == "read";
    for (const Word& a : assignments) Assignment(a);
    prefix_of_read_ = false;
    where_ = where;
    from_input_ = from_input;
    // "$@" in a function the line calls with literal words, "${tools[0]}"
    // of an array of literals: read as each of them, and as nothing else.
    if (!from_input && (Positional(cmd, k) || Element(cmd, k))) return;
    GitCall(words, k, where, from_input);
    Resolve(cmd, k);
    if (Seen().functions.count(words[k].text) && !words[k].unknown()) {
        Call(std::vector<Word>(words.begin() + static_cast<long>(k) + 1, words.end()));
    }

    const Word& head = words[k];
    const std::string name = command_name(head.text);
    const std::vector<Word> args(words.begin() + static_cast<long>(k) + 1, words.end());
    // A command name the shell builds, or spells around quotes, could be
    // any command; a deleting one is not judged by a name we cannot read.
    // A glob in the name ("/bin/r?") is expanded too; "[" and "[[" are tests.
    const bool glob_name = head.glob_at != std::string::npos && head.text != "[" && head.text != "[[";
    // find -exec {} ..., xargs -I{} {}: the program is a word they read.
    if (head.text.find("{}") != std::string::npos) out_.unread_name = true;
    // A glob over a path with nothing else the shell expands: read as the
    // program its last name says, its matches judged where it runs.
    const bool path_glob = glob_name && head.text.find('/') != std::string::npos && !head.unknown() &&
                           !head.split_quoting && !head.escaped;
    if (path_glob && Room()) out_.glob_names.push_back({head, false, SettledWhere(where)});
    if (head.expansion || head.ansi_c || head.brace || (glob_name && !path_glob)) {
        // A name of plain variables the line certainly set to literals
        // before is read as each of them (NameUnread), in full; any other
        // could be any command.
        const Word settled = Settled(head);
        const auto set_otherwise = [&](const ShellWordPart& part) {
            return part.variable && (tally_.tainted.count(part.text) || Seen().tainted.count(part.text));
        };
        const bool followed = !head.substitution && !head.ansi_c && !head.brace && !glob_name &&
                              !settled.parts.empty() && !late_ && !tally_.unseen && !Seen().unseen &&
                              std::none_of(settled.parts.begin(), settled.parts.end(), set_otherwise) &&
                              composed_values(settled, out_.values, kMaxWordValues).has_value();
        if (!followed) out_.unknown = true;
        UnreadName(head);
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
    // A function of the line's writes what its body, read where it
    // stands, writes.
    if (!Seen().functions.count(head.text) || head.quoted) Writes(head, name, args);
    Program(name, args, given, cmd, where);
}

// The words of a command with a variable the line certainly set
// before it, for the tables.
void Reader::Followed(const std::vector<Word>& words) {
    if (Truncated(out_.followed.size() >= kMaxRecords)) return;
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

// Reads one wrapper at words[k]; moves k to the command it runs. False
// when the rest cannot be read as a command (an option this reader does
// not know, at words[k]) or nothing further runs (k past the words).
bool Reader::Wrapper(const std::string& name, const WrapperTable& table, const std::vector<Word>& words, size_t& k,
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
            if (table.no_command.count(o.name)) {
                k = words.size();
                return false;
            }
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
                where_ = where;
                Nested(line);
                k = words.size();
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
bool Reader::Builtin(const std::string& name, const std::vector<Word>& args, const SimpleCommand& cmd,
                     const ShellWhere& where) {
    if (name == "eval") {
        out_.runtime = true;
        std::string script;
        for (const Word& w : args) script += w.text + " ";
        Nested(script, true);
        return true;
    }
    if (name == "trap") {
        out_.runtime = true;
        if (!args.empty() && !is_option(args[0])) Nested(args[0].text);
        return true;
    }
    if (name == "alias") {
        const auto unread = [](const Word& w) {
            return w.expansion || w.ansi_c || w.brace;
        };
        for (const Word& w : args) {
            const auto eq = w.text.find('=');
            if (eq == std::string::npos) continue;
            Nested(w.text.substr(eq + 1));
            // Under expand_aliases (which the line, or the environment's
            // BASHOPTS, may set) the name runs its text: read as such where
            // the text shows it.
            const std::string alias = w.text.substr(0, eq);
            if (w.raw.substr(0, w.raw.find('=')).find_first_of("$`\\'\"") != std::string::npos || alias.empty()) {
                out_.unread_name = true;  // an alias whose name only the shell knows
            } else {
                tally_.aliases[alias].push_back(unread(w) ? std::string() : w.text.substr(eq + 1));
            }
        }
        // alias "$x": definitions the text does not show.
        if (std::any_of(args.begin(), args.end(), unread)) {
            out_.runtime = true;
            out_.unread_name = true;
        }
        return true;
    }
    if (name == "coproc" || name == "function" || name == "enable" || name == "fc" || name == "compgen" ||
        name == "complete" || name == "bind") {
        out_.runtime = true;
        // "function name {": a function whose calls are not told apart.
        if (name == "function") tally_.positional_unread = true;
        return true;
    }
    if (name == "source" || name == ".") {
        Sourced(args, where);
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
        // hash -p path name...: each name runs the program at that path.
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i].unknown() && is_option(args[i])) out_.unread_name = true;
            if (args[i].text.rfind("-p", 0) != 0) continue;
            const Word* path = args[i].text.size() > 2 ? nullptr : (i + 1 < args.size() ? &args[i + 1] : nullptr);
            const std::string program =
                args[i].text.size() > 2 ? args[i].text.substr(2) : (path ? path->text : std::string());
            const bool unread = (path && path->unknown()) || (!path && args[i].unknown());
            for (size_t j = i + (path ? 2 : 1); j < args.size(); ++j) {
                if (is_option(args[j])) continue;
                if (args[j].unknown()) {
                    out_.unread_name = true;
                } else {
                    tally_.hashed[args[j].text].push_back(unread ? std::string() : program);
                }
            }
            break;
        }
        return true;
    }
    if (name == "shopt") {
        // expand_aliases: the line's aliases are read as what they run
        // whether or not it is set (Reader::Resolve).
        return true;
    }
    if (name == "export" || name == "declare" || name == "typeset" || name == "local" || name == "readonly") {
        for (const Word& w : args) {
            if (is_option(w) && (w.text.find('n') != std::string::npos || w.text.find('f') != std::string::npos)) {
                // Name references and functions: what a name stands for is decided later.
                out_.runtime = true;
                // Through a reference, any variable may be set (export -n only unexports).
                if (name != "export" && w.text.find('n') != std::string::npos) tally_.unseen = true;
            }
        }
        Declares(args, cmd);
        return true;
    }
    if (name == "read" || name == "getopts" || name == "let" || name == "unset") {
        if (name == "read") CodeFromInput(args);
        Taint(args);
        return true;
    }
    if (name == "mapfile" || name == "readarray") {
        CodeFromInput(args);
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
                CodeFromInput({args[i + 1]});
                Taint({args[i + 1]});
            } else if (args[i].text.rfind("-v", 0) == 0) {
                CodeFromInput({args[i]});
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
            tally_.read_in.insert(var);
            return true;
        }
        for (size_t i = 2; i < args.size(); ++i) {
            if (names_service(args[i].raw)) tally_.services.insert(var);
            if (const auto elements = ArrayWords(args[i])) {
                for (const std::string& element : *elements) AddValue(var, element);
            } else if (args[i].unknown()) {
                tally_.tainted.insert(var);
                tally_.read_in.insert(var);
            } else {
                AddValue(var, args[i].text);
            }
        }
        // Inside the loop and after it the variable holds one of them.
        if (cmd.sequential && ordered_ && !late_) certain_.insert(var);
        return true;
    }
    if (name == "set") {
        // set -P, set -o physical: every cd after it is physical.
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            const bool on = t.size() > 1 && t[0] == '-' && t[1] != '-';
            const bool off = t.size() > 1 && t[0] == '+';
            const bool letter = (on || off) && t.find('P') != std::string::npos;
            const bool named = (t == "-o" || t == "+o") && i + 1 < args.size() && args[i + 1].text == "physical";
            if (args[i].unknown() || letter || named) {
                if (cmd.sequential && ordered_ && !late_ && !args[i].unknown()) {
                    physical_cd_ = on || t == "-o";
                } else {
                    physical_unsure_ = true;
                }
            }
        }
        // set -- a b, set a b: the positional parameters.
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            const bool option_value = i > 0 && args[i - 1].text.size() > 1 && args[i - 1].text.back() == 'o' &&
                                      (args[i - 1].text[0] == '-' || args[i - 1].text[0] == '+');
            if (t == "--" || args[i].unknown() || (!option_value && (t.empty() || (t[0] != '-' && t[0] != '+')))) {
                tally_.positional_unread = true;
                break;
            }
        }
        return false;  // otherwise it only sets the shell's options
    }
    if (name == "cd" || name == "pushd" || name == "popd") {
        ChangeDirectory();
        Word unknown;
        unknown.expansion = true;
        // The changes are followed from where the line is, not from where
        // another program runs this text.
        if (!local_.empty()) local_ = {unknown};
        ShellDirectoryChange change;
        change.physical = physical_cd_;
        const Word* to = nullptr;
        bool options_read = true;
        for (const Word& w : args) {
            if (w.text == "--") continue;
            if (is_option(w) && name == "cd") {
                // -L and -P: the last one counts; -e and -@ change nothing of where.
                if (w.unknown() || w.text.find_first_not_of("-LPe@") != std::string::npos) options_read = false;
                for (char c : w.text) {
                    if (c == 'P') change.physical = true;
                    if (c == 'L') change.physical = false;
                }
                continue;
            }
            to = &w;
            break;
        }
        // CDPATH as the line leaves it when the change runs.
        const auto cdpath = out_.values.find("CDPATH");
        if (certain_.count("CDPATH") && cdpath != out_.values.end() && !tally_.unseen &&
            !tally_.tainted.count("CDPATH")) {
            change.cdpath = ShellDirectoryChange::CdPath::Set;
            change.cdpath_values = cdpath->second;
        } else if (tally_.unseen || tally_.mentions_cdpath) {
            change.cdpath = ShellDirectoryChange::CdPath::Unknown;
        }
        const size_t before = out_.directories.size();
        // In a pipeline, a compound command piped or sent away, or run by
        // a program (env cd): whether it holds after cannot be told.
        const bool unsure = unsure_shells_ || wrapped_ || cmd.piped;
        if (holds_until_ == std::string::npos) held_from_ = before;
        holds_until_ = std::min(holds_until_, cmd.holds_until);
        if (name == "popd") {
            // Back to where the one pushd before it left from, when nothing
            // changed directory in between (whether or not the pushd
            // succeeded, the line is then there); elsewhere, somewhere the
            // text does not say.
            if (args.empty() && dir_stack_.size() == 1 && dir_stack_.back() + 1 == before && !unsure) {
                change.back_to = dir_stack_.back();
            }
            if (!dir_stack_.empty()) dir_stack_.pop_back();
            out_.directories.push_back(unknown);
        } else if (!to || to->text == "-" || (name == "pushd" && is_option(*to)) || to->text.rfind("+", 0) == 0 ||
                   !options_read || physical_unsure_ || unsure) {
            out_.directories.push_back(unknown);
            if (name == "pushd") dir_stack_.clear();
        } else {
            out_.directories.push_back(Settled(*to));
            if (name == "pushd") dir_stack_.push_back(before);
        }
        out_.directory_changes.push_back(std::move(change));
        return true;
    }
    return false;
}

// A program that is not known to only read.
void Reader::Program(const std::string& name, const std::vector<Word>& args, const std::vector<Word>& given,
                     const SimpleCommand& cmd, const ShellWhere& where) {
    if (hands_to_service(name)) out_.hands_to_service = true;
    Makes(name, args);
    const size_t code_from = out_.code.size();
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
        GitCode(args);
    } else if (name == "find") {
        Find(args, given, where);
    } else if (const InterpreterTable* table = interpreter(name)) {
        Interpreter(*table, args, given, cmd, where);
    } else if (is_awk(name)) {
        Awk(args, given, cmd, where);
    } else if (name == "deno" && args.size() > 1 && args[0].text == "eval") {
        Code(args[1].text, args[1].expansion);
        PlacesBut(args, given, {&args[1]}, where);
    } else if (is_shell(name)) {
        Shell(args, given, cmd, where);
    } else {
        // Any other program may change what it is given, or hand it on
        // (or run it: git named among its words, a make recipe).
        Places(given, where);
        if (name == "make" || name == "gmake") Make(args, cmd);
        Handed(name, given, cmd);
    }
    CodePushes(name, code_from);
}

void Reader::ChangeDirectory() {
    dir_changed_ = true;
    out_.changes_directory = true;
}

// Text another program runs, or (`same_shell`) this shell itself.
void Reader::Nested(const std::string& script, bool same_shell) {
    // Nested deeper than read (eval in eval in ..., sh -c in sh -c):
    // what runs there is not read.
    if (TooDeep()) return;
    Reader inner(out_, depth_ + 1, tally_);
    inner.dir_changed_ = dir_changed_;
    inner.local_ = where_.local;
    inner.git_elsewhere_ = git_elsewhere_;
    inner.outer_in_order_ = in_order_;
    const size_t changes = out_.directories.size();
    inner.Read(script);
    dir_changed_ = dir_changed_ || inner.dir_changed_;
    if (!same_shell) Back(changes);
}

}  // namespace orvex::scan_detail

namespace orvex {

ShellScan scan_shell_command(const std::string& command) {
    ShellScan scan;
    scan_detail::Tally tally;
    const bool mentions_cdpath = command.find("CDPATH") != std::string::npos;
    tally.mentions_cdpath = mentions_cdpath;
    scan_detail::Reader(scan, 0, tally).Read(command);
    // A command name built from variables the line sets, or names the line
    // makes run something else: read again, knowing all the line gives them.
    // In a line that runs in the order read, the first reading met every
    // setting before its use.
    const bool renames = scan.reorders && (!tally.aliases.empty() || !tally.hashed.empty() || !tally.made.empty() ||
                                           tally.made_unseen || tally.path_changed || !tally.case_folded.empty() ||
                                           !tally.positional.empty() || tally.positional_unread);
    if (renames || std::any_of(tally.naming.begin(), tally.naming.end(), [&](const std::string& name) {
            return scan.values.count(name) || tally.services.count(name);
        })) {
        const ShellScan first = std::move(scan);
        const scan_detail::Tally first_tally = std::move(tally);
        scan = ShellScan();
        tally = scan_detail::Tally();
        tally.all_values = &first.values;
        tally.mentions_cdpath = mentions_cdpath;
        tally.all_services = &first_tally.services;
        tally.whole = &first_tally;
        scan_detail::Reader(scan, 0, tally).Read(command);
    }
    // Variables set to the current branch and in no other way.
    for (const std::string& name : tally.branch_valued) {
        if (!tally.tainted.count(name) && !scan.values.count(name) && !tally.unseen) scan.branch_variables.insert(name);
    }
    tally.tainted.insert(tally.branch_valued.begin(), tally.branch_valued.end());
    for (const auto& set : scan.values) scan.assigned.insert(set.first);
    scan.assigned.insert(tally.tainted.begin(), tally.tainted.end());
    scan.variables_unseen = tally.unseen;
    // A command name built from a variable the line sets in a way the text
    // does not show (x=$(...), read, an array, a sourced file) may be git.
    for (const auto& [name, split] : tally.name_variables) {
        if (scan_detail::variable_may_be_git(name, split, tally)) scan.unread_name = true;
    }
    // bash's own tables of aliases and hashed programs, set in any way:
    // a name may run anything they were given.
    if (scan.assigned.count("BASH_ALIASES") || scan.assigned.count("BASH_CMDS")) scan.unread_name = true;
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
    auto composed = scan_detail::composed_values(word, scan.values, scan_detail::kMaxWordValues, &blanks);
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
                if (out.size() > scan_detail::kMaxWordValues * 4) return std::nullopt;
                from = end;
            }
        }
    }
    return out;
}

}  // namespace orvex
