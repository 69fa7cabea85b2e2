// git's own option readers decide what a word means, so this one follows
// them: global options before the command (handle_options in git.c), long
// options that may be abbreviated to any prefix and negated with "no-",
// short ones that cluster and take a value attached or as the next word
// (parse-options.c), refspecs of push and send-pack, aliases looked up
// after builtins (the last definition wins there; here every definition
// any file or the command line gives counts).
#include "gate/git_remote_reading.h"
#include "gate/git_remote_call.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/utils.h"
#include "gate/git_repository.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

constexpr int kRiskAllowedVerdict = 0;
constexpr int kRiskHighVerdict = 1;
// Aliases that expand to aliases: git stops at loops, this reading at a
// depth no real configuration reaches.
constexpr int kMaxAliasDepth = 8;
// Aliases one reader expands at most: every definition counts, so a few
// aliases defined many times could otherwise multiply without end.
constexpr size_t kMaxAliasExpansions = 256;
// Submodules within submodules a recursing push is followed into.
constexpr int kMaxSubmoduleDepth = 4;

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Whether `name` is one of the space-separated names of `list`.
bool listed(const char* list, const std::string& name) {
    return !name.empty() && name.find(' ') == std::string::npos &&
           (std::string(" ") + list + " ").find(" " + name + " ") != std::string::npos;
}

// git's builtin commands and the scripts it ships beside them: an alias of
// the same name is never run. push, send-pack and for-each-repo are read on
// their own.
bool is_builtin(const std::string& name) {
    if (listed("bisect filter-branch instaweb mergetool quiltimport request-pull submodule subtree web--browse",
               name)) {
        return true;
    }
    return listed(
        "add am annotate apply archive bisect--helper blame branch bugreport bundle cat-file check-attr "
        "check-ignore check-mailmap check-ref-format checkout checkout--worker checkout-index cherry cherry-pick "
        "clean clone column commit commit-graph commit-tree config count-objects credential credential-cache "
        "credential-cache--daemon credential-store describe diagnose diff diff-files diff-index diff-tree "
        "difftool env--helper fast-export fast-import fetch fetch-pack fmt-merge-msg for-each-ref format-patch "
        "fsck fsck-objects fsmonitor--daemon gc get-tar-commit-id grep hash-object help hook index-pack init "
        "init-db interpret-trailers log ls-files ls-remote ls-tree mailinfo mailsplit maintenance merge "
        "merge-base merge-file merge-index merge-ours merge-recursive merge-recursive-ours "
        "merge-recursive-theirs merge-subtree merge-tree mktag mktree multi-pack-index mv name-rev notes "
        "pack-objects pack-redundant pack-refs patch-id pickaxe prune prune-packed pull range-diff read-tree "
        "rebase receive-pack reflog remote remote-ext remote-fd repack replace rerere reset restore rev-list "
        "rev-parse revert rm shortlog show show-branch show-index show-ref sparse-checkout stage stash status "
        "stripspace submodule--helper switch symbolic-ref tag unpack-file unpack-objects update-index "
        "update-ref update-server-info upload-archive upload-archive--writer upload-pack var verify-commit "
        "verify-pack verify-tag version whatchanged worktree write-tree",
        name);
}

struct LongOption {
    const char* name;
    bool rewrites;  // may rewrite or delete a remote's refs, or its effect cannot be read
    bool valued;    // takes a value, as the next word when none is attached
};

// How a command that sends refs takes its options.
struct SendOptions {
    std::vector<LongOption> longs;
    std::string flags;      // short options that change no ref
    std::string rewriting;  // short options that force or delete
    char valued = 0;        // the short option that takes a value ("-o")
};

const SendOptions& push_options() {
    static const SendOptions options{{{"verbose", false, false},
                                      {"quiet", false, false},
                                      {"repo", false, true},
                                      {"all", false, false},
                                      {"mirror", true, false},
                                      {"delete", true, false},
                                      {"tags", false, false},
                                      {"dry-run", false, false},
                                      {"porcelain", false, false},
                                      {"force", true, false},
                                      {"force-with-lease", true, false},
                                      {"force-if-includes", true, false},
                                      {"recurse-submodules", false, true},
                                      {"thin", false, false},
                                      {"receive-pack", true, true},
                                      {"exec", true, true},
                                      {"set-upstream", false, false},
                                      {"progress", false, false},
                                      {"prune", true, false},
                                      {"no-verify", false, false},
                                      {"verify", false, false},
                                      {"follow-tags", false, false},
                                      {"signed", false, false},
                                      {"atomic", false, false},
                                      {"push-option", false, true},
                                      {"ipv4", false, false},
                                      {"ipv6", false, false},
                                      {"help", false, false}},
                                     "vqnu46h",
                                     "fd",
                                     'o'};
    return options;
}

const SendOptions& send_pack_options() {
    // --stdin takes the refs from the input, which the reading cannot see.
    static const SendOptions options{{{"verbose", false, false},
                                      {"quiet", false, false},
                                      {"receive-pack", true, true},
                                      {"exec", true, true},
                                      {"remote", false, true},
                                      {"all", false, false},
                                      {"dry-run", false, false},
                                      {"mirror", true, false},
                                      {"force", true, false},
                                      {"signed", false, false},
                                      {"push-option", false, true},
                                      {"progress", false, false},
                                      {"thin", false, false},
                                      {"atomic", false, false},
                                      {"stateless-rpc", false, false},
                                      {"stdin", true, false},
                                      {"helper-status", false, false},
                                      {"force-with-lease", true, false},
                                      {"force-if-includes", true, false},
                                      {"help", false, false}},
                                     "vqnh",
                                     "f",
                                     0};
    return options;
}

