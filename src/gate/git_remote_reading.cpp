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
#include <sstream>

#include "core/utils.h"
#include "gate/git_repository.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

constexpr int kRiskAllowedVerdict = 0;
constexpr int kRiskHighVerdict = 1;
// Repositories for-each-repo runs a command in, within each other: as
// deep as aliases are followed (git_aliases.cpp).
constexpr int kMaxForEachDepth = 8;
// Submodules within submodules a recursing push is followed into.
constexpr int kMaxSubmoduleDepth = 4;

struct LongOption {
    std::string name;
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

// Long options by name (space-separated): those that change no ref, those
// that rewrite, and which of them take a value.
std::vector<LongOption> long_options(const char* plain, const char* rewriting, const char* valued) {
    std::vector<LongOption> out;
    for (const char* names : {plain, rewriting}) {
        std::istringstream in(names);
        for (std::string name; in >> name;) out.push_back({name, names == rewriting, listed(valued, name)});
    }
    return out;
}

const SendOptions& push_options() {
    static const SendOptions options{
        long_options("verbose quiet repo all tags dry-run porcelain recurse-submodules thin set-upstream progress "
                     "no-verify verify follow-tags signed atomic push-option ipv4 ipv6 help",
                     "mirror delete force force-with-lease force-if-includes receive-pack exec prune",
                     "repo recurse-submodules receive-pack exec push-option"),
        "vqnu46h", "fd", 'o'};
    return options;
}

const SendOptions& send_pack_options() {
    // --stdin takes the refs from the input, which the reading cannot see.
    static const SendOptions options{
        long_options("verbose quiet remote all dry-run signed push-option progress thin atomic stateless-rpc "
                     "helper-status help",
                     "receive-pack exec mirror force stdin force-with-lease force-if-includes",
                     "receive-pack exec remote push-option"),
        "vqnh", "f", 0};
    return options;
}

const SendOptions& http_push_options() {
    static const SendOptions options{long_options("all dry-run helper-status verbose", "force stdin", ""), "", "dD", 0};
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
        if (!words[i].text) {
            // A word that cannot split and starts with a literal character
            // other than "+", ":" and "-" is one refspec (or the remote)
            // that neither forces nor deletes, whatever follows: "v$v",
            // HEAD:"feature/$(date +%s)".
            const GitWord& w = words[i];
            if (!w.may_split && w.option.empty() && !w.literal_start.empty() &&
                std::strchr("+:-", w.literal_start[0]) == nullptr) {
                continue;
            }
            return true;
        }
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
                if (!name.empty() && starts_with(o.name, name.c_str())) matches.push_back(&o);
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
    // push.default picks which branches a push names, never that it forces.
    if (section == "push") return command_line && AsciiLower(entry.key) != "push.default";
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
        code += ' ';
        code += shell_quoted(*words[i].text);
    }
    return code;
}

bool one_of(const char* list, char c) {
    return c != '\0' && std::strchr(list, c) != nullptr;
}

// Whether a command may talk to a remote, so that what it runs, the
// configuration it reads or its words decide what happens there.
bool reaches_remote(const std::string& sub, const std::vector<GitWord>& rest) {
    if (!GitMay(sub, kGitReachesRemote)) return false;
    const GitSubcommand* known = FindGitSubcommand(sub);
    if (!known) return true;
    const GitSubcommandWords read = ReadGitSubcommandWords(known, rest);
    const auto action = [&]() -> std::string {
        if (read.operands.empty()) return "";
        return rest[read.operands.front()].text.value_or("?");
    };
    const auto has = [&](const char* longs, const char* shorts) {
        return !GitOptionValues(read, longs, shorts).empty();
    };
    if (sub == "archive") return has("remote", "");
    if (sub == "remote") {
        const std::string a = action();
        return a == "?" || listed("update prune show set-head", a) || (a == "add" && has("fetch", "f"));
    }
    if (sub == "submodule") return action() == "?" || listed("update add sync foreach", action());
    return true;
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
        if (e.key == "submodule.recurse") return !GitFalseValue(e);
        if (e.key != "push.recursesubmodules") return false;
        return !GitFalseValue(e) && !(e.value && AsciiLower(*e.value) == "check");
    });
}

