// git as a writer of its own state before a push: the git commands and
// aliases of a line that may change what a later push reads (configuration
// it does not store as a plain setting, remotes renamed, replace refs,
// grafts, hooks, files checked out into the git directory), the templates
// a repository made on the line starts from, and the branch HEAD names,
// which a push's refspec may be read from.
// (Which of the gate's git files does what: git_subcommands.h.)
#include <algorithm>
#include <cstdlib>

#include "core/utils.h"
#include "gate/git_ordinary_work.h"
#include "gate/git_remote_call.h"
#include "gate/git_remote_reading.h"
#include "platform/file.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

// Entries of a template folder looked at, at most.
constexpr size_t kMaxTemplateEntries = 256;

// What `git config` does with its words.
struct ConfigUse {
    enum class Kind { Reads, Sets, Removes, Writes } kind = Kind::Reads;
    GitConfigEntry entry;  // Sets: the setting
};

// nullopt where a word is one only the shell knows.
std::optional<ConfigUse> config_use(const std::vector<GitWord>& rest) {
    const char* const valued = "-f --file --blob -t --type --default --value --comment";
    const char* const flags =
        "--add --replace-all --global --system --local --worktree --bool --int --bool-or-int --bool-or-str "
        "--path --expiry-date --no-type -z --null --fixed-value --includes --no-includes --show-origin "
        "--show-scope --name-only --all --append";
    ConfigUse use;
    std::vector<std::string> plain;
    bool operands_only = false;
    bool reads = false;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (!rest[i].text) return std::nullopt;
        const std::string& t = *rest[i].text;
        if (operands_only || t.size() < 2 || t[0] != '-') {
            plain.push_back(t);
        } else if (t == "--") {
            operands_only = true;
        } else if (listed(valued, t)) {
            ++i;
        } else if (listed(valued, t.substr(0, t.find('='))) || listed(flags, t) ||
                   (t.size() > 2 && t[1] != '-' && listed(valued, t.substr(0, 2)))) {
        } else if (starts_with(t, "--get") || t == "--list" || t == "-l") {
            reads = true;
        } else if (starts_with(t, "--unset") || t == "--remove-section") {
            use.kind = ConfigUse::Kind::Removes;
            return use;
        } else {
            // --rename-section, an editor, an option this reading does not know.
            use.kind = ConfigUse::Kind::Writes;
            return use;
        }
    }
    if (reads) return use;
    // The subcommands newer gits take: "git config set KEY VALUE", ...
    if (!plain.empty() && listed("get list get-color get-colorbool", plain[0])) return use;
    if (!plain.empty() && listed("unset remove-section", plain[0])) {
        use.kind = ConfigUse::Kind::Removes;
        return use;
    }
    if (!plain.empty() && listed("rename-section edit", plain[0])) {
        use.kind = ConfigUse::Kind::Writes;
        return use;
    }
    if (!plain.empty() && plain[0] == "set") plain.erase(plain.begin());
    if (plain.size() < 2) return use;
    use.kind = ConfigUse::Kind::Sets;
    use.entry = {GitConfigKey(plain[0]), plain[1], false};
    // Hooks are code git runs that no reading of settings sees.
    if (AsciiLower(use.entry.key) == "core.hookspath") use.kind = ConfigUse::Kind::Writes;
    return use;
}

bool any_text(const std::vector<GitWord>& rest, const char* options) {
    return std::any_of(rest.begin(), rest.end(), [&](const GitWord& w) {
        return w.text && listed(options, w.text->substr(0, w.text->find('=')));
    });
}

