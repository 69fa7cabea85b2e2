// git as a writer of its own state before a push: the git commands and
// aliases of a line that may change what a later push reads (configuration
// it does not store as a plain setting, remotes renamed, replace refs,
// grafts, hooks, files checked out into the git directory), the templates
// a repository made on the line starts from, and the branch HEAD names,
// which a push's refspec may be read from.
#include <algorithm>
#include <cstdlib>

#include "core/utils.h"
#include "gate/git_remote_reading.h"
#include "gate/git_remote_call.h"
#include "platform/file.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

// Aliases that expand to aliases: followed this deep.
constexpr int kMaxWriterDepth = 8;
// Entries of a template folder looked at, at most.
constexpr size_t kMaxTemplateEntries = 256;

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool listed(const char* list, const std::string& name) {
    return !name.empty() && name.find(' ') == std::string::npos &&
           (std::string(" ") + list + " ").find(" " + name + " ") != std::string::npos;
}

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

// Whether a ref a command writes is one a push's reading does not depend
// on: a branch, a tag, a remote-tracking ref, notes, HEAD and its kin.
bool ordinary_ref(const std::string& ref) {
    if (ref == "HEAD" || ref == "ORIG_HEAD" || ref == "FETCH_HEAD" || ref == "MERGE_HEAD") return true;
    if (!starts_with(ref, "refs/")) return ref.find('/') == std::string::npos || !starts_with(ref, "replace");
    return starts_with(ref, "refs/heads/") || starts_with(ref, "refs/tags/") || starts_with(ref, "refs/remotes/") ||
           starts_with(ref, "refs/notes/");
}

// The first operand of a command, skipping options (and the values of
// `valued`); "" where there is none, nullopt where it is unknown.
std::optional<std::string> first_operand(const std::vector<GitWord>& rest, const char* valued, size_t* at = nullptr) {
    for (size_t i = 0; i < rest.size(); ++i) {
        if (!rest[i].text) return std::nullopt;
        const std::string& t = *rest[i].text;
        if (t == "--") {
            if (i + 1 >= rest.size()) return std::string();
            if (at) *at = i + 1;
            return rest[i + 1].text;
        }
        if (!t.empty() && t[0] == '-') {
            if (listed(valued, t)) ++i;
            continue;
        }
        if (at) *at = i;
        return t;
    }
    return std::string();
}

bool any_text(const std::vector<GitWord>& rest, const char* options) {
    return std::any_of(rest.begin(), rest.end(), [&](const GitWord& w) {
        return w.text && listed(options, w.text->substr(0, w.text->find('=')));
    });
}

fs::path home() {
    return InheritedHomeDirectory();
}

// Whether `path` lies within `root` (or is it), compared by components.
bool within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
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
    // What a branch name cannot hold, or a shell would cut or expand
    // (a reftable repository's HEAD names "refs/heads/.invalid").
    if (name.empty() || name.find_first_of(" \t\n*?[\\:~^'\"$`") != std::string::npos || name[0] == '-' ||
        name.find("..") != std::string::npos || name.find("/.") != std::string::npos || name[0] == '.' ||
        name.back() == '/' || name.find("@{") != std::string::npos) {
        return std::nullopt;
    }
    return name;
}

