// The reading of git: the global options that move it or its work tree,
// the subcommands that only read, those that keep the work tree as it is,
// the configuration given on the line that runs commands, and what git runs
// for each submodule or rebased commit.
#include <algorithm>
#include <iterator>
#include <set>

#include "core/utils.h"
#include "gate/shell_scan_reader.h"

namespace orvex::scan_detail {

// Whether a text sends a command to the background or runs one beside
// another through a process substitution ("&", "<(", ">("; "&&", "2>&1",
// "&>" and "|&" do not). Quoted text may count too: it only makes the
// reading stricter.
bool runs_beside(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char before = i > 0 ? text[i - 1] : '\0';
        const char after = i + 1 < text.size() ? text[i + 1] : '\0';
        if ((text[i] == '<' || text[i] == '>') && after == '(') return true;
        if (text[i] != '&') continue;
        if (after == '&') {
            ++i;
        } else if (before != '>' && before != '<' && before != '|' && after != '>') {
            return true;
        }
    }
    return false;
}

// Commands of a line that may run after commands read after them, or
// again (ShellScan::reorders): a pipeline's, a loop's, a here-doc body's,
// and those find and xargs run.
void Reader::NoteOrder(const SimpleCommand& cmd) {
    if (cmd.piped || late_) out_.reorders = true;
    bool leading = true;
    for (const Word& w : cmd.words) {
        if (w.quoted) {
            leading = false;
            continue;
        }
        const std::string& t = w.text;
        const bool loop = t == "while" || t == "until" || t == "for" || t == "select";
        if ((leading && loop) || t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir" ||
            command_name(t) == "xargs") {
            out_.reorders = true;
            return;
        }
        leading = leading && is_prefix_keyword(t);
    }
}

// A command named git, or whose name only the shell knows, at words[k].
void Reader::GitCall(const std::vector<Word>& words, size_t k, const ShellWhere& where, bool from_input) {
    const Word& head = words[k];
    if (command_name(head.text) == "coproc" && !head.unknown()) {
        // The command it runs ("coproc git ...", "coproc NAME { git ...") is
        // read; what its input and output turn into is not.
        out_.words_unsure = true;
        size_t next = k + 1;
        if (next + 1 < words.size() && words[next + 1].text == "{") ++next;
        if (next < words.size() && words[next].text == "{") ++next;
        if (next < words.size()) GitCall(words, next, where, from_input);
        return;
    }
    const bool unread =
        head.unknown() || (head.glob_at != std::string::npos && head.text != "[" && head.text != "[[");
    if (command_name(head.text) != "git" && !unread) return;
    if (out_.git_calls.size() >= kMaxRecords) {
        // Past this a push would go unread.
        out_.truncated = true;
        return;
    }
    ShellGitCall call;
    call.program = Settled(head);
    for (size_t i = k + 1; i < words.size(); ++i) {
        Word w = Settled(words[i]);
        // find -exec and xargs -I put whatever they read in place of "{}".
        if (w.text.find("{}") != std::string::npos) {
            w.expansion = true;
            w.parts.clear();
        }
        call.args.push_back(std::move(w));
    }
    call.where = SettledWhere(where);
    call.more_args = from_input;
    call.in_order = in_order_;
    call.writers_before = out_.unnamed_writers;
    out_.git_calls.push_back(std::move(call));
    // A program the name stands for may be any program.
    if (unread) ++out_.unnamed_writers;
}

// Whether a program may write files whose names the reading does not get
// from its words: every program but those whose writes it names (and git,
// whose stores of configuration are read as such), and shells that run a
// script rather than code given on the line, which is read as commands.
bool writes_unnamed(const std::string& name, const std::vector<Word>& args) {
    static const std::set<std::string> named = {"git",   "truncate", "mv",   "cp",    "install", "dd",
                                                "rsync", "tee",      "sed",  "touch", "mkdir",   "mkfifo",
                                                "mknod", "ln",       "link", "find",  "crontab"};
    if (named.count(name) || deleting_commands().count(name) || changes_attributes(name)) return false;
    if (!is_shell(name)) return true;
    for (size_t i = 0; i < args.size() && is_option(args[i]); ++i) {
        const std::string& t = args[i].text;
        if (t[1] != '-' && AsciiLower(t).find('c') != std::string::npos) return false;
        if (t == "-o" || t == "-O") ++i;
    }
    return true;
}

// Configuration keys whose values git runs as commands, or that move
// the repository or its work tree elsewhere.
bool Reader::runs_command(const std::string& key) {
    static const char* const kParts[] = {"alias.",  "pager",  "editor",   "command",    "fsmonitor",   "hookspath",
                                         "askpass", "helper", "external", "textconv",   "driver",      "filter.",
                                         "program", "proxy",  "include",  "uploadpack", "receivepack", "difffilter",
                                         "hook",    "exec",   "worktree", "gitdir",     "bare"};
    const std::string k = AsciiLower(key);
    return std::any_of(std::begin(kParts), std::end(kParts),
                       [&](const char* part) { return k.find(part) != std::string::npos; });
}

// A git configuration value that runs as shell code.
void Reader::GitConfig(const std::string& key, const std::string& value) {
    if (runs_command(key) || (!value.empty() && value[0] == '!')) {
        out_.runtime = true;
        Nested(!value.empty() && value[0] == '!' ? value.substr(1) : value);
    }
}

void Reader::Git(const std::vector<Word>& args, const ShellWhere& where) {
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
bool Reader::keeps_work(const std::string& sub, const std::vector<Word>& rest) {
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

}  // namespace orvex::scan_detail