const SendOptions& http_push_options() {
    static const SendOptions options{{{"all", false, false},
                                      {"force", true, false},
                                      {"dry-run", false, false},
                                      {"helper-status", false, false},
                                      {"verbose", false, false},
                                      {"stdin", true, false}},
                                     "",
                                     "dD",
                                     0};
    return options;
}

// Whether the words after push, send-pack or http-push may rewrite or
// delete a remote's refs, or cannot be read.
bool words_rewrite(const SendOptions& options, const std::vector<GitWord>& words) {
    // The value taken as the next word: one the shell may split could hold more words.
    const auto skip_value = [&](size_t& i) {
        return ++i < words.size() && !words[i].text && words[i].may_split;
    };
    bool operands_only = false;
    for (size_t i = 0; i < words.size(); ++i) {
        if (!words[i].text) return true;
        const std::string& t = *words[i].text;
        if (!operands_only && (t == "--" || t == "--end-of-options")) {
            operands_only = true;
            continue;
        }
        if (!operands_only && t.size() > 2 && t[0] == '-' && t[1] == '-') {
            const auto eq = t.find('=');
            const std::string name = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            // An exact name is that option; a prefix is every option it starts.
            std::vector<const LongOption*> matches;
            for (const LongOption& o : options.longs) {
                if (name == o.name) matches = {&o};
                if (name == o.name) break;
                if (!name.empty() && std::string(o.name).rfind(name, 0) == 0) matches.push_back(&o);
            }
            if (matches.empty()) {
                // Negated, it changes nothing; otherwise git refuses it, or
                // a git newer than this reading knows it.
                if (starts_with(name, "no-")) continue;
                return true;
            }
            if (std::any_of(matches.begin(), matches.end(), [](const LongOption* o) { return o->rewrites; })) {
                return true;
            }
            // Ambiguous, git refuses it: read on anyway.
            if (matches.size() == 1 && matches[0]->valued && eq == std::string::npos && skip_value(i)) return true;
            continue;
        }
        if (!operands_only && t.size() > 1 && t[0] == '-') {
            for (size_t k = 1; k < t.size(); ++k) {
                const char c = t[k];
                if (options.rewriting.find(c) != std::string::npos) return true;
                if (options.valued != 0 && c == options.valued) {
                    if (k + 1 == t.size() && skip_value(i)) return true;
                    break;
                }
                if (options.flags.find(c) == std::string::npos) return true;
            }
            continue;
        }
        // "+src:dst" forces; ":dst" deletes.
        if (!t.empty() && (t[0] == '+' || t[0] == ':')) return true;
    }
    return false;
}

// Whether a configuration entry makes a push rewrite or delete a remote's
// refs: a remote's forcing or deleting push refspec, its mirror setting, a
// receive-pack program for it; on the command line any push.* setting too.
bool rewrites(const GitConfigEntry& entry, bool command_line) {
    const auto first = entry.key.find('.');
    const auto last = entry.key.rfind('.');
    const std::string section = entry.key.substr(0, first);
    if (section == "push") return command_line;
    if (section != "remote" || first == std::string::npos || first == last) return false;
    const std::string name = entry.key.substr(last + 1);
    if (name == "receivepack") return true;
    if (name != "push" && name != "mirror") return false;
    if (entry.unknown || !entry.value) return true;
    const std::string value = AsciiLower(*entry.value);
    if (name == "push") return !value.empty() && (value[0] == '+' || value[0] == ':');
    return !(value.empty() || value == "false" || value == "no" || value == "off" || value == "0");
}

// A word for the shell, as it was given.
std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Shell code of a program word and the arguments git passes it as they are.
std::optional<std::string> shell_command(const std::vector<GitWord>& words) {
    if (words.empty() || !words.front().text) return std::nullopt;
    std::string code = *words.front().text;
    for (size_t i = 1; i < words.size(); ++i) {
        if (!words[i].text) return std::nullopt;
        code += " " + shell_quoted(*words[i].text);
    }
    return code;
}

bool one_of(const char* list, char c) {
    return c != '\0' && std::strchr(list, c) != nullptr;
}

// Whether a command may talk to a remote, so that what it runs, the
// configuration it reads or its words decide what happens there.
bool reaches_remote(const std::string& sub, const std::vector<GitWord>& rest) {
    if (listed("push fetch pull clone ls-remote send-pack fetch-pack http-push http-fetch request-pull maintenance "
               "for-each-repo",
               sub)) {
        return true;
    }
    const auto first = std::find_if(rest.begin(), rest.end(),
                                    [](const GitWord& w) { return !w.text || w.text->empty() || (*w.text)[0] != '-'; });
    const std::string action = first == rest.end() ? "" : first->text.value_or("?");
    const auto has = [&](const char* option) {
        return std::any_of(rest.begin(), rest.end(),
                           [&](const GitWord& w) { return !w.text || starts_with(*w.text, option); });
    };
    if (sub == "archive") return has("--r");
    if (sub == "remote") return action == "?" || listed("update prune show set-head", action) || has("-f");
    if (sub == "submodule") return action == "?" || listed("update add sync", action);
    return false;
}

// Whether a word names the ext transport, whose URLs are commands: a URL
// ("ext::sh -c ..."), one a setting is given ("remote.x.url=ext::..."), or
// a URL rewrite ("url.ext::....insteadOf"). A message or a pattern that
// mentions it ("-m 'ext:: URLs'", "--grep=ext::") names nothing.
bool names_ext(const std::string& text) {
    const std::string lower = AsciiLower(text);
    const bool option = starts_with(lower, "-");
    for (size_t at = lower.find("ext::"); at != std::string::npos; at = lower.find("ext::", at + 1)) {
        if (at == 0 || (!option && (lower[at - 1] == '=' || lower[at - 1] == '.'))) return true;
    }
    return false;
}