// Whether a template folder holds only what git's own does (a description,
// info/exclude, hooks that end in ".sample", an empty branches folder) and a
// `config`, which is read.
std::optional<bool> plain_template(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return !ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
    if (ec) return std::nullopt;
    size_t seen = 0;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec || ++seen > kMaxTemplateEntries) return std::nullopt;
        const std::string rel = it->path().lexically_relative(dir).generic_string();
        const bool folder = it->is_directory(ec) && !it->is_symlink(ec);
        if (folder && (rel == "hooks" || rel == "info" || rel == "branches")) continue;
        if (!folder && it->is_regular_file(ec) &&
            (rel == "description" || rel == "info/exclude" || rel == "config" ||
             (starts_with(rel, "hooks/") && rel.size() > 13 && rel.find('/', 6) == std::string::npos &&
              rel.substr(rel.size() - 7) == ".sample"))) {
            continue;
        }
        return false;
    }
    return !ec;
}

// The user's and the system's configuration files and the folder of the
// user's git settings.
std::vector<fs::path> user_git_files() {
    std::vector<fs::path> user = GitSystemConfigFiles();
    const fs::path home = InheritedHomeDirectory();
    user.insert(user.end(), {home / ".gitconfig", home / ".config" / "git"});
    for (const char* name : {"XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_TEMPLATE_DIR"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        user.push_back(std::string(name) == "XDG_CONFIG_HOME" ? fs::path(value) / "git" : fs::path(value));
    }
    return user;
}

// Whether a word names a place in git's state from `dir`, as it stands: a
// part named .git however git's pathspec magic or ".." reach it
// (":(top).git/config", "a/../.git/info"), or a place within a git
// directory or the user's configuration. Folders that hold one (the work
// tree's top) are not: git keeps its own folder out of what it adds,
// moves and checks out.
bool names_state(const std::string& text, const fs::path& dir, const std::vector<fs::path>& git_dirs) {
    const std::string lower = AsciiLower(text);
    for (size_t at = lower.find(".git"); at != std::string::npos; at = lower.find(".git", at + 1)) {
        const bool starts = at == 0 || lower[at - 1] == '/' || lower[at - 1] == ':' || lower[at - 1] == ')';
        const bool ends = at + 4 == lower.size() || lower[at + 4] == '/';
        if (starts && ends) return true;
    }
    const fs::path place = (dir / text).lexically_normal();
    for (const fs::path& part : place) {
        if (AsciiLower(part.string()) == ".git") return true;
    }
    const auto holds = [&](const fs::path& root) {
        return GitPathWithin(place, root);
    };
    const std::vector<fs::path> user = user_git_files();
    return std::any_of(git_dirs.begin(), git_dirs.end(), holds) || std::any_of(user.begin(), user.end(), holds);
}

// The repository's own folders, where a place is judged against them: the
// git directory --git-dir names, the one git finds, and a linked work
// tree's common folder, which holds its settings, refs and hooks.
std::vector<fs::path> state_dirs(const std::optional<fs::path>& dir, const std::optional<fs::path>& git_dir) {
    std::vector<fs::path> out;
    if (git_dir) out.push_back(*git_dir);
    if (!dir) return out;
    if (const auto found = FindCommandRepository(*dir, {}, git_dir); found && !found->git_dir.empty()) {
        out.push_back(found->git_dir);
        if (!found->common_dir.empty() && found->common_dir != found->git_dir) out.push_back(found->common_dir);
    }
    return out;
}

}  // namespace

std::optional<std::string> ReadCurrentBranch(const fs::path& dir) {
    const auto found = FindCommandRepository(dir);
    if (!found || found->git_dir.empty() || GitRefsUnread(*found)) return std::nullopt;
    auto text = ReadRegularFile(found->git_dir / "HEAD", 4096);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    const std::string prefix = "ref: refs/heads/";
    if (!starts_with(*text, prefix.c_str())) return std::nullopt;
    const std::string name = text->substr(prefix.size());
    // A reftable repository's HEAD names "refs/heads/.invalid".
    if (!GitBranchNameReadable(name)) return std::nullopt;
    return name;
}