bool InGitState(const fs::path& place, const std::vector<fs::path>& git_dirs) {
    for (const fs::path& part : place) {
        if (AsciiLower(part.string()) == ".git") return true;
    }
    for (const fs::path& dir : git_dirs) {
        if (within(place, dir) || within(dir, place)) return true;
    }
    std::vector<fs::path> user = GitSystemConfigFiles();
    user.insert(user.end(), {home() / ".gitconfig", home() / ".config" / "git"});
    for (const char* name : {"XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_TEMPLATE_DIR"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        user.push_back(std::string(name) == "XDG_CONFIG_HOME" ? fs::path(value) / "git" : fs::path(value));
    }
    return std::any_of(user.begin(), user.end(),
                       [&](const fs::path& file) { return within(place, file) || within(file, place); });
}

// What clone and init of the line take from their words: the template
// they copy, and what clone stores in the new repository (-c, --mirror).
void GitRemoteReader::NoteMade(const std::string& sub, const std::vector<GitWord>& rest) {
    if (!listed("clone init init-db", sub)) return;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (!rest[i].text) {
            if (starts_with(rest[i].option, "--temp") || starts_with(rest[i].option, "--conf")) template_unknown_ = true;
            continue;
        }
        const std::string& t = *rest[i].text;
        std::optional<std::string> setting;
        if (t == "--template" || t == "-c" || t == "--config") {
            if (i + 1 >= rest.size()) break;
            const std::optional<std::string>& value = rest[++i].text;
            if (!value) {
                template_unknown_ = true;
            } else if (t == "--template") {
                templates_.push_back(*value);
            } else if (sub == "clone") {
                setting = value;
            }
        } else if (starts_with(t, "--template=")) {
            templates_.push_back(t.substr(11));
        } else if (sub == "clone" && starts_with(t, "--config=")) {
            setting = t.substr(9);
        } else if (sub == "clone" && starts_with(t, "-c") && t.size() > 2 && t[1] == 'c') {
            setting = t.substr(2);
        } else if (sub == "clone" && t == "--mirror") {
            line_.stored.push_back({"remote.origin.mirror", std::string("true"), false});
        }
        if (setting) line_.stored.push_back(GitCommandLineEntry(*setting));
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
        if (starts_with(folder, "~/")) folder = (home() / folder.substr(2)).string();
        if (!fs::path(folder).is_absolute()) return false;
        template_folders_.push_back(folder);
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

bool GitRemoteReader::WritesState(const std::vector<GitWord>& args, Call call, int depth) {
    size_t at = 0;
    if (!ReadGlobalOptions(args, call, at)) return true;
    if (call.ends || at >= args.size()) return false;
    if (!args[at].text) return true;
    const std::string sub = *args[at].text;
    const std::vector<GitWord> rest(args.begin() + static_cast<long>(at) + 1, args.end());

    // The repository's own folder, where a place is judged against it:
    // looked up only where a command names a place.
    std::vector<fs::path> git_dirs;
    fs::path top;
    bool looked = false;
    const auto look = [&]() {
        if (looked) return;
        looked = true;
        if (call.git_dir) git_dirs.push_back(*call.git_dir);
        if (!call.dir) return;
        if (const auto found = FindCommandRepository(*call.dir, {}, call.git_dir); found && !found->git_dir.empty()) {
            git_dirs.push_back(found->git_dir);
            // A linked work tree's settings, refs and hooks are the common folder's.
            if (!found->common_dir.empty() && found->common_dir != found->git_dir) git_dirs.push_back(found->common_dir);
            top = found->top;
        }
    };
    // A place a command writes, named from where git runs (or its top).
    const auto in_state = [&](const std::optional<std::string>& text, bool from_top) {
        look();
        if (!text || !call.dir || call.git_dir_unknown) return true;
        const auto place = resolve_(*text, from_top && !top.empty() ? top : *call.dir);
        return !place || InGitState(*place, git_dirs);
    };

    // A work tree given on the command line: what checks files out may
    // write them into the git directory ("--work-tree=.git checkout HEAD -- config").
    if (listed("checkout checkout-index restore reset switch read-tree merge pull stash cherry-pick revert am apply "
               "rebase sparse-checkout mv rm clean worktree submodule bisect",
               sub)) {
        std::optional<std::string> tree;
        bool given = false;
        for (size_t i = 0; i < at; ++i) {
            const std::optional<std::string>& t = args[i].text;
            if (!t) {
                if (args[i].option == "--work-tree") return true;
                continue;
            }
            if (*t == "--work-tree" && i + 1 < at) {
                given = true;
                tree = args[i + 1].text;
            } else if (starts_with(*t, "--work-tree=")) {
                given = true;
                tree = t->substr(12);
            }
        }
        for (const GitConfigEntry& entry : call.command_line) {
            if (AsciiLower(entry.key) != "core.worktree") continue;
            given = true;
            tree = entry.unknown ? std::nullopt : entry.value;
        }
        if (call.command_line_unknown || (given && (!tree || !call.dir))) return true;
        if (given || call.git_dir) {
            look();
            // git keeps checked-out names out of a folder named .git, not
            // out of a repository named otherwise (--git-dir=repo.git) that
            // lies in the work tree.
            const auto place = given ? resolve_(*tree, *call.dir) : call.dir;
            if (!place) return true;
            for (const fs::path& part : *place) {
                if (AsciiLower(part.string()) == ".git") return true;
            }
            for (const fs::path& dir : git_dirs) {
                if (within(*place, dir) || (AsciiLower(dir.filename().string()) != ".git" && within(dir, *place))) {
                    return true;
                }
            }
        }
    }
    if (sub == "checkout-index") {
        for (const GitWord& w : rest) {
            if (!w.text) {
                if (starts_with(w.option, "--prefix")) return true;
                continue;
            }
            if (!starts_with(*w.text, "--prefix=")) continue;
            const std::string prefix = w.text->substr(9);
            // A prefix is glued to each name: only a folder's can be judged.
            if (!prefix.empty() && (prefix.back() != '/' || in_state(prefix, true))) return true;
        }
        return false;
    }
    // Files some commands write where an option names them.
    if (listed("diff log show format-patch archive range-diff diff-tree diff-index diff-files whatchanged bundle", sub)) {
        for (size_t i = 0; i < rest.size(); ++i) {
            if (!rest[i].text) {
                if (starts_with(rest[i].option, "--o")) return true;
                continue;
            }
            const std::string& t = *rest[i].text;
            if (t == "--") break;
            const bool short_o = (sub == "format-patch" || sub == "archive") && t == "-o";
            if (t == "--output" || t == "--output-directory" || short_o) {
                if (i + 1 >= rest.size() || in_state(rest[++i].text, false)) return true;
            } else if (starts_with(t, "--output=") || starts_with(t, "--output-directory=")) {
                if (in_state(t.substr(t.find('=') + 1), false)) return true;
            } else if ((sub == "format-patch" || sub == "archive") && starts_with(t, "-o")) {
                if (in_state(t.substr(2), false)) return true;
            }
        }
        if (sub == "bundle") {
            size_t op = 0;
            const auto action = first_operand(rest, "", &op);
            if (!action) return true;
            if (*action == "create" && (op + 1 >= rest.size() || in_state(rest[op + 1].text, false))) return true;
        }
        return false;
    }
    // Through an alias, what config and remote store goes unnoted.
    if (sub == "config") {
        const auto use = config_use(rest);
        return !use || use->kind == ConfigUse::Kind::Writes || (depth > 0 && use->kind == ConfigUse::Kind::Sets);
    }
    if (sub == "remote") {
        const auto action = first_operand(rest, "");
        // A renamed remote takes another's settings (and legacy files along).
        return !action || *action == "rename" || (depth > 0 && listed("add set-url", *action));
    }
    if (sub == "replace") {
        return !rest.empty() && !any_text(rest, "-l --list --format");
    }
    if (sub == "update-ref") {
        if (any_text(rest, "--stdin")) return true;
        const auto ref = first_operand(rest, "-m");
        return !ref || !ordinary_ref(*ref);
    }
    if (sub == "symbolic-ref") {
        size_t op = 0;
        const auto name = first_operand(rest, "-m", &op);
        if (!name) return true;
        const bool sets = op + 1 < rest.size() && !any_text(rest, "-d --delete");
        return sets && !ordinary_ref(*name);
    }
    if (sub == "submodule") {
        const auto action = first_operand(rest, "");
        return !action || listed("add init deinit update sync set-url set-branch absorbgitdirs", *action);
    }
    if (sub == "fetch" || sub == "pull") {
        // Refspecs that fetch into refs other than branches and tags
        // (refs/replace/*), given on the line or stored for the remote.
        bool remote_seen = false;
        for (const GitWord& w : rest) {
            if (!w.text) return true;
            const std::string& t = *w.text;
            if (t.empty() || t[0] == '-') {
                if (starts_with(t, "--refmap")) return true;
                continue;
            }
            if (!remote_seen) {
                remote_seen = true;
                continue;
            }
            const auto colon = t.find(':');
            if (colon == std::string::npos) continue;
            std::string dst = t.substr(colon + 1);
            if (!dst.empty() && !ordinary_ref(dst)) return true;
        }
        fs::path unused;
        const auto entries = FileEntries(call, &unused);
        if (!entries) return true;
        return std::any_of(entries->begin(), entries->end(), [](const GitConfigEntry& e) {
            const std::string key = AsciiLower(e.key);
            if (!starts_with(key, "remote.") || key.size() < 6 || key.substr(key.size() - 6) != ".fetch") return false;
            if (e.unknown || !e.value) return true;
            const auto colon = e.value->find(':');
            return colon != std::string::npos && !ordinary_ref(e.value->substr(colon + 1));
        });
    }
    if (listed("clone init init-db", sub)) return false;
    if (listed("push send-pack http-push for-each-repo", sub)) return sub == "for-each-repo";
    // The other builtins keep git's state as a push reads it.
    if (listed("add am annotate apply archive blame branch bundle cat-file check-attr check-ignore check-mailmap "
               "check-ref-format checkout cherry cherry-pick clean column commit commit-graph commit-tree "
               "count-objects describe diff diff-files diff-index diff-tree difftool fast-export fmt-merge-msg "
               "for-each-ref format-patch fsck gc grep hash-object help index-pack log ls-files ls-remote ls-tree "
               "maintenance merge merge-base merge-file merge-tree mktag mktree mv name-rev notes pack-objects "
               "pack-refs prune range-diff read-tree rebase reflog repack rerere reset restore rev-list rev-parse "
               "revert rm shortlog show show-branch show-ref sparse-checkout stage stash status stripspace switch "
               "tag unpack-objects update-index verify-commit verify-tag version whatchanged worktree write-tree "
               "bisect filter-branch mergetool request-pull var",
               sub)) {
        return false;
    }
    // An alias (every definition counts): what it resolves to, and any
    // shell code it runs, which may store anything.
    if (call.command_line_unknown || depth >= kMaxWriterDepth) return true;
    fs::path alias_top;
    auto entries = FileEntries(call, &alias_top);
    if (!entries) return true;
    entries->insert(entries->end(), call.command_line.begin(), call.command_line.end());
    const std::string key = "alias." + AsciiLower(sub);
    for (const GitConfigEntry& entry : *entries) {
        if (AsciiLower(entry.key) != key) continue;
        if (entry.unknown || !entry.value || entry.value->empty() || (*entry.value)[0] == '!') return true;
        const auto words = SplitGitAlias(*entry.value);
        if (!words) return true;
        std::vector<GitWord> expanded;
        for (const std::string& word : *words) expanded.push_back({word, false, ""});
        expanded.insert(expanded.end(), rest.begin(), rest.end());
        if (WritesState(expanded, call, depth + 1)) return true;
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
    if (sub == "branch") {
        return std::any_of(rest.begin(), rest.end(), [](const GitWord& w) {
            return !w.text || listed("-m -M -c -C --move --copy", *w.text) ||
                   (w.text->size() > 2 && (*w.text)[0] == '-' && (*w.text)[1] != '-' &&
                    w.text->find_first_of("mMcC") != std::string::npos);
        });
    }
    if (sub == "symbolic-ref") {
        size_t op = 0;
        const auto name = first_operand(rest, "-m", &op);
        return !name || op + 1 < rest.size() || any_text(rest, "-d --delete");
    }
    return !listed("add am annotate apply archive blame bundle cat-file check-ignore cherry cherry-pick clean commit "
                   "config describe diff fetch format-patch fsck gc grep log ls-files ls-remote ls-tree merge "
                   "merge-base mv notes pull push range-diff reflog remote reset restore rev-list rev-parse revert rm "
                   "shortlog show show-branch show-ref stage stash status tag version whatchanged",
                   sub);
}

}  // namespace orvex