// Whether a setting lets git use the ext transport (it never does by default).
bool allows_ext(const GitConfigEntry& entry) {
    const std::string key = AsciiLower(entry.key);
    if (key != "protocol.ext.allow" && key != "protocol.allow") return false;
    return entry.unknown || !entry.value || AsciiLower(*entry.value) != "never";
}

bool mentions_ext(const GitConfigEntry& entry) {
    return allows_ext(entry) || names_ext(entry.key) || (entry.value && names_ext(*entry.value));
}

// Configuration keys whose values git runs as programs or shell code
// (aliases are read where they are run).
bool runs_code(const std::string& key) {
    static const char* const kParts[] = {"editor",      "pager",     "command", "cmd",     "askpass",  "helper",
                                         "external",    "textconv",  "driver",  "program", "gitproxy", "uploadpack",
                                         "receivepack", "fsmonitor", "filter.", "tunnel",  "sendmail", "smtpserver"};
    const std::string k = AsciiLower(key);
    if (starts_with(k, "alias.") || IsGitInclude(k)) return false;
    return std::any_of(std::begin(kParts), std::end(kParts),
                       [&](const char* part) { return k.find(part) != std::string::npos; });
}

// The program a piece of shell code starts with, as git's splitting reads it.
std::string program_of(const std::string& code) {
    const auto words = SplitGitAlias(code);
    if (!words || words->empty()) return "";
    const std::string& program = words->front();
    const auto slash = program.find_last_of('/');
    return program.substr(slash == std::string::npos ? 0 : slash + 1);
}

bool runs_ssh(const std::string& code) {
    return program_of(code) == "ssh";
}

// ssh with options that only choose how it connects: what git hands it
// (the host, the command run there) is git's transport, judged as the
// command that sends or fetches, not as code of the line's.
bool plain_ssh(const std::string& code) {
    // Options that run nothing and read no further configuration.
    static const char* const kQuiet =
        "identityfile identitiesonly stricthostkeychecking userknownhostsfile globalknownhostsfile port user "
        "connecttimeout connectionattempts batchmode serveraliveinterval serveralivecountmax loglevel compression "
        "addkeystoagent hostkeyalias hostname ciphers macs kexalgorithms hostkeyalgorithms pubkeyacceptedkeytypes "
        "pubkeyacceptedalgorithms pubkeyauthentication passwordauthentication preferredauthentications "
        "kbdinteractiveauthentication ipqos tcpkeepalive updatehostkeys hashknownhosts checkhostip "
        "addressfamily certificatefile verifyhostkeydns numberofpasswordprompts";
    if (code.find_first_of(";&|<>()$`\n*?[{\\") != std::string::npos || !runs_ssh(code)) return false;
    const auto words = SplitGitAlias(code);
    for (size_t i = 1; i < words->size(); ++i) {
        const std::string& w = (*words)[i];
        if (w.size() < 2 || w[0] != '-') return false;
        for (size_t k = 1; k < w.size(); ++k) {
            const char c = w[k];
            if (one_of("46AaCKkNnqTtvXxYy", c)) continue;
            if (!one_of("iplcmJbo", c)) return false;
            std::string value = w.substr(k + 1);
            if (value.empty()) {
                if (++i >= words->size()) return false;
                value = (*words)[i];
            }
            if (c == 'o' && !listed(kQuiet, AsciiLower(value.substr(0, value.find_first_of("= \t"))))) return false;
            break;
        }
    }
    return true;
}

// Options whose values a git command runs as shell code.
struct CodeOptions {
    const char* command;
    const char* longs;   // long names, space-separated (abbreviations count)
    char short_name;     // their short form, if any
    bool optional;       // the value is optional, taken only attached ("-Ocmd", "--open-files-in-pager=cmd")
    const char* valued;  // other short options with a value: the rest of their word, else the next word
};

const CodeOptions* code_options(const std::string& sub) {
    static const CodeOptions kTable[] = {
        {"difftool", "extcmd", 'x', false, "tUOSGl"},
        {"grep", "open-files-in-pager", 'O', true, "efABCm"},
        {"rebase", "exec", 'x', false, "sXCS"},
        {"fetch", "upload-pack", 0, false, "jo"},
        {"pull", "upload-pack", 0, false, "sXjo"},
        {"clone", "upload-pack", 'u', false, "obcj"},
        {"ls-remote", "upload-pack exec", 0, false, "o"},
        {"fetch-pack", "upload-pack exec", 0, false, ""},
        {"archive", "exec", 0, false, "o"},
        {"push", "receive-pack exec", 0, false, "o"},
        {"send-pack", "receive-pack exec", 0, false, ""},
        {"filter-branch",
         "setup env-filter tree-filter index-filter parent-filter msg-filter commit-filter tag-name-filter", 0, false,
         ""},
        {"send-email", "to-cmd cc-cmd header-cmd sendmail-cmd", 0, false, ""},
    };
    for (const CodeOptions& options : kTable) {
        if (sub == options.command) return &options;
    }
    return nullptr;
}

// Whether a long option as given ("exe" for "exec") is one of `longs`.
bool names_long(const char* longs, const std::string& name) {
    if (name.empty() || starts_with(name, "no-")) return false;
    const std::string list = std::string(" ") + longs;
    return list.find(" " + name) != std::string::npos;
}