// The folders git runs its programs from: GIT_EXEC_PATH, else
// <prefix>/lib/git-core and <prefix>/libexec/git-core of each git on PATH.
std::vector<fs::path> git_exec_paths() {
    std::vector<fs::path> out;
    if (const char* env = std::getenv("GIT_EXEC_PATH"); env != nullptr && *env == '/') out.emplace_back(env);
    if (const auto prefixes = GitRuntimePrefixes()) {
        for (const fs::path& prefix : *prefixes) {
            out.push_back(prefix / "lib" / "git-core");
            out.push_back(prefix / "libexec" / "git-core");
        }
    }
    return out;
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

bool GitKeyRunsCode(const std::string& key) {
    static const char* const kParts[] = {
        "editor",   "pager",      "command", "cmd",      "askpass",    "helper",      "external",
        "textconv", "driver",     "program", "gitproxy", "uploadpack", "receivepack", "fsmonitor",
        "filter.",  "difffilter", "hook",    "exec",     "tunnel",     "sendmail",    "smtpserver"};
    const std::string k = AsciiLower(key);
    if (starts_with(k, "alias.") || IsGitInclude(k)) return false;
    if (std::any_of(std::begin(kParts), std::end(kParts),
                    [&](const char* part) { return k.find(part) != std::string::npos; })) {
        return true;
    }
    // The programs of tools git starts (mergetool.<tool>.path, man.<tool>.path,
    // browser.<tool>.path) and a remote's helper (remote.<name>.vcs runs
    // git-remote-<vcs>).
    const auto parts = SplitGitKey(k);
    if (!parts) return false;
    if (parts->name == "path") return listed("mergetool difftool man browser guitool", parts->section);
    return parts->section == "remote" && parts->name == "vcs";
}

std::optional<std::string> GitDashedSubcommand(const std::string& program) {
    const auto slash = program.find_last_of('/');
    const std::string name = program.substr(slash == std::string::npos ? 0 : slash + 1);
    if (!starts_with(name, "git-") || name.size() == 4 || name.find_first_of(" \t\n") != std::string::npos) {
        return std::nullopt;
    }
    const std::string sub = name.substr(4);
    if (FindGitSubcommand(sub)) return sub;
    // A program git finds for `git <sub>`: in its exec path, or on PATH.
    std::error_code ec;
    if (slash != std::string::npos) {
        const fs::path real = fs::weakly_canonical(fs::path(program).parent_path(), ec);
        if (ec) return std::nullopt;
        for (const fs::path& dir : git_exec_paths()) {
            if (fs::weakly_canonical(dir, ec) == real && !ec) return sub;
        }
        return std::nullopt;
    }
    std::vector<fs::path> dirs = git_exec_paths();
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        const std::string folders(path);
        for (size_t at = 0; at <= folders.size();) {
            const size_t end = std::min(folders.find(':', at), folders.size());
            if (end > at) dirs.emplace_back(folders.substr(at, end - at));
            at = end + 1;
        }
    }
    for (const fs::path& dir : dirs) {
        if (fs::exists(dir / name, ec)) return sub;
    }
    return std::nullopt;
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
    using Kind = GitGlobalOption::Kind;
    const GitGlobalOptions read = ReadGitGlobalOptions(args);
    at = read.command;
    if (read.ends) call.ends = true;
    for (const GitGlobalOption& option : read.options) {
        const std::optional<std::string>& value = option.value;
        switch (option.kind) {
            case Kind::Directory:
                if (option.value_unknown) {
                    call.dir.reset();
                } else if (value && !value->empty() && call.dir) {
                    // The way git walks there (GitLayout::AddWay).
                    layout_.AddWay(*call.dir / *value, call.context.tree_written);
                    call.dir = resolve_(*value, *call.dir);
                }
                break;
            case Kind::Config:
                if (value) {
                    AddCommandLine(GitCommandLineEntry(*value), call);
                } else {
                    call.command_line_unknown = true;
                }
                break;
            case Kind::ConfigEnv: {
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
                break;
            }
            case Kind::GitDir:
                if (value && call.dir) layout_.AddWay(*call.dir / *value, call.context.tree_written);
                call.git_dir = value && call.dir ? resolve_(*value, *call.dir) : std::nullopt;
                call.git_dir_unknown = !call.git_dir;
                break;
            case Kind::Bare:
                call.git_dir = call.dir;
                call.git_dir_unknown = !call.git_dir;
                break;
            case Kind::WorkTree:
                call.work_tree_moved = true;
                break;
            case Kind::ExecPath:
                // Builtins and aliases stay, but the remote helpers and other
                // programs git runs come from there.
                call.code_unknown = true;
                break;
            case Kind::NoReplace:
                call.no_replace = true;
                break;
            case Kind::MovesRepository:
                // A shallow file other than the repository's cuts history as
                // grafts do.
                if (args[option.word].text == std::optional<std::string>("--shallow-file")) call.git_dir_unknown = true;
                break;
            case Kind::Namespace:
            case Kind::Plain:
                break;
        }
        if (call.ends) return true;
    }
    return !read.unknown;
}

