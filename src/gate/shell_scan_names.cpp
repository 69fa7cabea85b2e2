// Command names bash resolves otherwise than the text says: names the
// shell builds from variables (read again as each literal name the line
// gives them), aliases, names hash gives a path, files the line makes by
// name, the positional parameters of the line's functions and the
// elements of its arrays; whether a name the reading cannot read may be
// git; and code git runs from words only the shell knows, read as such a
// name.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <set>

#include "core/utils.h"
#include "gate/git_subcommands.h"
#include "gate/shell_scan_reader.h"

namespace orvex::scan_detail {

namespace {

// A command name built from variables is read as at most this many names,
// and a line reads at most this many such names in all.
constexpr size_t kMaxNames = 16;
constexpr size_t kMaxRenames = 256;

// A value as the words the shell splits it into where it is unquoted,
// each a glob where `globs` and it holds one.
std::vector<NamedWord> split_words(const std::string& value, bool globs) {
    std::vector<NamedWord> out;
    for (size_t from = value.find_first_not_of(" \t\n"); from != std::string::npos;
         from = value.find_first_not_of(" \t\n", from)) {
        const size_t end = std::min(value.find_first_of(" \t\n", from), value.size());
        out.push_back({value.substr(from, end - from), globs});
        from = end;
    }
    return out;
}

}  // namespace

// A command whose name the shell builds. The program is not known, so
// what it is handed keeps the deletion check; a running service named
// in the name, or in a text the line gives one of its variables, makes
// it that service; and it is read again as each literal name the line
// gives it (t=tmux; $t ... is read as tmux ...).
void Reader::NameUnread(const SimpleCommand& cmd, size_t k) {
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
    const auto& values = tally_.all_values ? *tally_.all_values : out_.values;
    const auto names = composed_values(head, values, kMaxNames);
    // Every variable has values, but more names than are read: one of those
    // not read may be git.
    if (!names && std::all_of(head.parts.begin(), head.parts.end(), [&](const ShellWordPart& part) {
            return !part.variable || values.count(part.text) > 0;
        })) {
        out_.truncated = true;
        return;
    }
    // Unquoted, the value is split into words, each a glob where it holds
    // one; empty, it is gone. Read so whether quoted or not.
    std::vector<std::vector<NamedWord>> read;
    for (const std::string& value : names.value_or(std::vector<std::string>())) {
        read.push_back(split_words(value, true));
    }
    Renamed(cmd, k, read);
}

namespace {

// Whole words of a text that name git or a command that sends refs.
bool text_names_push(const std::string& text) {
    const auto word_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_-./", c) != nullptr;
    };
    for (size_t at = 0; at < text.size();) {
        while (at < text.size() && !word_char(text[at])) ++at;
        size_t end = at;
        while (end < text.size() && word_char(text[end])) ++end;
        const std::string name = command_name(text.substr(at, end - at));
        if (name == "git" || name == "push" || name == "send-pack" || name == "http-push") return true;
        at = end;
    }
    return false;
}

// Programs that turn the text they are given into other text: what a
// substitution prints through them is not the text it shows.
bool transforms_text(const std::string& text) {
    static const std::set<std::string> names = {
        "base64", "base32", "basenc", "xxd",  "od",     "rev",    "tr",   "printf", "openssl", "gzip", "gunzip",
        "zcat",   "xzcat",  "bzcat",  "zstd", "iconv",  "uudecode", "sed", "awk",   "gawk",    "perl", "python",
        "python3", "ruby",  "node",   "cat",  "head",   "tail",   "cut",  "sort",   "xargs",   "eval", "source"};
    if (text.find('\\') != std::string::npos || text.find("$'") != std::string::npos) return true;
    std::string word;
    for (size_t at = 0; at <= text.size(); ++at) {
        const char c = at < text.size() ? text[at] : ' ';
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '/') {
            word += c;
            continue;
        }
        if (!word.empty() && names.count(command_name(word))) return true;
        word.clear();
    }
    return false;
}