bool GitBranchNameReadable(const std::string& name) {
    // What a branch name cannot hold, or a shell would cut or expand.
    return !(name.empty() || name.find_first_of(" \t\n*?[\\:~^'\"$`") != std::string::npos || name[0] == '-' ||
             name[0] == '+' || name.find("..") != std::string::npos || name.find("/.") != std::string::npos ||
             name[0] == '.' || name.back() == '/' || name.find("@{") != std::string::npos || name == "HEAD");
}

bool InGitState(const fs::path& place, const std::vector<fs::path>& git_dirs) {
    for (const fs::path& part : place) {
        if (AsciiLower(part.string()) == ".git") return true;
    }
    for (const fs::path& dir : git_dirs) {
        if (GitPathWithin(place, dir) || GitPathWithin(dir, place)) return true;
    }
    const std::vector<fs::path> user = user_git_files();
    return std::any_of(user.begin(), user.end(),
                       [&](const fs::path& file) { return GitPathWithin(place, file) || GitPathWithin(file, place); });
}

// What clone and init of the line take from their words: the template
// they copy, and what clone stores in the new repository (-c, --mirror).
void GitRemoteReader::NoteMade(const std::string& sub, const std::vector<GitWord>& rest) {
    if (!listed("clone init init-db", sub)) return;
    // As git's option parser reads them: abbreviated, attached or not.
    const GitSubcommandWords read = ReadGitSubcommandWords(FindGitSubcommand(sub), rest);
    for (const auto& value : GitOptionValues(read, "template", "")) {
        if (!value) template_unknown_ = true;
        if (value) templates_.push_back(*value);
    }
    if (sub != "clone") return;
    for (const auto& value : GitOptionValues(read, "config", "c")) {
        if (!value) template_unknown_ = true;
        if (value) line_.stored.push_back(GitCommandLineEntry(*value));
    }
    if (!GitOptionValues(read, "mirror", "").empty()) {
        line_.stored.push_back({"remote.origin.mirror", std::string("true"), false});
    }
}

// A repository the line makes holds, besides the settings the user's files
// and the line give it, its template's `config`; false where a template
// holds more than git's own (hooks, say) or cannot be read. Where its
// folder does not exist yet, git may still run where the line was (a
// change of directory into it that failed): those repositories count too.
bool GitRemoteReader::AddMade(std::vector<GitConfigEntry>& entries, bool missing,
                              const std::vector<fs::path>& line_dirs) {
    if (template_unknown_) return false;
    std::vector<std::string> folders = templates_;
    for (const GitConfigEntry& entry : entries) {
        if (AsciiLower(entry.key) != "init.templatedir") continue;
        if (entry.unknown || !entry.value) return false;
        folders.push_back(*entry.value);
    }
    if (const char* env = std::getenv("GIT_TEMPLATE_DIR"); env != nullptr && *env != '\0') folders.emplace_back(env);
    for (std::string folder : folders) {
        if (starts_with(folder, "~/")) folder = (fs::path(InheritedHomeDirectory()) / folder.substr(2)).string();
        if (!fs::path(folder).is_absolute()) return false;
        made_state_.push_back(folder);
        const auto plain = plain_template(folder);
        if (!plain || !*plain) return false;
        const auto config = files_.Read(fs::path(folder) / "config");
        if (!config) return false;
        entries.insert(entries.end(), config->begin(), config->end());
    }
    if (!missing) return true;
    for (const fs::path& dir : line_dirs) {
        const auto found = FindGitRepository(dir);
        if (!found || found->git_dir.empty()) continue;
        const auto more = files_.ReadForRepository(*found);
        if (!more) return false;
        entries.insert(entries.end(), more->begin(), more->end());
    }
    return true;
}

// What `git config` stores as a plain setting; a word only the shell knows
// leaves every file unknown.
void GitRemoteReader::NoteConfig(const std::vector<GitWord>& rest) {
    const auto use = config_use(rest);
    if (!use) {
        line_.files_unknown = true;
    } else if (use->kind == ConfigUse::Kind::Sets) {
        line_.stored.push_back(use->entry);
    }
}