std::optional<GitRepository> GitRemoteReader::RepositoryOf(const Call& call) {
    if (line_.files_unknown || call.git_dir_unknown || !call.dir) return std::nullopt;
    if (!call.git_dir) {
        // A work tree the line adds (git worktree add) shares the repository
        // it was added from, though it does not exist yet.
        std::error_code ec;
        if (!fs::exists(*call.dir, ec)) {
            for (const auto& [tree, repository] : added_trees_) {
                const fs::path rel = call.dir->lexically_relative(tree);
                if (rel.empty() || *rel.begin() == "..") continue;
                GitRepository shared = repository;
                shared.top = tree;
                return shared;
            }
        }
    }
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
    NoteBranch(sub, rest, call);
    if (sub == "config") {
        NoteConfig(rest);
    } else if (sub == "clone") {
        NoteClone(rest, call);
    } else if (sub == "remote") {
        bool mirror = false;
        for (const GitWord& w : rest) {
            if (!w.text) {
                line_.files_unknown = true;
                return;
            }
            if (starts_with(*w.text, "--mi")) mirror = true;
        }
        // The URLs remote add and remote set-url give a remote, where a
        // later push reads them (the old ones count on).
        const GitSubcommandWords read = ReadGitSubcommandWords(FindGitSubcommand(sub), rest);
        if (read.unknown || read.operands.size() < 3) {
            // git remote add --mirror[=push] of a remote not read: any push may mirror.
            if (mirror) line_.files_unknown = true;
            return;
        }
        const std::string& action = *rest[read.operands[0]].text;
        const std::string& name = *rest[read.operands[1]].text;
        const std::string& url = *rest[read.operands[2]].text;
        const bool push = std::any_of(read.options.begin(), read.options.end(), [](const GitOptionUse& o) {
            return o.is_long && o.name.size() >= 2 && GitLongMayBe(o.name, "push");
        });
        if (action == "add" || action == "set-url") {
            line_.stored.push_back({"remote." + name + (push ? ".pushurl" : ".url"), url, false});
        }
        if (mirror) line_.stored.push_back({"remote." + name + ".mirror", std::string("true"), false});
    }
}

