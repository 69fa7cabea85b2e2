// The reading of git: the global options that move it or its work tree,
// the subcommands that only read, those that keep the work tree as it is,
// the configuration given on the line that runs commands, and what git runs
// for each submodule or rebased commit.
// (Which of the gate's git files does what: git_subcommands.h.)
#include <algorithm>
#include <iterator>
#include <optional>
#include <set>

#include "core/utils.h"
#include "gate/git_ordinary_work.h"
#include "gate/git_remote_reading.h"
#include "gate/git_subcommands.h"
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
    // git under a dashed name (git-push) is read as git too.
    if (command_name(head.text) != "git" && command_name(head.text).rfind("git-", 0) != 0 && !unread) return;
    // Past this a push would go unread.
    if (Truncated(out_.git_calls.size() >= kMaxRecords)) return;
    ShellGitCall call;
    call.program = Settled(head);
    for (size_t i = k + 1; i < words.size(); ++i) {
        Word w = Settled(words[i]);
        // find -exec and xargs -I put whatever they read in place of "{}":
        // a name that may start with anything ("+x:main", "--force"), so
        // no literal text of the word is known either.
        if (w.text.find("{}") != std::string::npos) {
            w.expansion = true;
            w.parts.clear();
            w.raw = "$_";
        }
        call.args.push_back(std::move(w));
    }
    call.where = SettledWhere(where);
    if (git_elsewhere_) call.where.local.emplace_back().expansion = true;
    call.more_args = from_input;
    call.in_order = in_order_;
    call.writers_before = out_.unnamed_writers;
    call.step = ++out_.steps;
    if (!unread && !from_input) BranchWords(words, k, where, call);
    out_.git_calls.push_back(std::move(call));
    // A program the name stands for may be any program.
    if (unread) ++out_.unnamed_writers;
}

// Whether a text is, exactly, a substitution that prints the branch HEAD
// names: `$(git branch --show-current)`, `$(git rev-parse --abbrev-ref
// HEAD)`, `$(git symbolic-ref --short HEAD)`, or the same in backquotes.
bool names_current_branch(const std::string& text) {
    std::string inner;
    if (text.size() > 3 && text.rfind("$(", 0) == 0 && text.back() == ')') {
        inner = text.substr(2, text.size() - 3);
    } else if (text.size() > 2 && text.front() == '`' && text.back() == '`') {
        inner = text.substr(1, text.size() - 2);
    } else {
        return false;
    }
    std::vector<std::string> words;
    for (size_t at = inner.find_first_not_of(" \t"); at != std::string::npos;) {
        const size_t end = std::min(inner.find_first_of(" \t", at), inner.size());
        words.push_back(inner.substr(at, end - at));
        at = inner.find_first_not_of(" \t", end);
    }
    static const std::vector<std::vector<std::string>> kForms = {{"git", "branch", "--show-current"},
                                                                 {"git", "rev-parse", "--abbrev-ref", "HEAD"},
                                                                 {"git", "symbolic-ref", "--short", "HEAD"},
                                                                 {"git", "symbolic-ref", "--short", "-q", "HEAD"},
                                                                 {"git", "symbolic-ref", "-q", "--short", "HEAD"}};
    return std::find(kForms.begin(), kForms.end(), words) != kForms.end();
}

// Whether a word is the current branch: the substitution, or a variable
// this reader's shell has certainly set to one.
bool Reader::names_branch(const Word& w) const {
    if (depth_ != 0 || late_) return false;
    if (w.substitution && !w.brace && !w.ansi_c && !w.split_quoting && names_current_branch(w.text)) return true;
    return w.parts.size() == 1 && w.parts[0].variable && branch_set_.count(w.parts[0].text) > 0;
}

// The words of a git command at words[k] that name the current branch:
// the substitution itself, which runs where the line is, or a variable
// this reader's shell has certainly set to one before.
void Reader::BranchWords(const std::vector<Word>& words, size_t k, const ShellWhere& where,
                         ShellGitCall& call) const {
    if (depth_ != 0 || late_) return;
    for (size_t i = k + 1; i < words.size(); ++i) {
        const Word& w = words[i];
        if (w.substitution && !w.brace && !w.ansi_c && !w.split_quoting && names_current_branch(w.text)) {
            call.current_branch.push_back({i - k - 1, where.dirs, ""});
        } else if (w.parts.size() == 1 && w.parts[0].variable) {
            const auto set = branch_set_.find(w.parts[0].text);
            if (set != branch_set_.end()) call.current_branch.push_back({i - k - 1, set->second, set->first});
        }
    }
}