bool GitRemoteReader::WritesGitState(const std::vector<GitWord>& args, const std::optional<fs::path>& dir,
                                     const GitCallContext& context) {
    return WritesState(args, StartCall(dir, context), 0);
}

// The writer rule, step by step: a work tree in the git directory, a push
// before the push, an alias, and else the list of ordinary forms.
bool GitRemoteReader::WritesState(const std::vector<GitWord>& args, Call call, int depth) {
    size_t at = 0;
    if (!ReadGlobalOptions(args, call, at)) return true;
    if (call.ends || at >= args.size()) return false;
    if (!args[at].text) return true;
    const std::string sub = *args[at].text;
    const std::vector<GitWord> rest(args.begin() + static_cast<long>(at) + 1, args.end());
    if ((GitEffects(sub) & kGitWritesWorkTree) != 0 && WorkTreeInState(args, call)) return true;
    // A push before the push: what it writes into a repository on this
    // machine, and the upstream -u stores for the branch.
    if (sub == "push") {
        const GitSubcommandWords read = ReadGitSubcommandWords(FindGitSubcommand(sub), rest);
        const bool upstream = std::any_of(read.options.begin(), read.options.end(), [](const GitOptionUse& o) {
            return o.is_long ? o.name.size() >= 3 && GitLongMayBe(o.name, "set-upstream") : o.name == "u";
        });
        return upstream || !LayoutPlain() || PushGoesHereOrUnknown(sub, rest, call);
    }
    if (!FindGitSubcommand(sub)) return AliasWritesState(sub, rest, call, depth);
    return OrdinaryFormWrites(sub, args, rest, call);
}

// A work tree given on the command line, in the environment or in the
// configuration (core.worktree, relative to the git directory): what
// checks files out may write them into the git directory ("--work-tree=.git
// checkout HEAD -- config", core.worktree=. stored earlier).
bool GitRemoteReader::WorkTreeInState(const std::vector<GitWord>& args, const Call& call) {
    // git keeps checked-out names out of a folder named .git, not out of a
    // repository named otherwise (--git-dir=repo.git) that lies in the
    // work tree.
    std::optional<std::vector<fs::path>> git_dirs;
    const auto tree_in_state = [&](const fs::path& place) {
        if (!git_dirs) git_dirs = state_dirs(call.dir, call.git_dir);
        for (const fs::path& part : place) {
            if (AsciiLower(part.string()) == ".git") return true;
        }
        return std::any_of(git_dirs->begin(), git_dirs->end(), [&](const fs::path& dir) {
            return GitPathWithin(place, dir) ||
                   (AsciiLower(dir.filename().string()) != ".git" && GitPathWithin(dir, place));
        });
    };
    std::optional<std::string> tree;
    bool given = false;
    for (const GitGlobalOption& option : ReadGitGlobalOptions(args).options) {
        if (option.kind != GitGlobalOption::Kind::WorkTree) continue;
        given = true;
        tree = option.value;
    }
    for (const GitConfigEntry& entry : call.command_line) {
        if (AsciiLower(entry.key) != "core.worktree") continue;
        given = true;
        tree = entry.unknown ? std::nullopt : entry.value;
    }
    if (const char* env = std::getenv("GIT_WORK_TREE"); !given && env != nullptr && *env != '\0') {
        given = true;
        tree = env;
    }
    if (call.command_line_unknown || (given && (!tree || !call.dir))) return true;
    if (given || call.git_dir) {
        const auto place = given ? resolve_(*tree, *call.dir) : call.dir;
        if (!place || tree_in_state(*place)) return true;
    }
    if (given) return false;
    // core.worktree in the files git reads, or stored by the line.
    fs::path unused;
    GitRepository repository;
    const auto entries = FileEntries(call, &unused, false, &repository);
    if (!entries) return true;
    for (const GitConfigEntry& entry : *entries) {
        if (AsciiLower(entry.key) != "core.worktree") continue;
        if (entry.unknown || !entry.value || repository.git_dir.empty()) return true;
        const auto place = resolve_(*entry.value, repository.git_dir);
        if (!place || tree_in_state(*place)) return true;
    }
    return false;
}