// The remote a clone of the line stores in the repository it makes: its
// source as the URL of "origin" (or of the name -o, --origin or
// clone.defaultRemoteName gives). A push from that repository, however
// the line reaches it (cd, -C, --git-dir), goes there; the stored setting
// counts for every repository of the line, so none is missed.
void GitRemoteReader::NoteClone(const std::vector<GitWord>& rest, const Call& call) {
    const GitSubcommandWords read = ReadGitSubcommandWords(FindGitSubcommand("clone"), rest);
    std::vector<std::string> names{"origin"};
    bool unknown = read.unknown || read.operands.empty();
    for (const GitOptionUse& o : read.options) {
        if (!(o.is_long ? o.name.size() >= 2 && GitLongMayBe(o.name, "origin") : o.name == "o")) continue;
        if (o.value) {
            names.push_back(*o.value);
        } else {
            unknown = true;
        }
    }
    for (const GitConfigEntry& e : call.command_line) {
        if (AsciiLower(e.key) != "clone.defaultremotename") continue;
        if (e.unknown || !e.value) {
            unknown = true;
        } else {
            names.push_back(*e.value);
        }
    }
    const std::optional<std::string> source = unknown ? std::nullopt : rest[read.operands.front()].text;
    for (const std::string& name : names) {
        GitConfigEntry entry{"remote." + name + ".url", source, !source};
        line_.stored.push_back(entry);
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
            if (GitKeyRunsCode(entry.key)) judge(entry.value.value_or(""));
        }
    }
    const GitSubcommand* known = FindGitSubcommand(sub);
    if (!known || *known->code_long == '\0') return verdict;
    const GitSubcommandWords read = ReadGitSubcommandWords(known, rest);
    for (const GitOptionUse& use : read.options) {
        const bool named = use.is_long ? !starts_with(use.name, "no-") && GitLongMayBe(use.name, known->code_long)
                                       : use.name[0] == known->code_short;
        // An optional value is taken only attached (grep -O alone opens no pager program).
        if (named && (use.valued || !known->code_optional)) judge(use.value);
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
        if (names_ext(w.text.value_or(w.literal_start))) return kRiskHighVerdict;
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
        if (!GitKeyRunsCode(entry.key)) continue;
        if (AsciiLower(entry.key) == "core.hookspath") {
            // A folder of hooks, code the reading does not read (none in /dev/null).
            if (entry.unknown || entry.value != std::optional<std::string>("/dev/null")) call.code_unknown = true;
        } else if (entry.unknown) {
            call.code_unknown = true;
        } else if (entry.value) {
            verdict = std::max(verdict, Program(*entry.value, call.dir));
        }
    }
    verdict = std::max(verdict, RunsCode(sub, rest, call));
    if (verdict > kRiskHighVerdict) return verdict;
    // A todo list an editor wrote is code the reading has not read.
    if (EditsTodo(sub, rest, call)) return kRiskHighVerdict;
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
    // The repository a push sends from may lie past a link laid first.
    if (push || sub == "send-pack") call.context.files_written = call.context.files_written || call.context.links_laid;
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
    // It takes the refs it writes, forced or deleted, from its input.
    if (sub == "receive-pack") return kRiskHighVerdict;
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
        if (depth >= kMaxForEachDepth) return kRiskHighVerdict;
        Call each;
        each.command_line = call.command_line;
        each.command_line_unknown = call.command_line_unknown;
        each.code_unknown = call.code_unknown;
        each.context = call.context;
        return JudgeCall(std::vector<GitWord>(rest.begin() + static_cast<long>(std::min(i, rest.size())), rest.end()),
                         std::move(each), depth + 1);
    }
    if (FindGitSubcommand(sub)) return kRiskAllowedVerdict;

    // An alias (every definition the files and the command line give), or
    // a program git finds, which may reach a remote too.
    if (call.code_unknown) return kRiskHighVerdict;
    fs::path top;
    const auto aliases = Aliases(sub, rest, call, depth, &top);
    if (!aliases) return kRiskHighVerdict;
    int verdict = kRiskAllowedVerdict;
    for (const AliasUse& alias : *aliases) {
        if (alias.shell) {
            // Run with the arguments after it, as the shell cut them.
            if (call.context.words_unsure) return kRiskHighVerdict;
            std::string code = alias.code;
            for (const GitWord& w : rest) {
                code += ' ';
                code += w.text ? shell_quoted(*w.text) : std::string("\"$1\"");
            }
            verdict = std::max(verdict, Code(code, top));
        } else {
            // The same git reads the alias's own options on top of its own.
            verdict = std::max(verdict, JudgeCall(alias.words, call, depth + 1));
        }
        if (verdict > kRiskHighVerdict) return verdict;
    }
    return verdict;
}