// Programs that run code of their own: a build's recipes, a package's
// scripts, a test suite, a toolchain's build scripts. What they write is
// their code's business, which the reading does not see; they could push
// by themselves as well, so a push after them is judged as it stands.
bool runs_own_code(const std::string& name) {
    static const std::set<std::string> names = {
        "make",  "gmake",   "cmake",  "ctest",   "ninja",  "meson", "bazel", "bazelisk", "gradle", "gradlew",
        "mvn",   "mvnw",    "ant",    "sbt",     "cargo",  "go",    "npm",   "npx",      "yarn",   "pnpm",
        "pnpx",  "bunx",    "deno",   "pip",     "pip3",   "pipx",  "poetry", "pdm",     "uv",     "uvx",
        "hatch", "tox",     "nox",    "pytest",  "rake",   "bundle", "composer", "dotnet", "swift", "mix",
        "just",  "java",    "perl",   "ruby",    "awk",    "gawk",  "mawk",  "nawk"};
    return names.count(name) > 0;
}

namespace {

// Whether a long option as given ("--outp=x") may be one of `names`
// (space-separated; curl and GNU tar take any unambiguous prefix), or is one.
std::string long_name(const std::string& given) {
    return given.substr(2, given.find('=') == std::string::npos ? std::string::npos : given.find('=') - 2);
}
bool may_be_long(const std::string& given, const char* names) {
    return GitLongMayBe(long_name(given), names);
}
bool is_long(const std::string& given, const char* names) {
    return listed(names, long_name(given));
}

// An option's value: the text of args[i] from `at` on (npos: nothing
// attached), else the next word, moving `i` to it; nullopt past the end.
std::optional<Word> option_value(const std::vector<Word>& args, size_t& i, size_t at) {
    if (at != std::string::npos) return value_word(args[i], args[i].text.substr(at));
    if (i + 1 < args.size()) return args[++i];
    return std::nullopt;
}

// The files tar writes: the archive where it creates, appends, updates or
// deletes, and what it removes after archiving; nullopt where it extracts
// (what it writes is in the archive), runs a program, or the reading is
// unsure.
std::optional<std::vector<Word>> tar_writes(const std::vector<Word>& args) {
    static const std::string kValued = "fCTXbgKLNVHIF";
    static const char* const kRunning =
        "use-compress-program to-command checkpoint-action info-script new-volume-script rsh-command rmt-command "
        "transform xform";
    std::string modes;
    bool remove = false;
    bool moves = false;
    std::optional<Word> archive;
    std::vector<Word> operands;
    const auto letter = [&](char c, const std::optional<Word>& value) {
        if (c == 'I' || c == 'F') return false;
        if (c == 'f' && value) archive = *value;
        if (c == 'C') moves = true;
        if (std::string("crtuxdA").find(c) != std::string::npos) modes += c;
        return true;
    };
    size_t i = 0;
    // Old style: the first word's letters, their values the words after it.
    if (!args.empty() && !args[0].text.empty() && args[0].text[0] != '-') {
        if (args[0].unknown()) return std::nullopt;
        size_t next = 1;
        for (char c : args[0].text) {
            std::optional<Word> value;
            if (kValued.find(c) != std::string::npos) {
                if (next >= args.size()) return std::nullopt;
                value = args[next++];
            }
            if (!letter(c, value)) return std::nullopt;
        }
        i = next;
    }
    bool only_operands = false;
    for (; i < args.size(); ++i) {
        const Word& w = args[i];
        const std::string& t = w.text;
        if (only_operands || !is_option(w)) {
            operands.push_back(w);
            continue;
        }
        if (w.unknown()) return std::nullopt;
        if (t == "--") {
            only_operands = true;
        } else if (t.rfind("--", 0) == 0) {
            if (may_be_long(t, kRunning)) return std::nullopt;
            const size_t eq = t.find('=');
            const bool attached = eq != std::string::npos;
            const auto value = [&] {
                return option_value(args, i, attached ? eq + 1 : eq);
            };
            if (is_long(t, "file")) {
                archive = value();
                if (!archive) return std::nullopt;
            } else if (is_long(t, "directory")) {
                moves = true;
                if (!value()) return std::nullopt;
            } else if (is_long(t, "create append update catenate concatenate delete")) {
                modes += 'c';
            } else if (is_long(t, "list diff compare")) {
                modes += 't';
            } else if (is_long(t, "remove-files")) {
                remove = true;
            } else if (may_be_long(t, "file directory create append update catenate concatenate delete extract get "
                                      "remove-files list diff compare")) {
                // An abbreviation the reading does not take apart.
                return std::nullopt;
            } else if (is_long(t, "exclude exclude-from files-from owner group mode mtime format label "
                                  "newer after-date suffix blocking-factor record-size")) {
                if (!attached) ++i;
            }
        } else {
            for (size_t k = 1; k < t.size(); ++k) {
                std::optional<Word> value;
                if (kValued.find(t[k]) != std::string::npos) {
                    value = option_value(args, i, k + 1 < t.size() ? k + 1 : std::string::npos);
                    if (!value) return std::nullopt;
                }
                if (!letter(t[k], value)) return std::nullopt;
                if (value) break;
            }
        }
    }
    if (modes.empty() || modes.find('x') != std::string::npos) return std::nullopt;
    std::vector<Word> files;
    if (modes.find_first_of("cruA") != std::string::npos && archive && archive->text != "-") files.push_back(*archive);
    if (remove) {
        if (moves) return std::nullopt;
        files.insert(files.end(), operands.begin(), operands.end());
    }
    return files;
}

// The files curl writes (its output, headers, cookies, traces; a remote
// name in the output folder); nullopt where it takes options from a file or
// names its output after what the server says.
std::optional<std::vector<Word>> curl_writes(const std::vector<Word>& args) {
    static const std::string kValued = "AbcCdDeEHKmoPQrtTuUwxXyYz";
    static const char* const kFiles =
        "output dump-header cookie-jar trace trace-ascii libcurl etag-save hsts alt-svc stderr";
    std::vector<Word> files;
    std::vector<Word> urls;
    std::optional<Word> folder;
    bool remote_name = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const Word& w = args[i];
        const std::string& t = w.text;
        if (!is_option(w)) {
            urls.push_back(w);
            continue;
        }
        if (w.unknown()) return std::nullopt;
        const size_t eq = t.find('=');
        const auto value = [&] {
            return option_value(args, i, eq == std::string::npos ? eq : eq + 1);
        };
        if (t.rfind("--", 0) == 0) {
            if (is_long(t, kFiles)) {
                const auto file = value();
                if (!file) return std::nullopt;
                files.push_back(*file);
            } else if (is_long(t, "output-dir")) {
                folder = value();
                if (!folder) return std::nullopt;
            } else if (is_long(t, "remote-name remote-name-all")) {
                remote_name = true;
            } else if (may_be_long(t, "config remote-header-name output-dir remote-name remote-name-all create-dirs") ||
                       may_be_long(t, kFiles)) {
                return std::nullopt;
            }
            continue;
        }
        for (size_t k = 1; k < t.size(); ++k) {
            const char c = t[k];
            if (c == 'K' || c == 'J') return std::nullopt;
            if (c == 'O') remote_name = true;
            if (kValued.find(c) == std::string::npos) continue;
            const auto v = option_value(args, i, k + 1 < t.size() ? k + 1 : std::string::npos);
            if (!v) return std::nullopt;
            if (c == 'o' || c == 'D' || c == 'c') files.push_back(*v);
            break;
        }
    }
    if (remote_name) {
        for (const Word& url : urls) {
            if (url.unknown()) return std::nullopt;
            std::string path = url.text.substr(0, url.text.find_first_of("?#"));
            const size_t scheme = path.find("://");
            if (scheme != std::string::npos) path = path.substr(std::min(path.size(), path.find('/', scheme + 3)));
            const std::string name = path.substr(path.find_last_of('/') + 1);
            if (name.empty()) return std::nullopt;
            const std::string dir = folder ? folder->text : ".";
            files.push_back(value_word(folder ? *folder : url, dir + "/" + name));
        }
    }
    for (Word& file : files) {
        if (file.text == "-") file.text = "/dev/stdout";
    }
    return files;
}

