// git's subcommands as the gate knows them, and git's global options. One
// table serves every rule: what a subcommand may do decides whether it
// counts as a writer before a push, whether it may discard work, reach a
// remote or move HEAD, and its options decide where its operands stand.
// Whatever the table does not name may do everything.
#include "gate/git_subcommands.h"

#include <algorithm>
#include <cstring>

namespace orvex {

namespace {

constexpr unsigned R = kGitOnlyReads;
constexpr unsigned H = kGitWritesRefs;
constexpr unsigned A = kGitWritesAnyRef | kGitWritesRefs;
constexpr unsigned S = kGitWritesState;
constexpr unsigned W = kGitWritesWorkTree;
constexpr unsigned F = kGitWritesFiles;
constexpr unsigned C = kGitRunsCode;
constexpr unsigned N = kGitReachesRemote;
constexpr unsigned M = kGitMovesHead;

// Options of the revision walk and of diff output that take a value, which
// the log family shares; "output" writes a file.
#define LOG_VALUED                                                                                                 \
    "max-count skip since after until before author committer grep grep-reflog format pretty decorate-refs "       \
    "decorate-refs-exclude encoding expand-tabs notes show-notes date min-parents max-parents glob branches tags " \
    "remotes exclude output output-indicator-new output-indicator-old output-indicator-context relative "          \
    "src-prefix dst-prefix line-prefix submodule word-diff word-diff-regex color-moved color-moved-ws "            \
    "diff-algorithm anchored find-object ignore-submodules inter-hunk-context abbrev stat stat-width "             \
    "stat-name-width stat-count stat-graph-width dirstat diff-filter rotate-to skip-to orderfile"
#define DIFF_VALUED                                                                                             \
    "output output-indicator-new output-indicator-old output-indicator-context relative src-prefix dst-prefix " \
    "line-prefix submodule word-diff word-diff-regex color-moved color-moved-ws diff-algorithm anchored "       \
    "find-object ignore-submodules inter-hunk-context abbrev stat stat-width stat-name-width stat-count "       \
    "stat-graph-width dirstat diff-filter rotate-to skip-to orderfile"

// name, effects, valued short, valued long, file long, file short, code long, code short, code optional
const GitSubcommand kTable[] = {
    {"add", 0, "", "chmod pathspec-from-file", "", "", "", 0, false},
    {"am", H | W, "CpS", "directory exclude include patch-format resolvemsg quoted-cr empty", "", "", "", 0, false},
    {"annotate", R, "LS", "contents reverse ignore-rev ignore-revs-file", "", "", "", 0, false},
    {"apply", W, "pC", "exclude include directory whitespace build-fake-ancestor", "build-fake-ancestor", "", "", 0,
     false},
    {"archive", R | F | N, "o", "format prefix output remote exec add-file add-virtual-file", "output", "o", "exec", 0,
     false},
    {"bisect", H | W | M | C, "", "term-old term-new term-good term-bad", "", "", "", 0, false},
    {"blame", R, "LS", "contents reverse ignore-rev ignore-revs-file", "", "", "", 0, false},
    {"branch", H, "u", "set-upstream-to sort format contains no-contains points-at merged no-merged", "", "", "", 0,
     false},
    {"bugreport", F, "os", "output-directory suffix", "output-directory", "o", "", 0, false},
    {"bundle", F, "", "", "", "", "", 0, false},
    {"cat-file", R, "", "batch-command", "", "", "", 0, false},
    {"check-attr", R, "", "source", "", "", "", 0, false},
    {"check-ignore", R, "", "", "", "", "", 0, false},
    {"check-mailmap", R, "", "mailmap-file mailmap-blob", "", "", "", 0, false},
    {"check-ref-format", R, "", "", "", "", "", 0, false},
    {"checkout", W | M | H, "bB", "orphan conflict pathspec-from-file", "", "", "", 0, false},
    {"checkout-index", W | F, "", "prefix stage", "prefix", "", "", 0, false},
    {"cherry", R, "", "abbrev", "", "", "", 0, false},
    {"cherry-pick", H | W, "mXs", "mainline strategy strategy-option cleanup", "", "", "", 0, false},
    {"clean", W, "e", "exclude", "", "", "", 0, false},
    {"clone", N | S | C, "obcj",
     "origin branch config depth reference reference-if-able separate-git-dir template shallow-since "
     "shallow-exclude jobs server-option filter bundle-uri upload-pack ref-format",
     "", "", "upload-pack", 'u', false},
    {"column", R, "", "command mode raw-mode width indent nl padding", "", "", "", 0, false},
    {"commit", H, "mcCFt",
     "message file reuse-message reedit-message fixup squash author date template cleanup trailer "
     "pathspec-from-file",
     "", "", "", 0, false},
    {"commit-graph", 0, "", "object-dir split max-commits size-multiple expire-time", "", "", "", 0, false},
    {"commit-tree", 0, "pmF", "", "", "", "", 0, false},
    {"config", S, "ft", "file blob type default value comment", "file", "f", "", 0, false},
    {"count-objects", R, "", "", "", "", "", 0, false},
    {"credential", C, "", "", "", "", "", 0, false},
    {"credential-cache", C, "", "timeout socket", "", "", "", 0, false},
    {"credential-store", F, "", "file", "file", "", "", 0, false},
    {"describe", R, "", "abbrev candidates match exclude dirty broken", "", "", "", 0, false},
    {"diagnose", F, "os", "output-directory suffix mode", "output-directory", "o", "", 0, false},
    {"diff", R | F, "OSGl", DIFF_VALUED, "output", "", "", 0, false},
    {"diff-files", R | F, "OSGl", DIFF_VALUED, "output", "", "", 0, false},
    {"diff-index", R | F, "OSGl", DIFF_VALUED, "output", "", "", 0, false},
    {"diff-tree", R | F, "OSGl", DIFF_VALUED, "output", "", "", 0, false},
    {"difftool", C, "tOSGlx", "tool extcmd", "", "", "extcmd", 'x', false},
    {"fast-export", F, "",
     "export-marks import-marks import-marks-if-exists signed-tags tag-of-filtered-object refspec anonymize-map "
     "reencode signed-commits",
     "export-marks output", "", "", 0, false},
    {"fast-import", A | S | F, "",
     "export-marks import-marks import-marks-if-exists cat-blob-fd date-format done max-pack-size big-file-threshold "
     "depth active-branches export-pack-edges rewrite-submodules-from rewrite-submodules-to",
     "export-marks export-pack-edges", "", "", 0, false},
    {"fetch", N | H | C, "jo",
     "upload-pack depth deepen shallow-since shallow-exclude refmap server-option jobs negotiation-tip "
     "recurse-submodules submodule-prefix filter",
     "", "", "upload-pack", 0, false},
    {"fetch-pack", N | C, "", "upload-pack exec depth shallow-since shallow-exclude", "", "", "upload-pack exec", 0,
     false},
    {"filter-branch", A | W | M | C, "d",
     "setup env-filter tree-filter index-filter parent-filter msg-filter commit-filter tag-name-filter "
     "subdirectory-filter original state-branch",
     "", "", "setup env-filter tree-filter index-filter parent-filter msg-filter commit-filter tag-name-filter", 0,
     false},
    {"fmt-merge-msg", R, "mF", "message file log", "", "", "", 0, false},
    {"for-each-ref", R, "", "format sort count points-at merged no-merged contains no-contains exclude", "", "", "", 0,
     false},
    {"format-patch", F, "ov",
     "output-directory start-number subject-prefix suffix in-reply-to to cc from attach inline signature "
     "signature-file base interdiff range-diff creation-factor description-file cover-from-description "
     "" DIFF_VALUED,
     "output-directory output", "o", "", 0, false},
    {"fsck", R, "", "", "", "", "", 0, false},
    {"gc", 0, "", "prune", "", "", "", 0, false},
    {"get-tar-commit-id", R, "", "", "", "", "", 0, false},
    {"grep", R | C, "efABCm", "max-depth threads context after-context before-context max-count", "", "",
     "open-files-in-pager", 'O', true},
    {"hash-object", 0, "t", "path", "", "", "", 0, false},
    {"help", R, "", "", "", "", "", 0, false},
    {"hook", C, "", "", "", "", "", 0, false},
    {"http-fetch", N, "", "index-pack-args", "", "", "", 0, false},
    {"http-push", N, "", "", "", "", "", 0, false},
    {"index-pack", F, "o", "keep", "", "o", "", 0, false},
    {"init", S, "b", "template separate-git-dir object-format ref-format initial-branch shared", "", "", "", 0, false},
    {"init-db", S, "b", "template separate-git-dir object-format ref-format initial-branch shared", "", "", "", 0,
     false},
    {"interpret-trailers", F, "", "trailer where if-exists if-missing", "", "", "", 0, false},
    {"log", R | F, "nOSGL", LOG_VALUED, "output", "", "", 0, false},
    {"ls-files", R, "xX", "exclude exclude-from exclude-per-directory format with-tree abbrev", "", "", "", 0, false},
    {"ls-remote", R | N | C, "o", "upload-pack exec server-option sort", "", "", "upload-pack exec", 0, false},
    {"ls-tree", R, "", "format abbrev", "", "", "", 0, false},
    {"mailinfo", F, "", "quoted-cr", "", "", "", 0, false},
    {"mailsplit", F, "o", "", "", "o", "", 0, false},
    {"maintenance", N | C, "", "task schedule scheduler config-file", "", "", "", 0, false},
    {"merge", H | W, "msXF", "message file strategy strategy-option cleanup into-name log", "", "", "", 0, false},
    {"merge-base", R, "", "", "", "", "", 0, false},
    {"merge-file", W | F, "Lp", "marker-size diff-algorithm object-id", "", "", "", 0, false},
    {"merge-index", W | C, "", "", "", "", "", 0, false},
    {"merge-tree", 0, "X", "merge-base strategy-option", "", "", "", 0, false},
    {"mergetool", W | C, "t", "tool", "", "", "", 0, false},
    {"mktag", 0, "", "", "", "", "", 0, false},
    {"mktree", 0, "", "", "", "", "", 0, false},
    {"multi-pack-index", 0, "", "object-dir batch-size", "", "", "", 0, false},
    {"mv", W, "", "", "", "", "", 0, false},
    {"name-rev", R, "", "refs exclude", "", "", "", 0, false},
    {"notes", H, "mFcC", "ref message file reuse-message reedit-message strategy", "", "", "", 0, false},
    {"pack-objects", F, "", "window depth window-memory max-pack-size threads unpack-unreachable filter", "", "", "", 0,
     false},
    {"pack-redundant", R, "", "", "", "", "", 0, false},
    {"pack-refs", 0, "", "include exclude", "", "", "", 0, false},
    {"patch-id", R, "", "", "", "", "", 0, false},
    {"prune", 0, "", "expire", "", "", "", 0, false},
    {"prune-packed", 0, "", "", "", "", "", 0, false},
    {"pull", N | H | W | M | C, "sXjo",
     "strategy strategy-option upload-pack depth deepen shallow-since shallow-exclude refmap server-option jobs "
     "negotiation-tip recurse-submodules filter",
     "", "", "upload-pack", 0, false},
    {"push", N | C, "o", "repo receive-pack exec recurse-submodules push-option", "", "", "receive-pack exec", 0,
     false},
    {"range-diff", R | F, "", "creation-factor notes " DIFF_VALUED, "output", "", "", 0, false},
    {"read-tree", W | F, "", "prefix index-output exclude-per-directory", "index-output", "", "", 0, false},
    {"rebase", H | W | M | C, "sXCS", "onto strategy strategy-option exec empty whitespace", "", "", "exec", 'x',
     false},
    {"receive-pack", A | S, "", "", "", "", "", 0, false},
    {"reflog", R | F, "nOSGL", LOG_VALUED " expire expire-unreachable", "output", "", "", 0, false},
    {"remote", S | N, "", "", "", "", "", 0, false},
    {"repack", 0, "", "window depth window-memory max-pack-size threads filter filter-to expire-to", "", "", "", 0,
     false},
    {"replace", A, "", "format", "", "", "", 0, false},
    {"request-pull", R | N, "", "", "", "", "", 0, false},
    {"rerere", 0, "", "", "", "", "", 0, false},
    {"reset", H | W, "", "pathspec-from-file", "", "", "", 0, false},
    {"restore", W, "s", "source conflict pathspec-from-file", "", "", "", 0, false},
    {"rev-list", R | F, "n", LOG_VALUED, "output", "", "", 0, false},
    {"rev-parse", R, "", "default prefix since after until before", "", "", "", 0, false},
    {"revert", H | W, "mXs", "mainline strategy strategy-option cleanup", "", "", "", 0, false},
    {"rm", W, "", "pathspec-from-file", "", "", "", 0, false},
    {"send-email", N | C | F, "",
     "to cc bcc from subject in-reply-to smtp-server smtp-server-port smtp-user smtp-encryption "
     "to-cmd cc-cmd header-cmd sendmail-cmd identity confirm suppress-cc",
     "", "", "to-cmd cc-cmd header-cmd sendmail-cmd", 0, false},
    {"send-pack", N | C, "", "receive-pack exec remote push-option", "", "", "receive-pack exec", 0, false},
    {"shortlog", R | F, "cw", LOG_VALUED, "output", "", "", 0, false},
    {"show", R | F, "nOSGL", LOG_VALUED, "output", "", "", 0, false},
    {"show-branch", R, "", "more reflog color", "", "", "", 0, false},
    {"show-index", R, "", "object-format", "", "", "", 0, false},
    {"show-ref", R, "", "abbrev exclude-existing", "", "", "", 0, false},
    {"sparse-checkout", W, "", "", "", "", "", 0, false},
    {"stage", 0, "", "chmod pathspec-from-file", "", "", "", 0, false},
    {"stash", H | W | F, "m", "message pathspec-from-file " LOG_VALUED, "output", "", "", 0, false},
    {"status", R, "u", "untracked-files ignore-submodules column find-renames", "", "", "", 0, false},
    {"stripspace", R, "", "", "", "", "", 0, false},
    {"submodule", S | N | W | C, "", "reference depth name branch jobs filter", "", "", "", 0, false},
    {"switch", W | M | H, "cC", "create force-create orphan conflict", "", "", "", 0, false},
    {"symbolic-ref", M | A, "m", "", "", "", "", 0, false},
    {"tag", H, "mFu", "message file local-user cleanup sort format contains no-contains points-at merged no-merged", "",
     "", "", 0, false},
    {"unpack-file", F, "", "", "", "", "", 0, false},
    {"unpack-objects", 0, "", "max-input-size", "", "", "", 0, false},
    {"update-index", 0, "", "chmod cacheinfo index-info info-only", "", "", "", 0, false},
    {"update-ref", A, "m", "", "", "", "", 0, false},
    {"update-server-info", 0, "", "", "", "", "", 0, false},
    {"upload-archive", R, "", "", "", "", "", 0, false},
    {"upload-pack", R, "", "timeout", "", "", "", 0, false},
    {"var", R, "", "", "", "", "", 0, false},
    {"verify-commit", R, "", "", "", "", "", 0, false},
    {"verify-pack", R, "", "", "", "", "", 0, false},
    {"verify-tag", R, "", "format", "", "", "", 0, false},
    {"version", R, "", "", "", "", "", 0, false},
    {"whatchanged", R | F, "nOSGL", LOG_VALUED, "output", "", "", 0, false},
    {"worktree", W | S | H, "bB", "reason", "", "", "", 0, false},
    {"write-tree", 0, "", "prefix", "", "", "", 0, false},
    // Helpers and scripts git ships: an alias of their name is never run.
    {"bisect--helper", kGitMayDoEverything, "", "", "", "", "", 0, false},
    {"checkout--worker", W, "", "", "", "", "", 0, false},
    {"credential-cache--daemon", C, "", "", "", "", "", 0, false},
    {"env--helper", R, "", "type default", "", "", "", 0, false},
    {"fsck-objects", R, "", "", "", "", "", 0, false},
    {"fsmonitor--daemon", C, "", "", "", "", "", 0, false},
    {"instaweb", C, "", "", "", "", "", 0, false},
    {"merge-one-file", W, "", "", "", "", "", 0, false},
    {"merge-ours", H | W, "", "", "", "", "", 0, false},
    {"merge-recursive", W, "", "", "", "", "", 0, false},
    {"merge-recursive-ours", W, "", "", "", "", "", 0, false},
    {"merge-recursive-theirs", W, "", "", "", "", "", 0, false},
    {"merge-subtree", W, "", "", "", "", "", 0, false},
    {"pickaxe", R, "LS", "contents reverse ignore-rev ignore-revs-file", "", "", "", 0, false},
    {"quiltimport", H | W, "", "author patches series", "", "", "", 0, false},
    {"remote-ext", N | C, "", "", "", "", "", 0, false},
    {"remote-fd", N, "", "", "", "", "", 0, false},
    {"submodule--helper", kGitMayDoEverything, "", "", "", "", "", 0, false},
    {"subtree", kGitMayDoEverything, "", "", "", "", "", 0, false},
    {"upload-archive--writer", R, "", "", "", "", "", 0, false},
    {"web--browse", C, "", "", "", "", "", 0, false},
};

#undef LOG_VALUED
#undef DIFF_VALUED

// Whether a long option as given may be one of the space-separated names.
bool may_be_one_of(const char* list, const std::string& given) {
    if (given.empty()) return false;
    return (std::string(" ") + list).find(" " + given) != std::string::npos;
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Whether the shell may split what a word expands to: an expansion
// outside double quotes.
bool expands_unquoted(const std::string& raw) {
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\\' && quote != '\'') {
            ++i;
        } else if (quote == 0 && (c == '\'' || c == '"')) {
            quote = c;
        } else if (c == quote) {
            quote = 0;
        } else if (quote == 0 && (c == '$' || c == '`')) {
            return true;
        }
    }
    return false;
}

// The literal text a word that the shell cannot split starts with, up to
// its first expansion: "v" for "v$v", "HEAD:feature/" for
// HEAD:"feature/$(date)"; empty where it may split or expand to names.
std::string literal_start(const ShellWord& word) {
    if (word.brace || word.ansi_c || word.glob_at != std::string::npos || expands_unquoted(word.raw)) return "";
    std::string out;
    bool done = false;
    char quote = 0;
    const std::string& raw = word.raw;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else if (!done) {
                out += c;
            }
            continue;
        }
        if (c == '\\' && i + 1 < raw.size()) {
            const char next = raw[++i];
            if (quote == '"' && std::string("$`\"\\\n").find(next) == std::string::npos && !done) out += '\\';
            if (!done) out += next;
            continue;
        }
        if (quote == 0 && (c == '\'' || c == '"')) {
            quote = c;
        } else if (quote == '"' && c == '"') {
            quote = 0;
        } else if (c == '$' || c == '`') {
            done = true;
        } else if (quote == 0 && out.empty() && !done && c == '~') {
            return "";
        } else if (!done) {
            out += c;
        }
    }
    return out;
}

}  // namespace