// `command -v tool`, `which tool`, `type -P tool`: the path of a program
// with a literal name other than git; also several of them as alternatives
// (`command -v python3 || command -v python`), each with its errors
// discarded or not.
bool looks_up_program(const std::string& text) {
    const auto bar = text.find("||");
    if (bar != std::string::npos)
        return looks_up_program(text.substr(0, bar)) && looks_up_program(text.substr(bar + 2));
    std::vector<std::string> words;
    for (size_t at = text.find_first_not_of(" \t"); at != std::string::npos;
         at = text.find_first_not_of(" \t", at)) {
        const size_t end = std::min(text.find_first_of(" \t", at), text.size());
        const std::string word = text.substr(at, end - at);
        // What it prints on failure goes nowhere, or into the value as text.
        if (word != "2>/dev/null" && word != ">/dev/null" && word != "2>&1") words.push_back(word);
        at = end;
    }
    const bool lookup = (words.size() == 2 && words[0] == "which") ||
                        (words.size() == 3 && ((words[0] == "command" && words[1] == "-v") ||
                                               (words[0] == "type" && (words[1] == "-P" || words[1] == "-p"))));
    if (!lookup) return false;
    const std::string& name = words.back();
    return command_name(name) != "git" &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_-.+", c) != nullptr;
           });
}

}  // namespace

// The names of the programs a lookup looks up, in turn
// (`command -v python3 || command -v python`); nullopt for any other text.
std::optional<std::vector<std::string>> looked_up_names(const std::string& text) {
    if (!looks_up_program(text)) return std::nullopt;
    std::vector<std::string> out;
    for (size_t from = 0; from <= text.size();) {
        size_t end = text.find("||", from);
        if (end == std::string::npos) end = text.size();
        std::string name;
        const std::string part = text.substr(from, end - from);
        for (size_t at = part.find_first_not_of(" \t"); at != std::string::npos;
             at = part.find_first_not_of(" \t", at)) {
            const size_t stop = std::min(part.find_first_of(" \t", at), part.size());
            const std::string word = part.substr(at, stop - at);
            if (word.find('>') == std::string::npos) name = word;
            at = stop;
        }
        out.push_back(name);
        from = end + 2;
    }
    return out;
}

namespace {

// From the opening bracket at `open` to after the one that closes it,
// quotes followed; npos when none does.
size_t past_bracket(const std::string& raw, size_t open) {
    const char left = raw[open];
    const char right = left == '(' ? ')' : '}';
    int depth = 0;
    char quote = 0;
    for (size_t i = open; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\\' && quote != '\'') {
            ++i;
        } else if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"' || c == '`') {
            quote = c;
        } else if (c == left) {
            ++depth;
        } else if (c == right && --depth == 0) {
            return i + 1;
        }
    }
    return std::string::npos;
}

// Variables the shell sets from data the line handles: as a command's
// name they may be anything the line said.
bool set_from_data(const std::string& name) {
    static const std::set<std::string> names = {"_",       "REPLY",       "BASH_REMATCH", "OPTARG",
                                                "MAPFILE", "COPROC",      "BASH_COMMAND", "BASH_ARGV",
                                                "BASH_EXECUTION_STRING"};
    return names.count(name) > 0;
}

// What a command name the shell builds may be, read from the word as
// written: its literal text with each variable the line leaves to the
// environment as the environment gives it (empty where unset, IFS a
// blank), and what only the line decides.
struct NameReading {
    std::string literal;  // the literal text (blanks where IFS splits)
    std::string tail;     // the literal text after the last expansion
    // Substitutions (the text inside) and variables, each with whether it
    // lies within double quotes.
    std::vector<std::pair<std::string, bool>> substitutions;
    std::vector<std::pair<std::string, bool>> variables;
    bool may_be_git = false;  // decided already: positional parameters, arrays, indirection
};