// Whether git runs a rebase whose todo list an editor the line or the
// files git reads name may write: its "exec" lines are shell code. Only
// the editors that write nothing (true, :, cat) keep the list as git made
// it; the editor the user's own environment names is the user's.
bool GitRemoteReader::EditsTodo(const std::string& sub, const std::vector<GitWord>& rest, const Call& call) {
    if (sub != "rebase" && sub != "pull") return false;
    const GitSubcommandWords read = ReadGitSubcommandWords(FindGitSubcommand(sub), rest);
    bool interactive = false;
    std::vector<GitConfigEntry> settings = call.command_line;
    fs::path unused;
    const auto files = FileEntries(call, &unused);
    if (sub == "rebase") {
        interactive = read.unknown || std::any_of(read.options.begin(), read.options.end(), [](const GitOptionUse& o) {
                          if (!o.is_long) return o.name == "i";
                          return (o.name.size() >= 3 && GitLongMayBe(o.name, "interactive")) ||
                                 (o.name.size() >= 2 && GitLongMayBe(o.name, "edit-todo"));
                      });
    } else if (sub == "pull") {
        // --rebase=interactive, or pull.rebase and branch.<name>.rebase set so.
        const auto names_interactive = [](const std::optional<std::string>& v) {
            return !v || (!v->empty() && AsciiLower(*v)[0] == 'i');
        };
        for (const GitOptionUse& o : read.options) {
            if (o.is_long && o.name.size() >= 2 && GitLongMayBe(o.name, "rebase") && o.valued &&
                names_interactive(o.value)) {
                interactive = true;
            }
        }
        if (read.unknown) interactive = true;
        std::vector<GitConfigEntry> all = settings;
        if (files) all.insert(all.end(), files->begin(), files->end());
        for (const GitConfigEntry& e : all) {
            const std::string key = AsciiLower(e.key);
            const bool rebase = key == "pull.rebase" || (starts_with(key, "branch.") && key.size() > 7 &&
                                                         key.substr(key.size() - 7) == ".rebase");
            if (rebase && (e.unknown || names_interactive(e.value))) interactive = true;
        }
    } else {
        return false;
    }
    if (!interactive) return false;
    if (!files) return true;
    settings.insert(settings.end(), files->begin(), files->end());
    // git's order: GIT_SEQUENCE_EDITOR, sequence.editor, GIT_EDITOR,
    // core.editor, VISUAL, EDITOR; the first one set is the editor.
    const auto from_settings = [&](const char* key) -> std::optional<bool> {
        bool set = false;
        for (const GitConfigEntry& e : settings) {
            if (AsciiLower(e.key) != key) continue;
            set = true;
            if (e.unknown || !e.value || !GitEditorWritesNothing(*e.value)) return false;
        }
        return set ? std::optional<bool>(true) : std::nullopt;
    };
    const auto from_variable = [&](const char* name) -> std::optional<bool> {
        const auto given = line_.editors.find(name);
        if (given != line_.editors.end()) {
            if (!given->second) return false;
            for (const std::string& v : *given->second) {
                if (!GitEditorWritesNothing(v)) return false;
            }
            return true;
        }
        if (const char* env = std::getenv(name); env != nullptr && *env != '\0') return true;
        return std::nullopt;
    };
    for (const auto& level :
         {from_variable("GIT_SEQUENCE_EDITOR"), from_settings("sequence.editor"), from_variable("GIT_EDITOR"),
          from_settings("core.editor"), from_variable("VISUAL"), from_variable("EDITOR")}) {
        if (level) return !*level;
    }
    return false;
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
                    [&](const GitConfigEntry& e) { return !use_replace(e) || GitFalseValue(e); })) {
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
    // What submodule commands of the line configured is not in the files yet.
    if (submodules_written_) return true;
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