// The remote a push's words name: its first operand, unless it is a URL or
// a path (nullopt: none, or not readable).
std::optional<std::string> remote_operand(const std::vector<GitWord>& words) {
    for (size_t i = 0; i < words.size(); ++i) {
        if (!words[i].text) return std::nullopt;
        const std::string& t = *words[i].text;
        if (t == "--") {
            if (i + 1 < words.size() && words[i + 1].text) return remote_operand({words[i + 1]});
            return std::nullopt;
        }
        if (t.size() > 1 && t[0] == '-') {
            // Options whose value may be the next word.
            if (t == "-o" || t == "--repo" || t == "--receive-pack" || t == "--exec" || t == "--push-option" ||
                t == "--recurse-submodules") {
                ++i;
            }
            continue;
        }
        if (t.empty() || t.find('/') != std::string::npos || t.find(':') != std::string::npos || t == "." ||
            t == "..") {
            return std::nullopt;
        }
        return t;
    }
    return std::nullopt;
}

// A boolean setting git reads as false ("false", "no", "off", "0", empty).
bool false_value(const GitConfigEntry& entry) {
    if (entry.unknown || !entry.value) return false;
    const std::string v = AsciiLower(*entry.value);
    return v.empty() || v == "false" || v == "no" || v == "off" || v == "0";
}

// What the last --recurse-submodules of a push's words says: true where git
// runs a push in submodules (on-demand, only, a value the reading cannot
// read), false where it does not (no, check); nullopt where none is given.
std::optional<bool> recurse_option(const std::vector<GitWord>& words) {
    std::optional<bool> out;
    // Abbreviated to at least "recu", as "re" and "rec" are ambiguous.
    const auto names = [](const std::string& name) {
        return name.size() >= 4 && std::string("recurse-submodules").rfind(name, 0) == 0;
    };
    for (size_t i = 0; i < words.size(); ++i) {
        if (!words[i].text) {
            if (starts_with(words[i].option, "--") && names(words[i].option.substr(2))) out = true;
            continue;
        }
        const std::string& t = *words[i].text;
        if (t == "--") break;
        if (!starts_with(t, "--")) continue;
        const auto eq = t.find('=');
        const std::string name = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (starts_with(name, "no-") && names(name.substr(3))) {
            out = false;
            continue;
        }
        if (!names(name)) continue;
        std::optional<std::string> value;
        if (eq != std::string::npos) {
            value = t.substr(eq + 1);
        } else if (i + 1 < words.size()) {
            value = words[++i].text;
        }
        if (!value) {
            out = true;
            continue;
        }
        const std::string v = AsciiLower(*value);
        out = !(v == "check" || v == "no" || v == "false" || v == "off" || v == "0");
    }
    return out;
}

// Whether the settings make a push recurse into submodules by default:
// push.recurseSubmodules other than no or check, submodule.recurse true.
bool recurses_by_default(const std::vector<GitConfigEntry>& entries) {
    return std::any_of(entries.begin(), entries.end(), [](const GitConfigEntry& e) {
        if (e.key == "submodule.recurse") return !false_value(e);
        if (e.key != "push.recursesubmodules") return false;
        return !false_value(e) && !(e.value && AsciiLower(*e.value) == "check");
    });
}
}  // namespace

GitVariable ClassifyGitVariable(const std::string& name) {
    if (listed("GIT_EDITOR GIT_SEQUENCE_EDITOR EDITOR VISUAL GIT_PAGER PAGER GIT_EXTERNAL_DIFF GIT_SSH GIT_SSH_COMMAND "
               "GIT_PROXY_COMMAND GIT_ASKPASS",
               name)) {
        return GitVariable::Code;
    }
    if (name == "GIT_EXEC_PATH" || name == "SSH_ASKPASS") return GitVariable::Programs;
    return GitVariable::Other;
}

bool MovesGitRepository(const std::string& name) {
    // GIT_NO_REPLACE_OBJECTS and GIT_CEILING_DIRECTORIES only make git
    // read less, or find no repository.
    return listed(
        "GIT_COMMON_DIR GIT_GRAFT_FILE GIT_REPLACE_REF_BASE GIT_OBJECT_DIRECTORY GIT_DISCOVERY_ACROSS_FILESYSTEM "
        "GIT_WORK_TREE",
        name);
}


GitRemoteReader::GitRemoteReader(GitLine line, Resolve resolve, ShellCode shell)
    : line_(std::move(line)), resolve_(std::move(resolve)), shell_(std::move(shell)) {}

GitRemoteReader::Call GitRemoteReader::StartCall(const std::optional<fs::path>& dir, const GitCallContext& context) {
    Call call;
    call.dir = dir;
    call.context = context;
    // Hooks, aliases and submodules too.
    for (const GitConfigEntry& entry : line_.environment) AddCommandLine(entry, call);
    if (line_.environment_unknown) call.command_line_unknown = true;
    return call;
}

void GitRemoteReader::AddCommandLine(const GitConfigEntry& entry, Call& call) {
    call.command_line.push_back(entry);
    if (!IsGitInclude(entry.key)) return;
    const auto included = entry.value && !entry.unknown ? files_.ReadIncluded(*entry.value) : std::nullopt;
    if (!included) {
        call.command_line_unknown = true;
        return;
    }
    call.command_line.insert(call.command_line.end(), included->begin(), included->end());
}

