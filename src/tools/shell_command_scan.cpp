// Each simple command of the line (shell_lexer.h) is read by its name: the
// deleting and overwriting commands report their path operands, the
// interpreters their inline code, cd and friends mark later relative paths as
// unknown.
#include "tools/shell_command_scan.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "tools/shell_lexer.h"

namespace orvex {

namespace {

// Upper bound on recorded targets for the whole scan, nested scripts included, since every Reader
// shares one ShellScan. Past it, Target only sets truncated.
constexpr size_t kMaxTargets = 4096;
// Deepest nesting of sh -c, eval and shell-stdin scripts read as commands. The top Reader is depth
// 0, so a fifth level is not read and marks the scan unknown.
constexpr int kMaxDepth = 4;

using Word = ShellWord;
using SimpleCommand = ShellSimpleCommand;

std::string lower(std::string text) {
    // Lowercases byte by byte through unsigned char, so bytes above 127 never reach tolower as
    // negative values.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "/usr/bin/rm", "RM.EXE" -> "rm".
std::string command_name(const std::string& word) {
    // Keeps the text after the last slash or backslash, so POSIX and Windows paths both reduce to
    // their last part; a word with neither is taken whole. Example: "tools\Shred.EXE" gives
    // "Shred.EXE", then "shred" below.
    std::string name = word.substr(word.find_last_of("/\\") == std::string::npos ? 0 : word.find_last_of("/\\") + 1);
    name = lower(std::move(name));
    // The suffix is cut only when at least one character precedes it, so ".exe" alone stays
    // ".exe".
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return name;
}

// A lone "-" is not an option, so it reaches operand handling, where interpreters read it as
// stdin.
bool is_option(const Word& w) { return w.text.size() > 1 && w.text[0] == '-'; }

bool is_assignment(const Word& w) {
    const auto eq = w.text.find('=');
    // An assignment needs a non-empty name before the first '='.
    if (eq == std::string::npos || eq == 0) return false;
    // The name may hold only letters, digits and underscores: "FOO_1=x" counts, while "a-b=c" and
    // "--opt=x" do not.
    return std::all_of(w.text.begin(), w.text.begin() + static_cast<long>(eq), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

// Compared against the output of command_name, so entries are lowercase and without ".exe".
const std::set<std::string>& deleting_commands() {
    static const std::set<std::string> names = {"rm",   "unlink", "shred", "rmdir",       "srm", "del",
                                                "erase", "rd",    "ri",    "remove-item", "trash", "trash-put"};
    return names;
}

bool is_python(const std::string& name) {
    // Any name starting with "python" or "pypy" counts, such as "python3.11" or "pypy3".
    return name == "py" || name.rfind("python", 0) == 0 || name.rfind("pypy", 0) == 0;
}

bool is_shell(const std::string& name) {
    static const std::set<std::string> names = {"sh", "bash", "zsh", "dash", "ksh", "fish", "csh", "tcsh", "ash", "mksh"};
    return names.count(name) > 0;
}

// Every command whose operands this reader looks at.
bool is_sensitive(const std::string& name) {
    static const std::set<std::string> names = {
        "mv",   "cp",   "install", "dd",    "rsync", "chmod", "chown", "chgrp",   "sed",  "perl",   "tee",
        "crontab", "git", "find",  "truncate", "node", "nodejs", "ruby", "php", "eval", "xargs",
        "powershell", "pwsh", "cmd"};
    // ReadCommand uses this to decide whether oddly quoted names, or arguments fed by xargs, make
    // the whole scan unknown.
    return names.count(name) > 0 || deleting_commands().count(name) > 0 || is_python(name) || is_shell(name);
}

// Walks the simple commands of one script and writes its findings into a ShellScan shared with
// every Reader it nests. Its own state is only its depth and whether this script has changed
// directory.
class Reader {
public:
    Reader(ShellScan& out, int depth) : out_(out), depth_(depth) {}

    void Read(const std::string& command) {
        // Commands are read in order, so a cd marks relative paths only in the commands after it.
        for (SimpleCommand& cmd : lex_shell_command(command)) ReadCommand(cmd);
    }

private:
    // Records one target word. It is marked unknown when only the shell can decide its value, or
    // when it is relative after a directory change. An escaped word is recorded a second time in
    // its raw spelling. Example: after "cd /tmp", "build" is unknown, while "/etc/x" and "~/x" are
    // not.
    void Target(const Word& w, ShellTarget::When when = ShellTarget::When::Always,
                std::vector<std::string> sources = {}) {
        // Once the cap is reached, nothing more is recorded for the rest of the scan; only
        // truncated is set.
        if (out_.targets.size() >= kMaxTargets) {
            out_.truncated = true;
            return;
        }
        ShellTarget t;
        t.text = w.text;
        t.when = when;
        t.sources = sources;
        t.glob_at = w.glob_at;
        // An empty word does not count as relative.
        const bool relative = !w.text.empty() && w.text[0] != '/' && w.text[0] != '~';
        t.unknown = w.unknown() || (relative && dir_changed_);
        out_.targets.push_back(std::move(t));
        if (w.escaped && !w.unknown()) {
            // "build\out" is "buildout" to a POSIX shell and a path with a
            // separator to PowerShell: both places are judged.
            Word as_written = w;
            as_written.text = w.raw;
            // The copy's escaped flag is cleared, so the recursive call records it once and stops.
            as_written.escaped = false;
            // The glob offset is searched again in the raw text, because offsets in the unescaped
            // text no longer match it.
            as_written.glob_at = w.raw.find_first_of("*?[");
            Target(as_written, when, std::move(sources));
        }
    }

    void Code(const std::string& text, bool expanded) {
        // Empty code, such as an absent here-doc, adds no record.
        if (text.empty()) return;
        out_.code.push_back({text, expanded});
    }

    // Writing to these device names touches no file, so such redirections are skipped unless the
    // word's value is unknown.
    static bool harmless_output(const std::string& text) {
        static const std::set<std::string> names = {"/dev/null",  "/dev/stdout", "/dev/stderr",
                                                    "/dev/fd/0", "/dev/fd/1",   "/dev/fd/2"};
        return names.count(text) > 0;
    }

    // Reads one simple command. It records the redirection targets, steps past assignments and
    // prefix words to find the command that really runs, then dispatches on that name to a handler
    // that records targets or code.
    void ReadCommand(SimpleCommand& cmd) {
        // Redirections are recorded before the command word is examined, so they count even when
        // the command is unknown or absent.
        for (const Word& w : cmd.outputs) {
            if (!harmless_output(w.text) || w.unknown()) Target(w);
        }
        std::vector<Word>& words = cmd.words;
        // k advances over prefix words until it rests on the command that runs.
        size_t k = 0;
        bool from_input = false;  // arguments that xargs adds from its input
        // Prefixes that run the command after them.
        static const std::set<std::string> keywords = {"if", "then", "else", "elif", "do", "while", "until",
                                                       "!",  "{",    "}",    "time", "command", "builtin",
                                                       "exec", "nohup", "noglob"};
        // Commands that run the command after them: their options that take
        // a value, and how many plain words come before that command.
        struct Wrapper {
            // Options in valued consume the following word.
            std::set<std::string> valued;
            // Plain words skipped after the options, such as timeout's duration.
            int positional = 0;
        };
        // Example: "sudo -u root nice -n 5 rm x" skips sudo, "-u root", nice and "-n 5", then
        // stops at rm. In "timeout 10 rm x" the positional count skips "10".
        static const std::map<std::string, Wrapper> wrappers = {
            {"sudo", {{"-u", "-g", "-C", "-D", "-h", "-p", "-U", "-r", "-t", "-T"}, 0}},
            {"doas", {{"-u", "-C"}, 0}},
            {"env", {{"-u", "-C", "--unset", "--chdir"}, 0}},
            {"nice", {{"-n", "--adjustment"}, 0}},
            {"ionice", {{"-c", "-n", "-p", "--class", "--classdata"}, 0}},
            {"timeout", {{"-s", "-k", "--signal", "--kill-after"}, 1}},
            {"stdbuf", {{"-i", "-o", "-e"}, 0}},
            {"chrt", {{}, 1}},
            {"taskset", {{}, 1}},
            {"setsid", {{}, 0}},
            {"unbuffer", {{}, 0}},
            {"busybox", {{}, 0}},
        };
        while (k < words.size()) {
            // Leading assignments such as "LANG=C rm x" are skipped; a word split by quoting is
            // not taken as one.
            if (is_assignment(words[k]) && !words[k].split_quoting) {
                ++k;
                continue;
            }
            const std::string name = command_name(words[k].text);
            // A keyword whose word is unknown is not skipped; it falls through to the head checks
            // below.
            if (keywords.count(name) && !words[k].unknown()) {
                ++k;
                continue;
            }
            if (const auto wrapper = wrappers.find(name); wrapper != wrappers.end() && !words[k].unknown()) {
                ++k;
                // Assignments are skipped here too, because env takes them before its command.
                while (k < words.size() && (is_option(words[k]) || is_assignment(words[k]))) {
                    if (wrapper->second.valued.count(words[k].text)) ++k;
                    ++k;
                }
                // This may step past the end of words; the check after the loop then returns.
                k += static_cast<size_t>(wrapper->second.positional);
                continue;
            }
            // The command after xargs gets more arguments from input that cannot be read here, so
            // from_input flags it if it is sensitive.
            if (name == "xargs" && !words[k].unknown()) {
                ++k;
                static const std::set<std::string> valued = {"-I", "-n", "-P", "-d", "-L", "-s", "-E", "-a"};
                while (k < words.size() && is_option(words[k])) {
                    if (valued.count(words[k].text)) ++k;
                    ++k;
                }
                from_input = true;
                continue;
            }
            // Any other name is the command that runs.
            break;
        }
        // A command made only of assignments, prefixes or redirections has nothing more to read.
        if (k >= words.size()) return;
        const Word& head = words[k];
        const std::string name = command_name(head.text);
        // args holds everything after the command word, so handlers never see prefix words.
        std::vector<Word> args(words.begin() + static_cast<long>(k) + 1, words.end());
        // A command name the shell builds, or spells around quotes, could be
        // any command; a deleting one is not judged by a name we cannot read.
        // A glob in the name ("/bin/r?") is expanded too; "[" and "[[" are tests.
        const bool glob_name = head.glob_at != std::string::npos && head.text != "[" && head.text != "[[";
        // A head like this stops reading the command: none of its arguments are recorded.
        if (head.expansion || head.ansi_c || head.brace || glob_name) {
            out_.unknown = true;
            return;
        }
        // A readable but oddly spelled sensitive name still dispatches below, so its targets are
        // recorded and the scan is also marked unknown.
        if ((head.split_quoting || head.escaped) && is_sensitive(name)) out_.unknown = true;
        if (from_input && is_sensitive(name)) out_.unknown = true;

        // cd and its friends record nothing themselves; they only mark relative words in later
        // commands.
        if (name == "cd" || name == "pushd" || name == "popd") {
            ChangeDirectory();
        } else if (deleting_commands().count(name)) {
            // Every operand of a deleting command is a target; options are excluded.
            Operands(args, {}, [&](const Word& w) { Target(w); });
        } else if (name == "truncate") {
            // Size and reference values are not targets: "truncate -s 0 log" records only "log".
            Operands(args, {"-s", "-r", "--size", "--reference"}, [&](const Word& w) { Target(w); });
        } else if (name == "mv" || name == "cp" || name == "install") {
            Transfer(name, args);
        } else if (name == "dd") {
            for (const Word& w : args) {
                // Only the output file is a target; "if=" is read, not written.
                if (w.text.rfind("of=", 0) == 0) {
                    Word target = w;
                    target.text = w.text.substr(3);
                    // Shifts the glob offset onto the stripped text: "of=/dev/sd*" has it at 10,
                    // "/dev/sd*" at 7.
                    if (target.glob_at != std::string::npos) target.glob_at -= std::min<size_t>(3, target.glob_at);
                    Target(target, ShellTarget::When::CopyOnto);
                }
            }
        } else if (name == "rsync") {
            Rsync(args);
        } else if (name == "chmod" || name == "chown" || name == "chgrp") {
            // The change counts as recursive for "--recursive" or any single-dash cluster
            // containing R, such as "-Rf". Non-recursive changes record nothing.
            const bool recursive = std::any_of(args.begin(), args.end(), [](const Word& w) {
                return w.text == "--recursive" ||
                       (w.text.size() > 1 && w.text[0] == '-' && w.text[1] != '-' &&
                        w.text.find('R') != std::string::npos);
            });
            // The mode or owner word is judged too: as a relative name it
            // lands in the working directory and changes nothing.
            if (recursive) Operands(args, {}, [&](const Word& w) { Target(w); });
        } else if (name == "sed") {
            Sed(args);
        } else if (name == "perl" || name == "ruby") {
            PerlLike(args, cmd);
        } else if (name == "tee") {
            Operands(args, {}, [&](const Word& w) { Target(w); });
        } else if (name == "crontab") {
            Crontab(args);
        } else if (name == "git") {
            Git(args);
        } else if (name == "find") {
            Find(args);
        } else if (is_python(name)) {
            Python(args, cmd);
        } else if (name == "node" || name == "nodejs") {
            Node(args, cmd);
        } else if (name == "php") {
            Php(args, cmd);
        } else if (is_shell(name)) {
            Shell(args, cmd);
        } else if (name == "eval") {
            std::string script;
            // eval joins its words with spaces and reads the result as a nested script, so "eval
            // rm x" records x just as a plain rm would.
            for (const Word& w : args) script += w.text + " ";
            Nested(script);
        } else if (name == "powershell" || name == "pwsh" || name == "cmd") {
            // Another language's code; the tables already ask for these.
        }
    }

    // Calls `each` for every operand: words that are not options, and every
    // word after "--". Options in `valued` take the next word as their value.
    template <typename F>
    void Operands(const std::vector<Word>& args, const std::set<std::string>& valued, F each) {
        // only_operands turns on at the first "--". After that, words starting with "-" are
        // operands, and so is a second "--".
        bool only_operands = false;
        for (size_t i = 0; i < args.size(); ++i) {
            const Word& w = args[i];
            if (!only_operands && w.text == "--") {
                only_operands = true;
                continue;
            }
            if (!only_operands && is_option(w)) {
                // The value word is skipped along with its option; if the option is last, the loop
                // simply ends.
                if (valued.count(w.text)) ++i;
                continue;
            }
            each(w);
        }
    }

    // Reads mv, cp and install. It collects operands and any -t directory; without -t, the last
    // operand is the destination. mv records each source as a target and the destination as
    // IfExists. cp and install record only the destination, as CopyOnto, with the sources' base
    // names.
    void Transfer(const std::string& name, const std::vector<Word>& args) {
        std::vector<const Word*> operands;
        const Word* target_dir = nullptr;
        bool creates_dirs = false;
        bool only_operands = false;
        for (size_t i = 0; i < args.size(); ++i) {
            const Word& w = args[i];
            if (!only_operands && w.text == "--") {
                only_operands = true;
                continue;
            }
            if (!only_operands && is_option(w)) {
                if (w.text == "-t" || w.text == "--target-directory") {
                    // A "-t" that is the last word sets no directory.
                    if (i + 1 < args.size()) target_dir = &args[++i];
                } else if (w.text.rfind("--target-directory=", 0) == 0) {
                    // Rare spelling; judged as an unknown place.
                    Word dir = w;
                    dir.text = w.text.substr(19);
                    dir.glob_at = std::string::npos;
                    Target(dir, ShellTarget::When::IfExists);
                } else if (w.text == "-S" || w.text == "--suffix" ||
                           (name == "install" && (w.text == "-m" || w.text == "-o" || w.text == "-g"))) {
                    // Options that take a value are skipped together with it, so "-m 755" does not
                    // make "755" an operand.
                    ++i;
                } else if (name == "install" && w.text == "-d") {
                    creates_dirs = true;
                }
                continue;
            }
            operands.push_back(&w);
        }
        // "install -d a b" only creates directories, so nothing is recorded.
        if (creates_dirs) return;
        // Example: "cp a b dir" makes dir the destination and a and b the sources. A single
        // operand with no -t names no destination and records nothing.
        if (!target_dir && operands.size() >= 2) {
            target_dir = operands.back();
            operands.pop_back();
        } else if (!target_dir) {
            return;
        }
        std::vector<std::string> sources;
        for (const Word* w : operands) {
            // A moved source disappears from its place, so it is a target itself.
            if (name == "mv") Target(*w);
            // Trailing slashes are dropped before the base name is taken: "src/lib/" gives "lib",
            // and "a.txt" stays "a.txt".
            std::string base = w->text;
            while (base.size() > 1 && base.back() == '/') base.pop_back();
            sources.push_back(base.substr(base.find_last_of('/') == std::string::npos ? 0 : base.find_last_of('/') + 1));
        }
        if (name == "mv") {
            Target(*target_dir, ShellTarget::When::IfExists);
        } else {
            Target(*target_dir, ShellTarget::When::CopyOnto, std::move(sources));
        }
    }

    // The last non-option word is the destination. Any option starting with "--delete" (such as
    // "--delete-after"), or "--del", makes it a target. "--remove-source-files" makes it a target
    // and every earlier operand too. Without these flags nothing is recorded.
    void Rsync(const std::vector<Word>& args) {
        bool deletes = false;
        bool removes_sources = false;
        std::vector<const Word*> operands;
        for (const Word& w : args) {
            if (w.text.rfind("--delete", 0) == 0 || w.text == "--del") deletes = true;
            if (w.text == "--remove-source-files") removes_sources = true;
            if (!is_option(w)) operands.push_back(&w);
        }
        if (operands.empty()) return;
        if (deletes || removes_sources) Target(*operands.back());
        if (removes_sources) {
            for (size_t i = 0; i + 1 < operands.size(); ++i) Target(*operands[i]);
        }
    }

    // Records files edited in place; without -i nothing is recorded. When no -e or -f supplies the
    // script, the first operand is the script and is skipped: "sed -i s/a/b/ f" records only f.
    void Sed(const std::vector<Word>& args) {
        bool in_place = false;
        bool script_given = false;
        std::vector<const Word*> operands;
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            // A prefix match, so "--in-place=.bak" also counts.
            if (t.rfind("--in-place", 0) == 0) {
                in_place = true;
            } else if (t == "-e" || t == "--expression" || t == "-f" || t == "--file") {
                script_given = true;
                ++i;
            } else if (t.rfind("--expression=", 0) == 0 || t.rfind("--file=", 0) == 0) {
                script_given = true;
            } else if (t.size() > 1 && t[0] == '-' && t[1] != '-') {
                // In a short cluster, the first i, e, f or l ends the scan. After i comes the
                // backup suffix. After e, f or l comes the value, which is the next word when the
                // letter ends the cluster. "-ne" takes the next word as the script; "-i.bak" edits
                // in place.
                for (size_t j = 1; j < t.size(); ++j) {
                    if (t[j] == 'i') {
                        in_place = true;
                        break;  // the rest is the backup suffix
                    }
                    if (t[j] == 'e' || t[j] == 'f' || t[j] == 'l') {
                        // l takes a line length, not a script.
                        if (t[j] != 'l') script_given = true;
                        if (j + 1 == t.size()) ++i;
                        break;
                    }
                }
            } else if (!is_option(args[i])) {
                operands.push_back(&args[i]);
            }
        }
        if (!in_place) return;
        for (size_t i = script_given ? 0 : 1; i < operands.size(); ++i) Target(*operands[i]);
    }

    // Reads perl and ruby option clusters letter by letter. e or E gives inline code and i marks
    // in-place editing. Letters in the list take the rest of the cluster as their value and end
    // it. Example: "-pi.bak" sets in-place; "-0777" stops at the 0.
    void PerlLike(const std::vector<Word>& args, const SimpleCommand& cmd) {
        bool in_place = false;
        bool code_given = false;
        std::vector<const Word*> operands;
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            if (t == "--") {
                // After "--", every word is an operand.
                for (size_t j = i + 1; j < args.size(); ++j) operands.push_back(&args[j]);
                break;
            }
            if (t.size() > 1 && t[0] == '-') {
                for (size_t j = 1; j < t.size(); ++j) {
                    const char ch = t[j];
                    if (ch == 'e' || ch == 'E') {
                        code_given = true;
                        // "-eprint 1" carries its code in the same word; a bare "-e" takes the
                        // next word.
                        if (j + 1 < t.size()) {
                            Code(t.substr(j + 1), args[i].expansion);
                        } else if (i + 1 < args.size()) {
                            ++i;
                            Code(args[i].text, args[i].expansion);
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
        // With no inline code, the first operand is the script file and is dropped. If there is
        // none, or it is "-", stdin (a here-doc or here-string) is the program.
        if (!code_given) {
            if (operands.empty() || operands.front()->text == "-") Code(cmd.stdin_text, cmd.stdin_expanded);
            if (!operands.empty()) operands.erase(operands.begin());  // the script file
        }
        if (in_place) {
            // The remaining operands are the files edited in place.
            for (const Word* w : operands) Target(*w);
        }
    }

    // "-c code" (or "-ccode" at the end of a cluster) for the given letter.
    bool ClusterCode(const std::vector<Word>& args, size_t& i, char letter) {
        const std::string& t = args[i].text;
        // Only short clusters count; long options starting with "--" never do.
        if (t.size() < 2 || t[0] != '-' || t[1] == '-') return false;
        // A plain scan: GCC 12 warns falsely about find() once this is inlined.
        size_t at = 1;
        while (at < t.size() && t[at] != letter) ++at;
        if (at == t.size()) return false;
        if (at + 1 < t.size()) {
            Code(t.substr(at + 1), args[i].expansion);
        } else if (i + 1 < args.size()) {
            ++i;
            Code(args[i].text, args[i].expansion);
        }
        // Returns true even when the letter ends the last word with no code after it, so callers
        // stop scanning either way.
        return true;
    }

    // Scans options until one settles what runs: -m runs a module, -c gives code, and "-" or a
    // plain word selects stdin or a script file. With no such word, stdin is the code. Example:
    // "python3 -u -c 'import os'" records the -c code.
    void Python(const std::vector<Word>& args, const SimpleCommand& cmd) {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            if (t == "-m") return;  // a module runs, with its own arguments
            // These options take the next word as their value.
            if (t == "-W" || t == "-X" || t == "--check-hash-based-pycs") {
                ++i;
                continue;
            }
            if (ClusterCode(args, i, 'c')) return;
            if (t == "-" || !is_option(args[i])) {
                if (t == "-") Code(cmd.stdin_text, cmd.stdin_expanded);
                return;
            }
        }
        Code(cmd.stdin_text, cmd.stdin_expanded);
    }

    // Follows the same pattern for node: -e, --eval, -p, --print and "-pe" take the next word as
    // code, and "--eval=" carries it inline.
    void Node(const std::vector<Word>& args, const SimpleCommand& cmd) {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            if (t == "-e" || t == "--eval" || t == "-p" || t == "--print" || t == "-pe") {
                if (i + 1 < args.size()) Code(args[i + 1].text, args[i + 1].expansion);
                return;
            }
            if (t.rfind("--eval=", 0) == 0) {
                Code(t.substr(7), args[i].expansion);
                return;
            }
            if (t == "-" || !is_option(args[i])) {
                if (t == "-") Code(cmd.stdin_text, cmd.stdin_expanded);
                return;
            }
        }
        Code(cmd.stdin_text, cmd.stdin_expanded);
    }

    void Php(const std::vector<Word>& args, const SimpleCommand& cmd) {
        for (size_t i = 0; i < args.size(); ++i) {
            // The word after -r is the code. A plain word is a script file and ends the scan with
            // no code recorded.
            if (args[i].text == "-r") {
                if (i + 1 < args.size()) Code(args[i + 1].text, args[i + 1].expansion);
                return;
            }
            if (!is_option(args[i])) return;
        }
        Code(cmd.stdin_text, cmd.stdin_expanded);
    }

    // A short cluster containing c ("-c", "-xc", "-lc") makes the next word the script. It is
    // recorded as code and also read as commands by a nested Reader, so "sh -c 'rm x'" records x.
    // An unknown script word marks the whole scan unknown.
    void Shell(const std::vector<Word>& args, const SimpleCommand& cmd) {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            if (t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find('c') != std::string::npos) {
                if (i + 1 < args.size()) {
                    if (args[i + 1].unknown()) out_.unknown = true;
                    Code(args[i + 1].text, args[i + 1].expansion);
                    Nested(args[i + 1].text);
                }
                return;
            }
            // Scanning stops at "-s" or at the first plain word, the script file; any stdin text
            // is still read as commands below.
            if (t == "-s" || !is_option(args[i])) break;
        }
        if (!cmd.stdin_text.empty()) {
            Code(cmd.stdin_text, cmd.stdin_expanded);
            Nested(cmd.stdin_text);
        }
    }

    void Crontab(const std::vector<Word>& args) {
        // Anything but listing or editing replaces the user's crontab, which
        // lies outside every root.
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            // "-u" takes a user name as its value.
            if (t == "-u") {
                ++i;
                continue;
            }
            if (t == "-l" || t == "-e" || t == "-i") continue;
            // Any other word, such as a file, "-" or "-r", marks the scan unknown; with no
            // arguments nothing is set.
            out_.unknown = true;
            return;
        }
    }

    // Global options come before the subcommand. -C, --git-dir and --work-tree move where relative
    // paths point, so each counts as a directory change. -c and --namespace take a value. The
    // first plain word is the subcommand, compared in lowercase.
    void Git(const std::vector<Word>& args) {
        size_t i = 0;
        for (; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            if (t == "-C" || t == "--git-dir" || t == "--work-tree") {
                ChangeDirectory();
                ++i;
            } else if (t.rfind("--git-dir=", 0) == 0 || t.rfind("--work-tree=", 0) == 0) {
                ChangeDirectory();
            } else if (t == "-c" || t == "--namespace") {
                ++i;
            } else if (!is_option(args[i])) {
                break;
            }
        }
        if (i >= args.size()) return;
        const std::string sub = lower(args[i].text);
        const std::vector<Word> rest(args.begin() + static_cast<long>(i) + 1, args.end());
        if (sub == "clean") {
            // git clean removes files below the working directory, so "." is a target, plus any
            // pathspecs; exclude patterns are skipped.
            Word here;
            here.text = ".";
            Target(here);
            Operands(rest, {"-e", "--exclude"}, [&](const Word& w) { Target(w); });
        } else if (sub == "rm") {
            Operands(rest, {}, [&](const Word& w) { Target(w); });
        }
    }

    // Start paths are the words before the first expression word, skipping -H, -L and -P. With
    // -delete or any -exec or -ok form, each start path becomes a target, or "." when none is
    // given. The word after -fprint and similar options is recorded regardless.
    void Find(const std::vector<Word>& args) {
        std::vector<const Word*> starts;
        size_t i = 0;
        for (; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            if (t == "-H" || t == "-L" || t == "-P") continue;
            if ((t.size() > 1 && t[0] == '-') || t == "(" || t == "!" || t == ")") break;
            starts.push_back(&args[i]);
        }
        bool deletes = false;
        for (; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            if (t == "-delete" || t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") deletes = true;
            if ((t == "-fprint" || t == "-fprint0" || t == "-fprintf" || t == "-fls") && i + 1 < args.size()) {
                Target(args[i + 1]);
            }
        }
        if (!deletes) return;
        if (starts.empty()) {
            Word here;
            here.text = ".";
            Target(here);
        }
        for (const Word* w : starts) Target(*w);
    }

    void ChangeDirectory() {
        // dir_changed_ affects only this Reader and what it passes to nested ones;
        // changes_directory is the flag for the whole scan.
        dir_changed_ = true;
        out_.changes_directory = true;
    }

    void Nested(const std::string& script) {
        // The inner Reader shares out_, starts with this Reader's directory state and passes a
        // change back, so a cd inside the nested script also marks later relative paths here.
        if (depth_ >= kMaxDepth) {
            out_.unknown = true;
            return;
        }
        Reader inner(out_, depth_ + 1);
        inner.dir_changed_ = dir_changed_;
        inner.Read(script);
        dir_changed_ = dir_changed_ || inner.dir_changed_;
    }

    // Shared by every nested Reader; the scan itself belongs to scan_shell_command.
    ShellScan& out_;
    int depth_;
    // Once set, it stays true for the rest of this Reader.
    bool dir_changed_ = false;
};

}  // namespace

ShellScan scan_shell_command(const std::string& command) {
    // Each call starts a fresh scan; the top Reader starts at depth 0 with no directory change.
    ShellScan scan;
    Reader(scan, 0).Read(command);
    return scan;
}

}  // namespace orvex