// An alias (every definition counts): a writer where any definition is
// one or runs shell code, which may store anything. A name no alias
// defines is a program git finds, which may do anything.
bool GitRemoteReader::AliasWritesState(const std::string& sub, const std::vector<GitWord>& rest, const Call& call,
                                       int depth) {
    fs::path unused;
    const auto aliases = Aliases(sub, rest, call, depth, &unused);
    if (!aliases || aliases->empty()) return true;
    return std::any_of(aliases->begin(), aliases->end(),
                       [&](const AliasUse& alias) { return alias.shell || WritesState(alias.words, call, depth + 1); });
}

// git's own subcommand: ordinary work, or a writer. Global options that
// move the repository, its work tree or what git runs, and settings other
// than who the user is and how output looks, leave no form ordinary.
bool GitRemoteReader::OrdinaryFormWrites(const std::string& sub, const std::vector<GitWord>& args,
                                         const std::vector<GitWord>& rest, const Call& call) {
    for (const GitGlobalOption& option : ReadGitGlobalOptions(args).options) {
        using Kind = GitGlobalOption::Kind;
        if (option.kind != Kind::Plain && option.kind != Kind::Directory && option.kind != Kind::Config &&
            option.kind != Kind::ConfigEnv) {
            return true;
        }
    }
    if (call.command_line_unknown) return true;
    for (const GitConfigEntry& entry : call.command_line) {
        if (!GitOrdinarySetting(entry.key)) return true;
    }
    const auto use = ReadGitOrdinaryWork(sub, rest);
    if (!use || !call.dir || call.git_dir_unknown) return true;
    // Where the layout is not plain, a form that writes may write git's
    // state through it.
    if (!use->reads && !LayoutPlain()) return true;
    if (OrdinaryPlacesInState(*use, call)) return true;
    if (use->form->through_head && !HeadNamesBranch(call)) return true;
    const std::string form = sub + " " + use->form->action;
    if ((form == "fetch " || form == "pull ") && FetchesBeyondTracking(call)) return true;
    // What a push that recurses into submodules reads is not what the
    // files hold now.
    if (form == "submodule update") submodules_written_ = true;
    return false;
}

// Whether a form's operands and values, or where it runs, name a place in
// git's state.
bool GitRemoteReader::OrdinaryPlacesInState(const GitOrdinaryUse& use, const Call& call) {
    const std::vector<fs::path> git_dirs = state_dirs(call.dir, call.git_dir);
    // Run inside the git directory, every name it takes is one there.
    if (names_state(call.dir->string(), *call.dir, git_dirs)) return true;
    for (const auto& place : use.places) {
        if (!place) return true;
        if (names_state(*place, *call.dir, git_dirs)) return true;
        // A URL names another machine's repository, or one git reads as a
        // path no further than the text shows (file://).
        if (place->find("://") != std::string::npos) continue;
        const auto resolved = resolve_(*place, *call.dir);
        if (!resolved || names_state(resolved->string(), *call.dir, git_dirs)) return true;
    }
    return false;
}

// A commit, reset or merge writes through HEAD: only a branch is ordinary.
// A repository the line makes where none is yet (a clone's new folder,
// git init in a folder of no repository) starts on one.
bool GitRemoteReader::HeadNamesBranch(const Call& call) {
    if (call.context.repository_made) {
        std::error_code ec;
        if (!fs::exists(*call.dir, ec)) {
            if (!ec) return true;
        } else if (const auto found = FindCommandRepository(*call.dir); found && found->git_dir.empty()) {
            return true;
        }
    }
    return ReadCurrentBranch(*call.dir).has_value();
}