void read_name(const std::string& raw, NameReading& out, int depth = 0) {
    if (depth > kMaxDepth) {
        out.may_be_git = true;
        return;
    }
    bool in_double = false;
    const auto literal = [&](const std::string& text) {
        out.literal += text;
        out.tail += text;
    };
    const auto variable = [&](const std::string& name) {
        if (name == "IFS") {
            literal(" ");
        } else if (set_from_data(name)) {
            out.may_be_git = true;
        } else {
            out.variables.emplace_back(name, in_double);
            out.tail.clear();
        }
    };
    for (size_t i = 0; i < raw.size();) {
        const char c = raw[i];
        const char next = i + 1 < raw.size() ? raw[i + 1] : '\0';
        if (c == '\'' && !in_double) {
            const size_t end = raw.find('\'', i + 1);
            if (end == std::string::npos) break;
            literal(raw.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (c == '"') {
            in_double = !in_double;
            ++i;
        } else if (c == '\\') {
            if (next != '\0') literal(std::string(1, next));
            i += 2;
        } else if (c == '`') {
            size_t end = i + 1;
            while (end < raw.size() && raw[end] != '`') end += raw[end] == '\\' ? 2 : 1;
            out.substitutions.emplace_back(raw.substr(i + 1, std::min(end, raw.size()) - i - 1), in_double);
            out.tail.clear();
            i = end + 1;
        } else if ((c == '<' || c == '>') && next == '(' && !in_double) {
            const size_t end = past_bracket(raw, i + 1);
            if (end == std::string::npos) {
                out.may_be_git = true;
                return;
            }
            out.substitutions.emplace_back(raw.substr(i + 2, end - i - 3), false);
            out.tail.clear();
            i = end;
        } else if (c != '$' || next == '\0') {
            literal(std::string(1, c));
            ++i;
        } else if (next == '\'' && !in_double) {
            size_t end = i + 2;
            while (end < raw.size() && raw[end] != '\'') end += raw[end] == '\\' ? 2 : 1;
            literal(decode_ansi_c(raw.substr(i, std::min(end + 1, raw.size()) - i)));
            i = end + 1;
        } else if (next == '"' && !in_double) {
            ++i;
        } else if (next == '(') {
            const size_t end = past_bracket(raw, i + 1);
            if (end == std::string::npos) {
                out.may_be_git = true;
                return;
            }
            if (raw.compare(i + 1, 2, "((") == 0) {
                literal("0");  // arithmetic: a number
            } else {
                out.substitutions.emplace_back(raw.substr(i + 2, end - i - 3), in_double);
                out.tail.clear();
            }
            i = end;
        } else if (next == '{') {
            const size_t end = past_bracket(raw, i + 1);
            if (end == std::string::npos) {
                out.may_be_git = true;
                return;
            }
            const std::string inside = raw.substr(i + 2, end - i - 3);
            i = end;
            if (inside.size() > 1 && inside[0] == '#') {
                literal("0");  // a length
                continue;
            }
            size_t name_end = 0;
            while (name_end < inside.size() &&
                   (std::isalnum(static_cast<unsigned char>(inside[name_end])) || inside[name_end] == '_')) {
                ++name_end;
            }
            const std::string name = inside.substr(0, name_end);
            const std::string rest = inside.substr(name_end);
            // ${!x}, ${@}, ${1}, ${a[@]}: the line's own data.
            if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) || rest.rfind('[', 0) == 0) {
                if (name != "0" && inside != "#" && inside != "?" && inside != "$") out.may_be_git = true;
                continue;
            }
            variable(name);
            for (const char* op : {":-", ":=", ":+", "-", "=", "+"}) {
                if (rest.rfind(op, 0) == 0) {
                    // The value the expansion gives when the variable is unset or set.
                    read_name(rest.substr(std::strlen(op)), out, depth + 1);
                    break;
                }
            }
        } else if (std::isalpha(static_cast<unsigned char>(next)) || next == '_') {
            size_t end = i + 1;
            while (end < raw.size() && (std::isalnum(static_cast<unsigned char>(raw[end])) || raw[end] == '_')) {
                ++end;
            }
            variable(raw.substr(i + 1, end - i - 1));
            i = end;
        } else if (std::isdigit(static_cast<unsigned char>(next)) || next == '@' || next == '*') {
            // The positional parameters: set -- ..., a function's words.
            if (next != '0') out.may_be_git = true;
            i += 2;
        } else if (std::strchr("#?$!-", next) != nullptr) {
            literal("0");
            i += 2;
        } else {
            literal("$");
            ++i;
        }
    }
}

}  // namespace

