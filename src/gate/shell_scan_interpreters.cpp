// Interpreters and the code they run from the command line itself (an
// option's value, a here-doc, here-string or pipe feeding them), the shells
// whose scripts are read as commands in turn, awk, and crontab.
#include <algorithm>
#include <set>

#include "gate/shell_scan_reader.h"

namespace orvex::scan_detail {

namespace {

bool is_python(const std::string& name) {
    return name == "py" || name.rfind("python", 0) == 0 || name.rfind("pypy", 0) == 0;
}

}  // namespace

bool is_shell(const std::string& name) {
    static const std::set<std::string> names = {"sh", "bash", "zsh", "dash", "ksh", "fish", "csh", "tcsh", "ash", "mksh"};
    return names.count(name) > 0;
}

void Reader::PerlLike(const std::vector<Word>& args, const std::vector<Word>& given, const SimpleCommand& cmd,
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
                    OptionCode(args, i, j, code_words);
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
void Reader::PlacesBut(const std::vector<Word>& args, const std::vector<Word>& given, const std::set<const Word*>& code,
                       const ShellWhere& where) {
    std::vector<Word> rest(given.begin(), given.end() - static_cast<long>(args.size()));
    for (const Word& w : args) {
        if (!code.count(&w)) rest.push_back(w);
    }
    Places(rest, where);
}

// Code read from standard input: a here-doc or here-string, or whatever
// the pipe before it writes, which is judged by the whole line's text.
void Reader::StdinCode(const SimpleCommand& cmd) {
    if (!cmd.stdin_text.empty()) {
        Code(cmd.stdin_text, cmd.stdin_expanded);
    } else if ((cmd.piped || !cmd.input_substitutions.empty()) && whole_) {
        Code(*whole_, true);
    }
}

// "-c code" (or "-ccode" at the end of a cluster) for the given letter.
bool Reader::ClusterCode(const std::vector<Word>& args, size_t& i, char letter, std::set<const Word*>& code_words) {
    const std::string& t = args[i].text;
    if (t.size() < 2 || t[0] != '-' || t[1] == '-') return false;
    // A plain scan: GCC 12 warns falsely about find() once this is inlined.
    size_t at = 1;
    while (at < t.size() && t[at] != letter) ++at;
    if (at == t.size()) return false;
    OptionCode(args, i, at, code_words);
    return true;
}

// The code after the option letter at `at` of args[i], or else the next word.
void Reader::OptionCode(const std::vector<Word>& args, size_t& i, size_t at, std::set<const Word*>& code_words) {
    if (at + 1 < args[i].text.size()) {
        Code(args[i].text.substr(at + 1), args[i].expansion);
        code_words.insert(&args[i]);
    } else if (i + 1 < args.size()) {
        CodeWord(args[++i], code_words);
    }
}

// A word that is code as a whole.
void Reader::CodeWord(const Word& w, std::set<const Word*>& code_words) {
    Code(w.text, w.expansion);
    code_words.insert(&w);
}

const Reader::InterpreterTable* Reader::interpreter(const std::string& name) {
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
void Reader::Interpreter(const InterpreterTable& table, const std::vector<Word>& args, const std::vector<Word>& given,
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
            if (i + 1 < args.size()) CodeWord(args[i + 1], code_words);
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

void Reader::Awk(const std::vector<Word>& args, const std::vector<Word>& given, const SimpleCommand& cmd,
                 const ShellWhere& where) {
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
            if (i + 1 < args.size()) CodeWord(args[i + 1], code_words);
            program = true;
            ++i;
        } else if (t == "-f" || t == "--file" || t == "-E" || t == "--exec") {
            program = true;
            // A program from standard input or a process substitution: the
            // commands it runs are read.
            if (i + 1 < args.size()) {
                for (const std::string& text : FileText(args[i + 1], cmd)) AwkCommands(text);
            }
            ++i;
        } else if (t == "-v" || t == "-F" || t == "-i" || t == "-l" || t == "--assign" ||
                   t == "--field-separator" || t == "--include" || t == "--load") {
            ++i;
        }
    }
    if (!program && i < args.size()) CodeWord(args[i], code_words);
    for (const Word* code : code_words) AwkCommands(code->text);
    PlacesBut(args, given, code_words, where);
}

void Reader::Shell(const std::vector<Word>& args, const std::vector<Word>& given, const SimpleCommand& cmd,
                   const ShellWhere& where) {
    std::set<const Word*> code_words;
    bool source = false;
    for (size_t i = 0; i < args.size() && !source; ++i) {
        const std::string& t = args[i].text;
        if (t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find('c') != std::string::npos) {
            if (i + 1 < args.size()) {
                if (args[i + 1].unknown()) out_.unknown = true;
                CodeWord(args[i + 1], code_words);
                Nested(args[i + 1].text);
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
    } else if (!source) {
        // Commands printed into it through a pipe or a process substitution.
        for (const std::string& text : Fed(cmd)) PushesIn(text);
    }
    PlacesBut(args, given, code_words, where);
}

void Reader::Crontab(const std::vector<Word>& args) {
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

}  // namespace orvex::scan_detail