// What fetch and pull store lands where the refspecs stored for the
// remotes say: only remote-tracking refs are ordinary, and no mirror.
bool GitRemoteReader::FetchesBeyondTracking(const Call& call) {
    fs::path unused;
    const auto entries = FileEntries(call, &unused);
    if (!entries) return true;
    for (const GitConfigEntry& e : *entries) {
        const std::string key = AsciiLower(e.key);
        if (!starts_with(key, "remote.")) continue;
        const bool fetch = key.size() > 6 && key.substr(key.size() - 6) == ".fetch";
        const bool mirror = key.size() > 7 && key.substr(key.size() - 7) == ".mirror";
        if (!fetch && !mirror) continue;
        if (e.unknown || !e.value || (mirror && !GitFalseValue(e))) return true;
        const auto colon = e.value->find(':');
        if (fetch && colon != std::string::npos && colon + 1 < e.value->size() &&
            !starts_with(e.value->substr(colon + 1), "refs/remotes/")) {
            return true;
        }
    }
    return false;
}

bool GitRemoteReader::MovesHead(const std::vector<GitWord>& args) {
    Call call;
    size_t at = 0;
    if (!ReadGlobalOptions(args, call, at)) return true;
    if (call.ends || at >= args.size()) return false;
    if (!args[at].text) return true;
    const std::string& sub = *args[at].text;
    const std::vector<GitWord> rest(args.begin() + static_cast<long>(at) + 1, args.end());
    const GitSubcommandWords read = ReadGitSubcommandWords(FindGitSubcommand(sub), rest);
    if (sub == "branch") {
        return read.unknown || std::any_of(read.options.begin(), read.options.end(), [](const GitOptionUse& o) {
                   return o.is_long ? o.name.size() >= 2 && GitLongMayBe(o.name, "move copy")
                                    : o.name.find_first_of("mMcC") != std::string::npos;
               });
    }
    if (sub == "symbolic-ref") {
        return read.unknown || read.operands.size() != 1 || any_text(rest, "-d --delete");
    }
    return GitMay(sub, kGitMovesHead);
}

std::optional<std::string> GitRemoteReader::NewBranch(const std::vector<GitWord>& args) {
    Call call;
    size_t at = 0;
    if (!ReadGlobalOptions(args, call, at) || call.ends || at >= args.size() || !args[at].text) return std::nullopt;
    const std::string& sub = *args[at].text;
    if (sub != "switch" && sub != "checkout") return std::nullopt;
    // Only "switch -c NAME [START]" and "checkout -b NAME [START]", and
    // with their global options read as nothing that moves the repository.
    for (const GitGlobalOption& option : ReadGitGlobalOptions(args).options) {
        if (option.kind != GitGlobalOption::Kind::Plain && option.kind != GitGlobalOption::Kind::Config) {
            return std::nullopt;
        }
    }
    // Read as git reads the words ("-qc topic"), and only the quiet option besides.
    const std::vector<GitWord> rest(args.begin() + static_cast<long>(at) + 1, args.end());
    const GitSubcommandWords read = ReadGitSubcommandWords(FindGitSubcommand(sub), rest);
    if (read.unknown || read.operands.size() > 1 || any_text(rest, "-- --end-of-options")) return std::nullopt;
    std::optional<std::string> created;
    for (const GitOptionUse& o : read.options) {
        if (o.is_long ? o.name == "quiet" : o.name == "q") continue;
        const bool creates = sub == "switch" ? (o.is_long ? o.name == "create" || o.name == "force-create"
                                                          : o.name == "c" || o.name == "C")
                                             : !o.is_long && (o.name == "b" || o.name == "B");
        if (!creates || created || !o.value) return std::nullopt;
        created = o.value;
    }
    if (!created) return std::nullopt;
    if (!read.operands.empty()) {
        const auto& start = rest[read.operands.front()].text;
        if (!start || start->empty() || (*start)[0] == '-') return std::nullopt;
    }
    if (!GitBranchNameReadable(*created)) return std::nullopt;
    return created;
}

}  // namespace orvex