// Whether a command name written `raw` may be git by what its text shows.
// `variables` learns those whose values decide the rest, each with
// whether the shell splits it there. An expansion followed by a path
// ("$(npm bin)/eslint", "$dir"/tool) names the program at that path,
// unless, split, its value holds blanks and starts other words: then a
// substitution's text must name no git, nor pass through a program that
// turns text into other text, and a variable is judged by its values.
bool name_may_be_git(const std::string& raw, NameSplit split, std::map<std::string, bool>& variables) {
    NameReading reading;
    read_name(raw, reading);
    if (reading.may_be_git || text_names_push(reading.literal)) return true;
    const bool path = reading.tail.find('/') != std::string::npos && command_name(reading.tail) != "git" &&
                      reading.tail.find_first_of(" \t\n") == std::string::npos;
    const auto splits = [&](bool quoted) {
        return split == NameSplit::Always || (split == NameSplit::AsWritten && !quoted);
    };
    for (const auto& [name, quoted] : reading.variables) {
        if (!path || splits(quoted)) variables[name] = variables[name] || splits(quoted);
    }
    for (const auto& [text, quoted] : reading.substitutions) {
        if (looks_up_program(text)) continue;
        if (!path || (splits(quoted) && (text_names_push(text) || transforms_text(text)))) return true;
    }
    return false;
}

// A command name the reading cannot read: whether it may be git
// (ShellScan::unread_name). Variables the line sets are judged once the
// whole line is read; those it leaves to the environment hold what the
// user's environment gives them, which no earlier call can change, since
// every command starts a shell of its own.
void Reader::UnreadName(const Word& head) {
    const bool glob = head.glob_at != std::string::npos && head.text != "[" && head.text != "[[";
    // Braces and globs may become any words.
    if (head.brace || glob || name_may_be_git(head.raw, NameSplit::AsWritten, tally_.name_variables)) {
        out_.unread_name = true;
    }
}

// Whether a variable named in a command name may hold git: the line sets
// it from input or in ways the text does not show, or gives it a value
// (x=$(...)/tool) that may be git where the name uses it.
bool variable_may_be_git(const std::string& name, bool split, const Tally& tally) {
    if (tally.unseen || tally.read_in.count(name)) return true;
    const auto built = tally.built.find(name);
    if (built == tally.built.end()) return false;
    for (const std::string& value : built->second) {
        std::map<std::string, bool> inner;
        if (name_may_be_git(value, split ? NameSplit::Always : NameSplit::Never, inner)) return true;
        for (const auto& each : inner) {
            // The variable's own earlier value (TOOL=${TOOL:-./build/app})
            // is what the environment gives it or another of the line's
            // settings, each judged here already.
            if (each.first != name && tally.tainted.count(each.first)) return true;
        }
    }
    return false;
}