GitWord GitUnreadWord(const ShellWord& word) {
    GitWord out{std::nullopt, word.brace || expands_unquoted(word.raw), "", ""};
    if (!out.may_split) out.literal_start = literal_start(word);
    const size_t eq = word.text.find('=');
    if (!word.brace && word.text.rfind("--", 0) == 0 && eq < word.text.find_first_of("$`")) {
        out.option = word.text.substr(0, eq);
    }
    return out;
}

const GitSubcommand* FindGitSubcommand(const std::string& name) {
    for (const GitSubcommand& sub : kTable) {
        if (name == sub.name) return &sub;
    }
    return nullptr;
}

unsigned GitEffects(const std::string& name) {
    const GitSubcommand* sub = FindGitSubcommand(name);
    return sub ? sub->effects : kGitMayDoEverything;
}

bool GitLongMayBe(const std::string& given, const std::string& name) {
    if (given.empty() || given.size() > name.size()) return false;
    return name.compare(0, given.size(), given) == 0;
}

GitSubcommandWords ReadGitSubcommandWords(const GitSubcommand* sub, const std::vector<GitWord>& words) {
    GitSubcommandWords out;
    const char* valued_short = sub ? sub->valued_short : "";
    const char* valued_long = sub ? sub->valued_long : "";
    bool operands_only = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const GitWord& w = words[i];
        if (!w.text) {
            if (operands_only) {
                out.operands.push_back(i);
                continue;
            }
            // "--output=$F": that option, its value only the shell knows.
            if (starts_with(w.option, "--")) {
                GitOptionUse use;
                use.name = w.option.substr(2);
                use.is_long = true;
                use.valued = true;
                use.word = i;
                out.options.push_back(use);
                continue;
            }
            // An operand that cannot split and starts with a letter is no option.
            if (!w.may_split && !w.literal_start.empty() && w.literal_start[0] != '-') {
                out.operands.push_back(i);
                continue;
            }
            out.unknown = true;
            out.operands.push_back(i);
            continue;
        }
        const std::string& t = *w.text;
        if (operands_only || t.size() < 2 || t[0] != '-') {
            out.operands.push_back(i);
            continue;
        }
        if (t == "--" || t == "--end-of-options") {
            operands_only = true;
            continue;
        }
        // The value taken as the next word.
        const auto next = [&](GitOptionUse& use) {
            use.valued = true;
            if (i + 1 < words.size()) {
                const GitWord& v = words[++i];
                use.value = v.text;
                if (!v.text && v.may_split) out.unknown = true;
            }
        };
        if (t[1] == '-') {
            const auto eq = t.find('=');
            GitOptionUse use;
            use.name = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            use.is_long = true;
            use.word = i;
            if (eq != std::string::npos) {
                use.valued = true;
                use.value = t.substr(eq + 1);
            } else if (!starts_with(use.name, "no-") && may_be_one_of(valued_long, use.name)) {
                next(use);
            }
            out.options.push_back(use);
            continue;
        }
        for (size_t k = 1; k < t.size(); ++k) {
            GitOptionUse use;
            use.name = std::string(1, t[k]);
            use.word = i;
            const bool code = sub && sub->code_short != 0 && t[k] == sub->code_short;
            if (std::strchr(valued_short, t[k]) != nullptr || (code && !sub->code_optional)) {
                if (k + 1 < t.size()) {
                    use.valued = true;
                    use.value = t.substr(k + 1);
                } else {
                    next(use);
                }
                out.options.push_back(use);
                break;
            }
            if (code && k + 1 < t.size()) {
                use.valued = true;
                use.value = t.substr(k + 1);
                out.options.push_back(use);
                break;
            }
            out.options.push_back(use);
        }
    }
    return out;
}