// Whether a path passes through a folder named .git.
bool names_git_folder(const std::string& text) {
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find('/', at), text.size());
        if (AsciiLower(text.substr(at, end - at)) == ".git") return true;
        at = end + 1;
    }
    return false;
}

bool relative_script(const std::string& head) {
    return head.find('/') != std::string::npos && head[0] != '/' && head[0] != '~';
}

}  // namespace

// What a program the reading knows only by name writes before a push: the
// places it names (ShellScan::named_writes), or places the reading cannot
// know (ShellScan::unnamed_writers). Programs whose writes are judged as
// such (git, whose stores of configuration are read as such, cp, tee, ...),
// shells and interpreters (their inline code is read as code), programs
// that run code of their own and the workspace's scripts count neither way.
void Reader::Writes(const Word& head, const std::string& name, const std::vector<Word>& args) {
    static const std::set<std::string> named = {"git",   "truncate", "mv",   "cp",    "install", "dd",
                                                "rsync", "tee",      "sed",  "touch", "mkdir",   "mkfifo",
                                                "mknod", "ln",       "link", "find",  "crontab"};
    if (named.count(name) || deleting_commands().count(name) || changes_attributes(name)) return;
    if (is_shell(name) || interpreter(name) || runs_own_code(name) || relative_script(head.text)) {
        // Unless it is told to work in the git directory (`cmake -E copy
        // cfg .git/config`).
        for (const Word& w : args) {
            const std::string text = w.text.substr(w.text.rfind('=', w.text.find('/')) + 1);
            if (!names_git_folder(text) || out_.named_writes.size() >= kMaxRecords) continue;
            out_.named_writes.push_back(Record(value_word(w, text), where_));
        }
        return;
    }
    std::optional<std::vector<Word>> files;
    if (name == "tar") files = tar_writes(args);
    if (name == "curl") files = curl_writes(args);
    if (!files) {
        ++out_.unnamed_writers;
        return;
    }
    for (const Word& file : *files) {
        if (is_harmless_output(file.text) && !file.unknown()) continue;
        if (Truncated(out_.named_writes.size() >= kMaxRecords)) return;
        out_.named_writes.push_back(Record(file, where_));
    }
}