// The names of the variables a word expands ($x, ${x}, also inside
// substitutions).
std::set<std::string> Reader::variables_in(const std::string& raw) {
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

namespace {

std::string last_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Options of the programs that make files by name, with a value; and
// those that name the directory the files are made in.
struct MakerTable {
    std::set<std::string> valued;
    std::set<std::string> directory;
};

const MakerTable* maker(const std::string& name) {
    static const std::map<std::string, MakerTable> tables = {
        {"ln", {names("-S --suffix -t --target-directory"), names("-t --target-directory")}},
        {"link", {{}, {}}},
        {"cp",
         {names("-S --suffix -t --target-directory --backup --preserve --no-preserve --reflink --sparse"),
          names("-t --target-directory")}},
        {"mv", {names("-S --suffix -t --target-directory --backup"), names("-t --target-directory")}},
        {"install",
         {names("-S --suffix -t --target-directory -m --mode -o --owner -g --group --backup"),
          names("-t --target-directory")}},
    };
    const auto it = tables.find(name);
    return it == tables.end() ? nullptr : &it->second;
}

// Words from `from` on that may make a copy of git push: one names git
// or a command that sends refs ("push", "-c alias.p=push"), or is one
// only the shell knows.
bool words_may_push(const std::vector<Word>& words, size_t from) {
    for (size_t i = from; i < words.size(); ++i) {
        if (words[i].unknown() || text_names_push(words[i].text)) return true;
    }
    return false;
}

}  // namespace

// ln, cp, mv and install make files by name: a later command that runs
// one of them (./g, or g through a PATH the line changes) runs the file it
// was made from. Where the text does not show that file, or which name is
// made, such commands are unread.
void Reader::Makes(const std::string& name, const std::vector<Word>& args) {
    if (name == "ln" || name == "link" || name == "mkfifo" || name == "mknod") out_.makes_links = true;
    const MakerTable* table = maker(name);
    if (table == nullptr) return;
    std::vector<const Word*> operands;
    const Word* directory = nullptr;
    bool only_operands = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const Word& w = args[i];
        if (!only_operands && w.text == "--") {
            only_operands = true;
        } else if (!only_operands && is_option(w)) {
            const std::string option = w.text.substr(0, w.text.find('='));
            if (w.unknown()) {
                tally_.made_unseen = true;
            } else if (table->valued.count(option) && w.text.find('=') == std::string::npos && option[1] == '-') {
                if (table->directory.count(option) && i + 1 < args.size()) directory = &args[i + 1];
                ++i;
            } else if (option.size() == 2 && table->valued.count(option)) {
                if (table->directory.count(option) && i + 1 < args.size()) directory = &args[i + 1];
                ++i;
            } else if (table->directory.count(option) || (option.rfind("-t", 0) == 0 && option[1] != '-')) {
                directory = &w;
            }
        } else {
            operands.push_back(&w);
        }
    }
    if (operands.empty()) return;
    std::vector<const Word*> sources = operands;
    const Word* target = nullptr;
    if (directory == nullptr && operands.size() > 1) {
        target = operands.back();
        sources.pop_back();
    }
    for (const Word* source : sources) {
        // Made under a name only the shell knows: any program named by a
        // path may be it, which matters where it is git or not shown.
        if (((directory != nullptr && directory->unknown()) || (target != nullptr && target->unknown())) &&
            (source->unknown() || command_name(source->text) == "git")) {
            tally_.made_unseen = true;
        }
        const std::string from = source->unknown() ? std::string() : source->text;
        // Made under the source's name (into a directory), or the target's.
        tally_.made[last_name(source->text)].push_back(from);
        if (target != nullptr && !target->unknown()) tally_.made[last_name(target->text)].push_back(from);
    }
}

// Whether the line may write a file of that last name before a command
// runs it: its redirections, the places its commands delete, overwrite,
// create or write (tee, dd, sort -o, curl -o), files written where the
// text does not name them, and programs whose writes are not read.
bool Reader::WritesFile(const std::string& last) const {
    const Tally& seen = Seen();
    if (seen.written.count(last) || tally_.written.count(last) || seen.written_unseen || tally_.written_unseen ||
        seen.made_unseen || out_.unnamed_writers > 0) {
        return true;
    }
    for (const auto* records : {&out_.targets, &out_.changes, &out_.named_writes}) {
        for (const ShellTarget& target : *records) {
            if (target.word.unknown() || last_name(target.word.text) == last) return true;
        }
    }
    return false;
}