bool GitRemoteReader::ReadGlobalOptions(const std::vector<GitWord>& args, Call& call, size_t& at) {
    for (; at < args.size(); ++at) {
        if (!args[at].text) {
            // Only a value the shell gives, to an option that names no
            // command and no configuration.
            const std::string& option = args[at].option;
            if (args[at].may_split) return false;
            if (option == "--git-dir") {
                call.git_dir_unknown = true;
            } else if (option == "--work-tree") {
                call.work_tree_moved = true;
            } else if (option == "--config-env") {
                call.command_line_unknown = true;
            } else if (option != "--work-tree" && option != "--namespace" && option != "--super-prefix" &&
                       option != "--attr-source" && option != "--exec-path") {
                return false;
            }
            continue;
        }
        const std::string& t = *args[at].text;
        if (t.empty() || t[0] != '-') return true;
        const auto eq = t.find('=');
        const std::string name = t.substr(0, eq);
        // The option's value, attached after "=" or the next word; false
        // when the shell may split it into more words.
        std::optional<std::string> value;
        const auto take = [&](bool attachable) {
            if (attachable && eq != std::string::npos) {
                value = t.substr(eq + 1);
                return true;
            }
            if (at + 1 >= args.size()) {
                call.ends = true;  // git stops: the value is missing
                return true;
            }
            const GitWord& next = args[++at];
            value = next.text;
            return next.text || !next.may_split;
        };
        if (t == "-C") {
            if (!take(false)) return false;
            if (!value) {
                call.dir.reset();
            } else if (!value->empty() && call.dir) {
                call.dir = resolve_(*value, *call.dir);
            }
        } else if (t == "-c") {
            if (!take(false)) return false;
            if (value) {
                AddCommandLine(GitCommandLineEntry(*value), call);
            } else {
                call.command_line_unknown = true;
            }
        } else if (name == "--config-env") {
            if (!take(true)) return false;
            const auto split = value ? value->rfind('=') : std::string::npos;
            if (!value) {
                call.command_line_unknown = true;
            } else if (split == std::string::npos) {
                call.ends = true;  // git refuses it
            } else {
                GitConfigEntry entry;
                entry.key = GitConfigKey(value->substr(0, split));
                const auto known = line_.variables.find(value->substr(split + 1));
                if (known == line_.variables.end()) {
                    entry.unknown = true;
                    AddCommandLine(entry, call);
                } else {
                    for (const std::string& v : known->second) {
                        entry.value = v;
                        AddCommandLine(entry, call);
                    }
                }
            }
        } else if (name == "--git-dir") {
            if (!take(true)) return false;
            call.git_dir = value && call.dir ? resolve_(*value, *call.dir) : std::nullopt;
            call.git_dir_unknown = !call.git_dir;
        } else if (t == "--bare") {
            call.git_dir = call.dir;
            call.git_dir_unknown = !call.git_dir;
        } else if (name == "--work-tree" || name == "--namespace" || name == "--super-prefix" ||
                   name == "--attr-source") {
            if (!take(true)) return false;
            if (name == "--work-tree") call.work_tree_moved = true;
        } else if (starts_with(t, "--exec-path=")) {
            // Builtins and aliases stay, but the remote helpers and other
            // programs git runs come from there.
            call.code_unknown = true;
        } else if (t == "--no-replace-objects") {
            call.no_replace = true;
        } else if (t == "-p" || t == "--paginate" || t == "-P" || t == "--no-pager" || t == "--literal-pathspecs" ||
                   t == "--glob-pathspecs" || t == "--noglob-pathspecs" || t == "--icase-pathspecs" ||
                   t == "--no-optional-locks" || t == "--no-lazy-fetch" || t == "--no-advice") {
        } else if (t == "--exec-path" || t == "--html-path" || t == "--man-path" || t == "--info-path" ||
                   t == "--version" || t == "--help" || t == "-h" || t == "-v" || name == "--list-cmds") {
            call.ends = true;
        } else {
            // git refuses an option it does not know; a newer git may know it.
            return false;
        }
        if (call.ends) return true;
    }
    return true;
}

std::optional<GitRepository> GitRemoteReader::RepositoryOf(const Call& call) {
    if (line_.files_unknown || call.git_dir_unknown || !call.dir) return std::nullopt;
    return FindCommandRepository(*call.dir, {}, call.git_dir);
}

std::optional<std::vector<GitConfigEntry>> GitRemoteReader::FileEntries(const Call& call, fs::path* top,
                                                                        bool repository, GitRepository* used) {
    // What the files hold when git runs is not what they hold now.
    if (call.context.files_written) return std::nullopt;
    if (line_.files_unknown || call.git_dir_unknown || !call.dir) return std::nullopt;
    const bool made = call.context.repository_made;
    const auto found = RepositoryOf(call);
    // A repository the line makes is read with what the line gives it
    // (below); its folder may not be there yet (a clone's). Anything else
    // git meets that cannot be read is unknown.
    std::error_code ec;
    const bool missing = !found && made && !fs::exists(*call.dir, ec);
    if (!found && !missing) return std::nullopt;
    // A push from no repository yet is from one made later, unless it
    // is text a program was handed and may run anywhere.
    if (found && repository && found->git_dir.empty() && !call.context.handed && !made) return std::nullopt;
    const GitRepository repository_used = found ? *found : GitRepository{};
    *top = repository_used.git_dir.empty() ? *call.dir : repository_used.top;
    if (used) *used = repository_used;
    auto entries = files_.ReadForRepository(repository_used);
    if (!entries) return std::nullopt;
    for (const GitConfigEntry& stored : line_.stored) {
        entries->push_back(stored);
        if (!IsGitInclude(stored.key)) continue;
        const auto included = stored.value ? files_.ReadIncluded(*stored.value) : std::nullopt;
        if (!included) return std::nullopt;
        entries->insert(entries->end(), included->begin(), included->end());
    }
    if (made && !AddMade(*entries, missing, call.context.line_dirs)) return std::nullopt;
    return entries;
}