// Configuration keys whose values git runs as commands (GitKeyRunsCode),
// aliases and includes, or keys that move the repository or its work tree
// elsewhere.
bool Reader::runs_command(const std::string& key) {
    static const char* const kParts[] = {"alias.", "include", "worktree", "gitdir", "bare"};
    const std::string k = AsciiLower(key);
    return GitKeyRunsCode(key) || std::any_of(std::begin(kParts), std::end(kParts),
                                              [&](const char* part) { return k.find(part) != std::string::npos; });
}

// A git configuration value that runs as shell code.
void Reader::GitConfig(const std::string& key, const std::string& value) {
    // An editor that writes nothing runs nothing of the line's.
    if (AsciiLower(key).find("editor") != std::string::npos && GitEditorWritesNothing(value)) return;
    if (runs_command(key) || (!value.empty() && value[0] == '!')) {
        out_.runtime = true;
        Nested(!value.empty() && value[0] == '!' ? value.substr(1) : value);
    }
}

// A word of the scan as git's option readers take it.
static GitWord git_word(const Word& w) {
    if (!w.unknown()) return GitWord{w.text, false, "", ""};
    return GitUnreadWord(w);
}

void Reader::Git(const std::vector<Word>& args, const ShellWhere& where) {
    using Kind = GitGlobalOption::Kind;
    ShellGitUse use;
    use.where = where;
    std::vector<GitWord> words;
    words.reserve(args.size());
    for (const Word& w : args) words.push_back(git_word(w));
    const GitGlobalOptions global = ReadGitGlobalOptions(words);
    // Options this reading does not know, and those that change the
    // programs or configuration git runs in ways it does not follow.
    if (global.unknown) out_.runtime = true;
    for (const GitGlobalOption& option : global.options) {
        const Word& w = args[option.word];
        const bool attached =
            w.text.find('=') != std::string::npos && option.kind != Kind::Directory && option.kind != Kind::Config;
        const auto value = [&]() -> std::optional<Word> {
            if (attached) return value_word(w, w.text.substr(w.text.find('=') + 1));
            if (option.word + 1 < args.size()) return args[option.word + 1];
            return std::nullopt;
        };
        switch (option.kind) {
            case Kind::Directory:
                ChangeDirectory();
                if (const auto dir = value()) use.where.local.push_back(*dir);
                break;
            case Kind::GitDir:
                ChangeDirectory();
                use.git_dir = true;
                break;
            case Kind::WorkTree:
                ChangeDirectory();
                if (const auto tree = value()) {
                    use.has_work_tree = true;
                    use.work_tree = *tree;
                }
                break;
            case Kind::Config:
                if (const auto setting = value()) {
                    const std::string& kv = setting->text;
                    const auto eq = kv.find('=');
                    GitConfig(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
                    if (eq != std::string::npos && AsciiLower(kv.substr(0, eq)) == "core.worktree") {
                        use.has_work_tree = true;
                        use.work_tree = value_word(*setting, kv.substr(eq + 1));
                    }
                }
                break;
            case Kind::ConfigEnv:
            case Kind::ExecPath:
            case Kind::MovesRepository:
                out_.runtime = true;
                break;
            case Kind::Bare:
            case Kind::Namespace:
            case Kind::NoReplace:
            case Kind::Plain:
                break;
        }
    }
    const size_t i = global.command;
    if (global.ends || i >= args.size()) return;
    const std::string sub = AsciiLower(args[i].text);
    const std::vector<Word> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    const std::vector<GitWord> rest_words(words.begin() + static_cast<long>(i) + 1, words.end());
    const GitSubcommand* known = FindGitSubcommand(sub);
    const GitSubcommandWords read = ReadGitSubcommandWords(known, rest_words);
    const size_t made = sub == "clone" ? 1 : 0;
    if ((sub == "clone" || sub == "init") && !read.unknown && read.operands.size() > made && Room()) {
        out_.repositories.push_back(SettledWhere(use.where));
        out_.repositories.back().local.push_back(Settled(rest[read.operands[made]]));
    }
    // Subcommands that only read may name any place, unless an option of
    // theirs names a file they write (git log --output=...).
    const unsigned effects = GitEffects(sub);
    const bool writes_file = known != nullptr && (effects & kGitWritesFiles) != 0 &&
                             !GitOptionValues(read, known->file_long, known->file_short).empty();
    if ((effects & kGitOnlyReads) != 0 && !writes_file && !args[i].unknown()) return;
    // What it is given must lie in the roots (commit messages are text, and
    // so is the current branch a push names).
    std::vector<Word> given;
    // A push's refspecs (its operands after the repository) name refs, not
    // places; so does the name of a branch or tag an ordinary form makes
    // ("git tag v$v"), which git refuses where it would leave refs/.
    std::vector<bool> ref_name(rest.size(), false);
    if (sub == "push" && !read.unknown) {
        for (size_t n = 1; n < read.operands.size(); ++n) ref_name[read.operands[n]] = true;
    }
    // (git's own subcommand as spelled: "TAG" would be an alias.)
    const auto ordinary =
        args[i].text == sub && !args[i].unknown() ? ReadGitOrdinaryWork(sub, rest_words) : std::nullopt;
    if (ordinary && ordinary->new_name) ref_name[*ordinary->new_name] = true;
    for (size_t j = 0; j < rest.size(); ++j) {
        const std::string& t = rest[j].text;
        if (ref_name[j] || (sub == "push" && names_branch(rest[j]))) continue;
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
    if (args[i].unknown() || !keeps_work(sub, rest)) {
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
        }
    }
    if (sub == "rebase") {
        for (const GitOptionUse& o : read.options) {
            const bool exec = o.is_long ? o.name.size() >= 2 && GitLongMayBe(o.name, "exec") : o.name == "x";
            if (exec && o.value) Nested(*o.value);
        }
    }
    // Its paths are named from where git works.
    const auto target = [&](const Word& w) { TargetIn(w, use.where); };
    if (sub == "clean") {
        const size_t first = out_.targets.size();
        Word here;
        here.text = ".";
        target(here);
        Operands(rest, {"-e", "--exclude"}, target);
        for (size_t n = first; n < out_.targets.size(); ++n) out_.targets[n].keeps_git_dirs = true;
    } else if (sub == "rm") {
        Operands(rest, {}, target);
    }
}

// Whether a git subcommand leaves the work tree as it is: it only adds
// to the repository, lists, or starts a branch where the work is.
bool Reader::keeps_work(const std::string& sub, const std::vector<Word>& rest) {
    if ((GitEffects(sub) & kGitWritesWorkTree) == 0) return true;
    if (rest.empty() || rest[0].unknown()) return false;
    if (sub == "stash") return rest[0].text == "list" || rest[0].text == "show";
    // checkout -b NAME [START], switch -c NAME [START], quiet or not
    // (-q apart or in the cluster, "-qc"): a switch git refuses where it
    // would lose changes.
    const char letter = sub == "checkout" ? 'b' : sub == "switch" ? 'c' : 0;
    size_t at = 0;
    bool creates = false;
    for (; at < rest.size() && !creates; ++at) {
        const Word& w = rest[at];
        if (w.unknown()) return false;
        const std::string& t = w.text;
        if (t == "--quiet") continue;
        creates = letter != 0 &&
                  (t == std::string("-") + letter || (sub == "switch" && t == "--create") ||
                   (t.size() >= 2 && t[0] == '-' && t.back() == letter && t.find_first_not_of('q', 1) == t.size() - 1));
        if (!creates && !(t.size() >= 2 && t[0] == '-' && t.find_first_not_of('q', 1) == std::string::npos)) {
            return false;
        }
    }
    if (!creates || rest.size() - at < 1 || rest.size() - at > 2) return false;
    return std::none_of(rest.begin() + static_cast<long>(at), rest.end(),
                        [](const Word& w) { return is_option(w) || w.unknown(); });
}

}  // namespace orvex::scan_detail