// Code git runs from a command's words whose text only the shell knows
// (rebase --exec "$x", difftool -x "$x", bisect run $x, the code options
// of git's table): read as the shell line it is, so that a command name
// the line sets from input (read, printf -v, mapfile, $(...)) is unread.
// Code the text shows is judged as such with the rest of the command.
void Reader::GitCode(const std::vector<Word>& args) {
    std::vector<GitWord> words;
    for (const Word& w : args) words.push_back(w.unknown() ? GitUnreadWord(w) : GitWord{w.text, false, "", ""});
    const GitGlobalOptions global = ReadGitGlobalOptions(words);
    const size_t i = global.command;
    if (global.ends || i >= args.size() || args[i].unknown()) return;
    const std::string sub = AsciiLower(args[i].text);
    const std::vector<Word> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    // A word whose values the line certainly gives is judged as the code
    // it is with the rest of the command.
    const auto unread = [&](const Word& w) {
        const Word settled = Settled(w);
        return !shell_word_values(settled, out_) ||
               std::any_of(settled.parts.begin(), settled.parts.end(), [&](const ShellWordPart& part) {
                   return part.variable && (tally_.tainted.count(part.text) || Seen().tainted.count(part.text));
               });
    };
    if (sub == "bisect" && !rest.empty() && rest[0].text == "run") {
        std::string code;
        bool unknown = false;
        for (size_t j = 1; j < rest.size(); ++j) {
            code += rest[j].text + " ";
            unknown = unknown || unread(rest[j]);
        }
        if (unknown) Nested(code);
        return;
    }
    const GitSubcommand* known = FindGitSubcommand(sub);
    if (known == nullptr || (*known->code_long == '\0' && known->code_short == '\0')) return;
    const auto code_long = [&](const std::string& given) {
        return !starts_with(given, "no-") && GitLongMayBe(given, known->code_long);
    };
    const GitSubcommandWords read =
        ReadGitSubcommandWords(known, std::vector<GitWord>(words.begin() + static_cast<long>(i) + 1, words.end()));
    for (const GitOptionUse& use : read.options) {
        if (!use.valued || use.value || use.word >= rest.size()) continue;
        if (use.is_long ? !code_long(use.name) : use.name[0] != known->code_short) continue;
        const Word& option = rest[use.word];
        if (option.unknown()) {
            Nested(option.text.substr(option.text.find('=') + 1));  // --exec="$x"
        } else if (use.word + 1 < rest.size() && unread(rest[use.word + 1])) {
            Nested(rest[use.word + 1].text);
        }
    }
    // -x"$x", -qx"$x": a short option whose attached value only the shell knows.
    for (const Word& w : rest) {
        if (known->code_short == '\0' || !w.unknown() || w.text.size() < 3 || w.text[0] != '-' || w.text[1] == '-') {
            continue;
        }
        const size_t letter = w.text.find(known->code_short);
        const size_t expansion = w.text.find_first_of("$`\"'");
        if (letter != std::string::npos && letter < expansion) Nested(w.text.substr(letter + 1));
    }
}

// source and ".": a file the text names is read by the shell as commands
// (ShellScan::sourced); anything else (a process substitution, standard
// input, a descriptor, a name only the shell knows) hands over text the
// reading never sees, and the names it runs are unread.
void Reader::Sourced(const std::vector<Word>& args, const ShellWhere& where) {
    size_t at = 0;
    if (at < args.size() && args[at].text == "--") ++at;
    if (at >= args.size()) return;
    const Word& file = args[at];
    const std::string& t = file.text;
    if (file.unknown() || t == "-" || (t.rfind("/dev/", 0) == 0 && t != "/dev/null") || t.rfind("/proc/", 0) == 0) {
        out_.unread_name = true;
        return;
    }
    if (Room()) out_.sourced.push_back({Settled(file), false, SettledWhere(where)});
}