void GitRemoteReader::NoteStores(const std::vector<GitWord>& args) {
    Call call;
    size_t at = 0;
    // A command the reading cannot follow asks on its own.
    if (!ReadGlobalOptions(args, call, at) || call.ends || at >= args.size() || !args[at].text) return;
    const std::string& sub = *args[at].text;
    const std::vector<GitWord> rest(args.begin() + static_cast<long>(at) + 1, args.end());
    NoteMade(sub, rest);
    if (sub == "config") {
        NoteConfig(rest);
    } else if (sub == "remote") {
        // git remote add --mirror[=push]: every later push mirrors.
        for (const GitWord& w : rest) {
            if (!w.text) {
                line_.files_unknown = true;
                return;
            }
            if (starts_with(*w.text, "--mi")) line_.stored.push_back({"remote.*.mirror", std::string("true"), false});
        }
    }
}

int GitRemoteReader::Judge(const std::vector<GitWord>& args, const std::optional<fs::path>& dir,
                           const GitCallContext& context) {
    Call call = StartCall(dir, context);
    // So do the programs the environment names.
    if (line_.code_unknown) call.code_unknown = true;
    int verdict = kRiskAllowedVerdict;
    for (const std::string& code : line_.code) verdict = std::max(verdict, Program(code, dir));
    if (verdict > kRiskHighVerdict) return verdict;
    return std::max(verdict, JudgeCall(args, std::move(call), 0));
}

bool GitRemoteReader::MakesRepository(const std::vector<GitWord>& args) {
    Call call;
    size_t at = 0;
    if (!ReadGlobalOptions(args, call, at)) return true;
    if (call.ends || at >= args.size()) return false;
    return !args[at].text || listed("clone init init-db", *args[at].text);
}

// A program git runs for the line (an editor, a pager, an ssh command, an
// option's program).
int GitRemoteReader::Program(const std::string& code, const std::optional<fs::path>& dir) {
    if (plain_ssh(code)) return kRiskAllowedVerdict;
    // Other ssh options may run commands of ssh's own (ProxyCommand,
    // LocalCommand, a configuration file's), which the reading does not follow.
    if (runs_ssh(code)) return kRiskHighVerdict;
    return Code(code, dir);
}

// Shell code git runs, judged as a command of its own: each text once for
// each place it runs in.
int GitRemoteReader::Code(const std::string& code, const std::optional<fs::path>& dir) {
    if (code.empty()) return kRiskAllowedVerdict;
    const auto key = std::make_pair(code, dir ? dir->string() : std::string());
    if (const auto known = judged_.find(key); known != judged_.end()) return known->second;
    const int verdict = shell_(code, dir);
    judged_.emplace(key, verdict);
    return verdict;
}

// The code a command's options name (and clone's settings for the new
// repository, which take effect before it fetches), judged where git runs;
// one the reading cannot read marks the call.
int GitRemoteReader::RunsCode(const std::string& sub, const std::vector<GitWord>& rest, Call& call) {
    int verdict = kRiskAllowedVerdict;
    const auto judge = [&](const std::optional<std::string>& code) {
        if (!code) {
            call.code_unknown = true;
        } else {
            verdict = std::max(verdict, Program(*code, call.dir));
        }
    };
    // bisect run and submodule foreach: a program with its arguments.
    const auto run_from = [&](size_t at) {
        while (at < rest.size() && rest[at].text && starts_with(*rest[at].text, "-")) ++at;
        if (at < rest.size()) {
            judge(shell_command(std::vector<GitWord>(rest.begin() + static_cast<long>(at), rest.end())));
        }
    };
    for (size_t i = 0; i < rest.size(); ++i) {
        if (!rest[i].text) continue;
        if (sub == "bisect" && i == 0 && *rest[i].text == "run") run_from(1);
        if (sub == "submodule" && *rest[i].text == "foreach") {
            run_from(i + 1);
            break;
        }
    }
    if (sub == "clone") {
        for (size_t i = 0; i < rest.size(); ++i) {
            const std::optional<std::string>& t = rest[i].text;
            std::optional<std::string> setting;
            if (t && (*t == "-c" || *t == "--config") && i + 1 < rest.size()) {
                setting = rest[++i].text;
                if (!setting) call.code_unknown = true;
            } else if (t && starts_with(*t, "--config=")) {
                setting = t->substr(9);
            } else if (t && starts_with(*t, "-c") && t->size() > 2) {
                setting = t->substr(2);
            }
            if (!setting) continue;
            const GitConfigEntry entry = GitCommandLineEntry(*setting);
            if (mentions_ext(entry)) return kRiskHighVerdict;
            if (runs_code(entry.key)) judge(entry.value.value_or(""));
        }
    }
    const CodeOptions* options = code_options(sub);
    if (!options) return verdict;
    // The option's value: attached, else (unless optional) the next word.
    const auto value = [&](size_t& i, const std::string& attached, bool has_attached) {
        if (has_attached) {
            judge(attached);
        } else if (!options->optional && i + 1 < rest.size()) {
            judge(rest[++i].text);
        }
    };
    for (size_t i = 0; i < rest.size(); ++i) {
        const GitWord& w = rest[i];
        if (!w.text) {
            // "--upload-pack=$X": a value only the shell knows.
            if (starts_with(w.option, "--") && names_long(options->longs, w.option.substr(2))) call.code_unknown = true;
            continue;
        }
        const std::string& t = *w.text;
        if (t == "--" || t == "--end-of-options") break;
        if (starts_with(t, "--")) {
            const auto eq = t.find('=');
            const std::string name = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            if (!names_long(options->longs, name)) continue;
            value(i, eq == std::string::npos ? "" : t.substr(eq + 1), eq != std::string::npos);
            continue;
        }
        if (t.size() < 2 || t[0] != '-') continue;
        for (size_t k = 1; k < t.size(); ++k) {
            if (options->short_name != 0 && t[k] == options->short_name) {
                value(i, t.substr(k + 1), k + 1 < t.size());
                break;
            }
            if (one_of(options->valued, t[k])) {
                if (k + 1 == t.size()) ++i;
                break;
            }
        }
    }
    return verdict;
}