std::vector<std::optional<std::string>> GitOptionValues(const GitSubcommandWords& read, const char* longs,
                                                        const char* shorts) {
    std::vector<std::optional<std::string>> out;
    for (const GitOptionUse& use : read.options) {
        const bool named = use.is_long ? may_be_one_of(longs, use.name)
                                       : (use.name.size() == 1 && std::strchr(shorts, use.name[0]) != nullptr);
        if (!named) continue;
        out.push_back(use.valued ? use.value : std::nullopt);
    }
    // A word in option position only the shell knows may be any of them.
    if (read.unknown && (*longs != '\0' || *shorts != '\0')) out.emplace_back(std::nullopt);
    return out;
}

GitGlobalOptions ReadGitGlobalOptions(const std::vector<GitWord>& words) {
    using Kind = GitGlobalOption::Kind;
    GitGlobalOptions out;
    size_t at = 0;
    for (; at < words.size(); ++at) {
        const GitWord& w = words[at];
        GitGlobalOption option{Kind::Plain, std::nullopt, false, at};
        if (!w.text) {
            // Only a value the shell gives, to an option named before it.
            if (w.may_split) {
                out.unknown = true;
                break;
            }
            option.value_unknown = true;
            if (w.option == "--git-dir") {
                option.kind = Kind::GitDir;
            } else if (w.option == "--work-tree") {
                option.kind = Kind::WorkTree;
            } else if (w.option == "--config-env") {
                option.kind = Kind::ConfigEnv;
            } else if (w.option == "--namespace") {
                option.kind = Kind::Namespace;
            } else if (w.option == "--exec-path") {
                option.kind = Kind::ExecPath;
            } else if (w.option == "--super-prefix" || w.option == "--attr-source") {
                option.kind = Kind::MovesRepository;
            } else if (!w.literal_start.empty() && w.literal_start[0] != '-') {
                // The subcommand itself, part of it only the shell knows.
                break;
            } else {
                out.unknown = true;
                break;
            }
            out.options.push_back(option);
            continue;
        }
        const std::string& t = *w.text;
        if (t.empty() || t[0] != '-') break;
        const auto eq = t.find('=');
        const std::string name = t.substr(0, eq);
        // The value: attached after "=" where git takes it so, else the next word.
        const auto take = [&](bool attachable) {
            if (attachable && eq != std::string::npos) {
                option.value = t.substr(eq + 1);
                return true;
            }
            if (at + 1 >= words.size()) {
                out.ends = true;  // git stops: the value is missing
                return false;
            }
            const GitWord& next = words[++at];
            option.value = next.text;
            option.value_unknown = !next.text;
            if (!next.text && next.may_split) {
                // What follows is the subcommand, unless the value splits.
                out.unknown = true;
                ++at;
                return false;
            }
            return true;
        };
        bool taken = true;
        if (t == "-C") {
            option.kind = Kind::Directory;
            taken = take(false);
        } else if (t == "-c") {
            option.kind = Kind::Config;
            taken = take(false);
        } else if (name == "--config-env") {
            option.kind = Kind::ConfigEnv;
            taken = take(true);
        } else if (name == "--git-dir") {
            option.kind = Kind::GitDir;
            taken = take(true);
        } else if (name == "--work-tree") {
            option.kind = Kind::WorkTree;
            taken = take(true);
        } else if (name == "--namespace") {
            option.kind = Kind::Namespace;
            taken = take(true);
        } else if (name == "--super-prefix" || name == "--attr-source") {
            option.kind = Kind::MovesRepository;
            taken = take(true);
        } else if (t == "--shallow-file") {
            option.kind = Kind::MovesRepository;
            taken = take(false);
        } else if (t == "--bare") {
            option.kind = Kind::Bare;
        } else if (starts_with(t, "--exec-path=")) {
            option.kind = Kind::ExecPath;
            option.value = t.substr(12);
        } else if (t == "--no-replace-objects") {
            option.kind = Kind::NoReplace;
        } else if (t == "-p" || t == "--paginate" || t == "-P" || t == "--no-pager" || t == "--literal-pathspecs" ||
                   t == "--glob-pathspecs" || t == "--noglob-pathspecs" || t == "--icase-pathspecs" ||
                   t == "--no-optional-locks" || t == "--no-lazy-fetch" || t == "--no-advice") {
            option.kind = Kind::Plain;
        } else if (t == "--exec-path" || t == "--html-path" || t == "--man-path" || t == "--info-path" ||
                   t == "--version" || t == "--help" || t == "-h" || t == "-v" || name == "--list-cmds") {
            out.ends = true;
        } else {
            // git refuses an option it does not know; a newer git may know it.
            out.unknown = true;
        }
        if (out.unknown || out.ends || !taken) break;
        out.options.push_back(option);
    }
    out.command = std::min(at, words.size());
    return out;
}

bool GitEditorWritesNothing(const std::string& editor) {
    size_t start = editor.find_first_not_of(" \t\n");
    if (start == std::string::npos) return false;
    size_t end = editor.find_last_not_of(" \t\n");
    const std::string word = editor.substr(start, end - start + 1);
    return word == "true" || word == ":" || word == "cat" || word == "/bin/true" || word == "/usr/bin/true" ||
           word == "/bin/cat" || word == "/usr/bin/cat";
}

}  // namespace orvex