// The names bash resolves otherwise than the text says: an alias is read
// as the text it stands for, a name hash -p gives a path as that path, a
// file the line makes as the file it was made from; where the text does
// not show what it runs, the command's name is unread (it may be git).
void Reader::Resolve(const SimpleCommand& cmd, size_t k) {
    const Word& head = cmd.words[k];
    if (head.unknown()) return;
    const Tally& seen = Seen();
    const std::string& text = head.text;
    const bool bare = text.find('/') == std::string::npos;
    bool unread = false;
    std::vector<std::string> paths;
    std::vector<std::string> aliased;
    const auto add = [&](const std::map<std::string, std::vector<std::string>>& table, const std::string& key,
                         std::vector<std::string>& into) {
        const auto it = table.find(key);
        if (it == table.end()) return;
        for (const std::string& value : it->second) {
            if (value.empty()) {
                unread = true;
            } else if (value != text) {
                into.push_back(value);
            }
        }
    };
    const std::string alias_key = "alias " + text;
    if (bare && !head.quoted && !tally_.resolving.count(alias_key)) add(seen.aliases, text, aliased);
    if (bare) add(seen.hashed, text, paths);
    const std::string made_key = "made " + last_name(text);
    // A bare name runs a made file only through a PATH the line changed.
    if ((!bare || seen.path_changed) && !tally_.resolving.count(made_key)) {
        add(seen.made, last_name(text), paths);
        if (seen.made_unseen) unread = true;
        // Folders of a changed PATH may hold what the line's redirections
        // or programs the reading cannot read wrote.
        if (bare && (out_.unnamed_writers > 0 || seen.written_unseen || seen.written.count(text))) unread = true;
        // A file the line writes by any other means (a redirection, tee,
        // dd, a program whose writes are not read) may be a copy of git
        // (cat /usr/bin/git > x): run by its path with words git would
        // push with, the name is unread.
        if (!bare && WritesFile(last_name(text)) && words_may_push(cmd.words, k + 1)) unread = true;
    }
    if (unread) out_.unread_name = true;
    std::string rest;
    for (size_t i = k + 1; i < cmd.words.size(); ++i) rest += " " + cmd.words[i].raw;
    for (const std::string& value : aliased) {
        tally_.resolving.insert(alias_key);
        // It runs here only under expand_aliases: a cd in it may not hold.
        const size_t changes = out_.directories.size();
        Nested(value + rest, true);
        if (out_.directories.size() != changes) Back(std::string::npos);
        tally_.resolving.erase(alias_key);
    }
    // The path as it was given (hash -p, cp's source), a glob where it
    // holds one.
    std::vector<std::vector<NamedWord>> read;
    for (const std::string& path : paths) read.push_back({{path, true}});
    Renamed(cmd, k, read, made_key);
}

// A call of a function the line defines: its words are the positional
// parameters its body sees.
void Reader::Call(const std::vector<Word>& args) {
    std::vector<NamedWord> words;
    for (const Word& w : args) {
        const Word settled = Settled(w);
        const auto values = shell_word_values(settled, out_);
        if (!values || values->size() != 1 || tally_.positional.size() >= kMaxRenames) {
            tally_.positional_unread = true;
            return;
        }
        // A glob in the call ("f /usr/bin/gi[t]") gives what it matches.
        words.push_back({values->front(), settled.glob_at != std::string::npos ||
                                              (settled.expansion && !settled.quoted &&
                                               values->front().find_first_of("*?[") != std::string::npos)});
    }
    tally_.positional.push_back(std::move(words));
}

// The one reading of a command under the names it stands for: read again
// with its name replaced by each list of words, as the shell gives them
// (each one word, as "$@" gives it; no alias). A word that is a glob where
// the shell expands it is read as one, so that what it matches is judged
// where the command runs (ShellScan::glob_names) or the name stays unread.
// `resolving` is held while each is read (bash does not resolve a name
// within itself).
void Reader::Renamed(const SimpleCommand& cmd, size_t k, const std::vector<std::vector<NamedWord>>& names,
                     const std::string& resolving) {
    for (const auto& words : names) {
        if (Truncated(renaming_ >= kMaxDepth || ++tally_.renames > kMaxRenames)) return;
        SimpleCommand named = cmd;
        named.outputs.clear();  // already recorded
        named.words.erase(named.words.begin() + static_cast<long>(k));
        size_t at = k;
        for (const NamedWord& each : words) {
            Word piece;
            piece.text = piece.raw = each.text;
            piece.quoted = true;
            piece.glob_at = each.glob ? each.text.find_first_of("*?[") : std::string::npos;
            named.words.insert(named.words.begin() + static_cast<long>(at++), std::move(piece));
        }
        if (named.words.size() <= k) continue;  // nothing runs
        if (!resolving.empty()) tally_.resolving.insert(resolving);
        ++renaming_;
        ReadCommand(named);
        --renaming_;
        if (!resolving.empty()) tally_.resolving.erase(resolving);
    }
}