int GitRemoteReader::JudgeCall(const std::vector<GitWord>& args, Call call, int depth) {
    size_t at = 0;
    if (!ReadGlobalOptions(args, call, at)) return kRiskHighVerdict;
    if (call.ends || at >= args.size()) return kRiskAllowedVerdict;
    // The ext transport named anywhere in its words: a URL, a remote the
    // line stores, a URL rewrite.
    for (const GitWord& w : args) {
        if (w.text && names_ext(*w.text)) return kRiskHighVerdict;
    }
    // Push settings on the command line reach every git the command
    // starts; so do settings that let it run ext.
    for (const GitConfigEntry& entry : call.command_line) {
        if (rewrites(entry, true) || mentions_ext(entry)) return kRiskHighVerdict;
    }
    if (!args[at].text) return kRiskHighVerdict;
    const std::string sub = *args[at].text;
    const std::vector<GitWord> rest(args.begin() + static_cast<long>(at) + 1, args.end());
    // The programs its settings and its options name.
    int verdict = kRiskAllowedVerdict;
    if (call.command_line_unknown) call.code_unknown = true;
    for (const GitConfigEntry& entry : call.command_line) {
        if (!runs_code(entry.key)) continue;
        if (entry.unknown) {
            call.code_unknown = true;
        } else if (entry.value) {
            verdict = std::max(verdict, Program(*entry.value, call.dir));
        }
    }
    verdict = std::max(verdict, RunsCode(sub, rest, call));
    if (verdict > kRiskHighVerdict) return verdict;
    return std::max(verdict, JudgeCommand(sub, rest, call, depth));
}

int GitRemoteReader::JudgeCommand(const std::string& sub, const std::vector<GitWord>& rest, Call& call, int depth) {
    const bool push = sub == "push";
    if (reaches_remote(sub, rest)) {
        // What happens there is decided by what the reading cannot see: a
        // program it runs, the words the shell cuts, files a program
        // rewrote first.
        if (call.code_unknown || call.context.words_unsure || call.context.files_written) return kRiskHighVerdict;
        // A push reads the same files below, from its repository.
        fs::path top;
        const auto entries = push ? std::nullopt : FileEntries(call, &top);
        if (entries && std::any_of(entries->begin(), entries->end(), allows_ext)) return kRiskHighVerdict;
    }
    if (push) {
        if (words_rewrite(push_options(), rest) || call.command_line_unknown) return kRiskHighVerdict;
        // A remote's own settings may force or mirror what the words do not.
        fs::path top;
        GitRepository repository;
        const auto entries = FileEntries(call, &top, true, &repository);
        if (!entries) return kRiskHighVerdict;
        const bool forced = std::any_of(entries->begin(), entries->end(),
                                        [](const GitConfigEntry& e) { return rewrites(e, false) || allows_ext(e); });
        if (forced) return kRiskHighVerdict;
        // What git reads there besides configuration.
        if (!repository.git_dir.empty() && PushReadsMore(repository, *entries, call, rest, 0)) {
            return kRiskHighVerdict;
        }
        return kRiskAllowedVerdict;
    }
    if (sub == "send-pack" || sub == "http-push") {
        const SendOptions& options = sub == "send-pack" ? send_pack_options() : http_push_options();
        if (words_rewrite(options, rest) || call.command_line_unknown) return kRiskHighVerdict;
        // They check a fast-forward against the repository's history as push does.
        const auto repository =
            call.context.files_written || call.context.repository_made ? std::nullopt : RepositoryOf(call);
        if (!repository || repository->git_dir.empty()) return kRiskHighVerdict;
        return GitHistoryRewritten(*repository, !call.no_replace && std::getenv("GIT_NO_REPLACE_OBJECTS") == nullptr)
                   ? kRiskHighVerdict
                   : kRiskAllowedVerdict;
    }
    if (sub == "for-each-repo") {
        // git -C <each configured repository> <command>: where is not known.
        size_t i = 0;
        for (; i < rest.size(); ++i) {
            if (!rest[i].text) return kRiskHighVerdict;
            const std::string& t = *rest[i].text;
            if (t == "--") {
                ++i;
                break;
            }
            if (t.empty() || t[0] != '-') break;
            if (!starts_with(t, "--c")) return kRiskHighVerdict;
            if (t.find('=') == std::string::npos) ++i;
        }
        if (depth >= kMaxAliasDepth) return kRiskHighVerdict;
        Call each;
        each.command_line = call.command_line;
        each.command_line_unknown = call.command_line_unknown;
        each.code_unknown = call.code_unknown;
        each.context = call.context;
        return JudgeCall(std::vector<GitWord>(rest.begin() + static_cast<long>(std::min(i, rest.size())), rest.end()),
                         std::move(each), depth + 1);
    }
    if (is_builtin(sub)) return kRiskAllowedVerdict;

    // An alias (every definition the files and the command line give), or
    // a program git finds, which may reach a remote too.
    if (call.command_line_unknown || call.code_unknown) return kRiskHighVerdict;
    fs::path top;
    auto entries = FileEntries(call, &top);
    if (!entries) return kRiskHighVerdict;
    entries->insert(entries->end(), call.command_line.begin(), call.command_line.end());
    const std::string key = "alias." + AsciiLower(sub);
    int verdict = kRiskAllowedVerdict;
    for (const GitConfigEntry& entry : *entries) {
        if (AsciiLower(entry.key) != key) continue;
        if (entry.unknown || !entry.value || depth >= kMaxAliasDepth || ++expansions_ > kMaxAliasExpansions) {
            return kRiskHighVerdict;
        }
        const std::string& definition = *entry.value;
        if (!definition.empty() && definition[0] == '!') {
            // Shell code, run from the top of the work tree with the
            // arguments after it, as the shell cut them.
            if (call.context.words_unsure) return kRiskHighVerdict;
            std::string code = definition.substr(1);
            for (const GitWord& w : rest) code += " " + (w.text ? shell_quoted(*w.text) : std::string("\"$1\""));
            verdict = std::max(verdict, Code(code, top));
        } else {
            const auto words = SplitGitAlias(definition);
            if (!words) return kRiskHighVerdict;
            std::vector<GitWord> expanded;
            for (const std::string& word : *words) expanded.push_back({word, false, ""});
            expanded.insert(expanded.end(), rest.begin(), rest.end());
            // The same git reads the alias's own options on top of its own.
            verdict = std::max(verdict, JudgeCall(expanded, call, depth + 1));
        }
        if (verdict > kRiskHighVerdict) return verdict;
    }
    return verdict;
}

// What a push from `repository` reads besides its configuration: history
// that grafts or replace refs rewrite, under which git's fast-forward check
// proves nothing; legacy remote files that force or delete; and, where it
// recurses into submodules, each submodule's repository read the same way
// (submodules of submodules too, to a depth no real project reaches).
bool GitRemoteReader::PushReadsMore(const GitRepository& repository, const std::vector<GitConfigEntry>& entries,
                                    const Call& call, const std::vector<GitWord>& rest, int depth) {
    // Settings given on the command line reach the submodules' pushes too.
    std::vector<GitConfigEntry> settings = entries;
    settings.insert(settings.end(), call.command_line.begin(), call.command_line.end());
    const fs::path& common = repository.common_dir.empty() ? repository.git_dir : repository.common_dir;
    files_.Consult(common / "info" / "grafts");
    files_.Consult(common / "packed-refs");
    // The legacy files of the remote it names (or "origin"): a line that
    // writes them first is not read here.
    const std::string remote = remote_operand(rest).value_or("origin");
    files_.Consult(common / "remotes" / remote);
    files_.Consult(common / "branches" / remote);
    // A submodule's push gets none of the variables that switch replace refs off.
    bool replace_refs = depth > 0 || (!call.no_replace && std::getenv("GIT_NO_REPLACE_OBJECTS") == nullptr);
    const auto use_replace = [](const GitConfigEntry& e) {
        return e.key == "core.usereplacerefs";
    };
    if (replace_refs && std::any_of(settings.begin(), settings.end(), use_replace) &&
        std::all_of(settings.begin(), settings.end(),
                    [&](const GitConfigEntry& e) { return !use_replace(e) || false_value(e); })) {
        replace_refs = false;
    }
    if (GitHistoryRewritten(repository, replace_refs)) return true;
    const auto legacy = ReadLegacyRemotes(repository);
    if (!legacy) return true;
    for (const GitLegacyRemote& remote : *legacy) {
        for (const std::string& refspec : remote.push) {
            if (!refspec.empty() && (refspec[0] == '+' || refspec[0] == ':')) return true;
        }
        for (const std::string& url : remote.urls) {
            if (names_ext(url)) return true;
        }
    }
    const auto option = depth > 0 ? std::nullopt : recurse_option(rest);
    if (!(option ? *option : recurses_by_default(settings))) return false;
    // A submodule's push recurses by its own settings, as deep as they go.
    if (depth >= kMaxSubmoduleDepth) return true;
    // Submodules lie in the work tree, which git finds elsewhere where it
    // is moved; a submodule's core.worktree names its own folder.
    if (depth == 0 && (call.work_tree_moved || std::getenv("GIT_WORK_TREE") != nullptr)) return true;
    for (const GitConfigEntry& e : settings) {
        if (e.key != "core.worktree") continue;
        if (e.unknown || !e.value) return true;
        const fs::path named(*e.value);
        std::error_code ec;
        const fs::path tree = fs::weakly_canonical(named.is_absolute() ? named : repository.git_dir / named, ec);
        if (ec || tree != fs::weakly_canonical(repository.top, ec)) return true;
    }
    // A bare repository has no work tree and so no submodules to push.
    if (repository.top == repository.git_dir) return false;
    const auto candidates = GitSubmoduleCandidates(repository.top);
    if (!candidates) return true;
    for (const fs::path& dir : *candidates) {
        const auto found = FindGitRepository(dir);
        if (!found) return true;
        // git finds the superproject itself there: read already.
        if (found->git_dir.empty() || found->git_dir == repository.git_dir) continue;
        auto own = files_.ReadForRepository(*found);
        if (!own) return true;
        own->insert(own->end(), line_.stored.begin(), line_.stored.end());
        if (std::any_of(own->begin(), own->end(),
                        [](const GitConfigEntry& e) { return rewrites(e, false) || allows_ext(e); })) {
            return true;
        }
        if (PushReadsMore(*found, *own, call, {}, depth + 1)) return true;
    }
    return false;
}

}  // namespace orvex