// A command named by the positional parameters ("$@", "$1", ...) where
// every call of the line's functions gives them literal words (and the
// line's own shell, started with none, gives none): read as each.
bool Reader::Positional(const SimpleCommand& cmd, size_t k) {
    std::string raw = cmd.words[k].raw;
    const bool quoted = raw.size() > 2 && raw.front() == '"' && raw.back() == '"';
    if (quoted) raw = raw.substr(1, raw.size() - 2);
    if (raw.rfind("${", 0) == 0 && raw.back() == '}') raw = "$" + raw.substr(2, raw.size() - 3);
    if (raw.size() != 2 || raw[0] != '$' || !(raw[1] == '@' || raw[1] == '*' || (raw[1] >= '1' && raw[1] <= '9'))) {
        return false;
    }
    const Tally& seen = Seen();
    // A sourced file or a name the shell builds may call them with anything.
    if (seen.positional_unread || tally_.positional_unread || seen.functions.empty() || seen.unseen || tally_.unseen) {
        return false;
    }
    std::vector<std::vector<NamedWord>> names{{}};
    for (const auto& words : seen.positional) {
        std::vector<NamedWord> given;
        if (raw[1] == '@' || raw[1] == '*') {
            given = words;
        } else if (static_cast<size_t>(raw[1] - '0') <= words.size()) {
            given = {words[static_cast<size_t>(raw[1] - '1')]};
        }
        // Unquoted, each is split and expanded again.
        std::vector<NamedWord> read;
        for (const NamedWord& word : given) {
            if (quoted) {
                read.push_back(word);
                continue;
            }
            for (NamedWord& piece : split_words(word.text, true)) {
                piece.glob = piece.glob || word.glob;
                read.push_back(std::move(piece));
            }
        }
        if (!given.empty() || raw[1] == '@' || raw[1] == '*') names.push_back(std::move(read));
    }
    Renamed(cmd, k, names);
    return true;
}

// A command named by an element of an array the line fills with literal
// words ("${tools[0]}", ${t[build]}): read as each of them;
// where the line also sets it in ways the text does not show (read -a,
// mapfile), the name stays unread (ShellScan::unread_name).
bool Reader::Element(const SimpleCommand& cmd, size_t k) {
    std::string raw = cmd.words[k].raw;
    const bool quoted = raw.size() > 2 && raw.front() == '"' && raw.back() == '"';
    if (quoted) raw = raw.substr(1, raw.size() - 2);
    if (raw.rfind("${", 0) != 0 || raw.back() != '}') return false;
    const auto open = raw.find('[');
    if (open == std::string::npos || raw[raw.size() - 2] != ']') return false;
    const std::string name = raw.substr(2, open - 2);
    const std::string index = raw.substr(open + 1, raw.size() - open - 3);
    // "${a[@]}" is all of them in order: not read here.
    if (name.empty() || index == "@" || index == "*" || index.find_first_of("$`[]\"'") != std::string::npos ||
        !std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; })) {
        return false;
    }
    const auto& values = tally_.all_values ? *tally_.all_values : out_.values;
    tally_.naming.insert(name);
    tally_.name_variables[name] = tally_.name_variables[name] || !quoted;
    const auto it = values.find(name);
    // Set in a way the text does not show as well (a[0]+=t, read -a).
    if (it == values.end() || tally_.tainted.count(name) || Seen().tainted.count(name) || tally_.unseen ||
        Seen().unseen) {
        out_.unread_name = true;
        return true;
    }
    std::vector<std::vector<NamedWord>> names;
    for (const std::string& value : std::set<std::string>(it->second.begin(), it->second.end())) {
        // An element the shell expanded as a glob when the line set it
        // (a=(/usr/bin/gi[t])) holds what that matched. Unquoted, an
        // element with blanks becomes several words, each expanded again.
        const bool globbed = tally_.glob_values.count({name, value}) || Seen().glob_values.count({name, value});
        std::vector<NamedWord> words = quoted ? std::vector<NamedWord>{{value, false}} : split_words(value, true);
        for (NamedWord& word : words) word.glob = word.glob || globbed;
        names.push_back(std::move(words));
    }
    Renamed(cmd, k, names);
    return true;
}

}  // namespace orvex::scan_detail
