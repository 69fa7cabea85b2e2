// The layout git makes by itself: git never checks a path with a part named
// ".git" out of a tree (verify_path), so a git directory that is, or lies
// inside, a folder of that name cannot be written by a form that writes the
// work tree; one under any other name in a work tree can (a ".git" file
// pointing there, a bare repository in the work tree), and so can a
// configuration include or a hooks folder there. A link on the way git
// takes to any of them, or one in the git directory, is one such a form
// may lay or replace, so paths are walked as the kernel walks them, never
// judged by their resolved end alone.
#include "gate/git_plain_layout.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/utils.h"
#include "gate/git_config.h"
#include "gate/git_remote_call.h"
#include "gate/git_remote_reading.h"
#include "platform/file.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

// A ref file, HEAD among them: an object name or "ref: " and a ref name.
constexpr uint64_t kMaxRefBytes = 4096;
// Links one path is followed through, as the kernel follows them.
constexpr int kMaxLinks = 40;
// Entries of one repository's git directory looked at for links.
constexpr size_t kMaxGitDirEntries = 200000;

// A folder named .git (in any letter case, as git refuses it) on the way.
bool in_dot_git(const fs::path& place) {
    return std::any_of(place.begin(), place.end(),
                       [](const fs::path& part) { return AsciiLower(part.string()) == ".git"; });
}

// The folder a ".git" file (after "gitdir: ") or a commondir file names,
// as written, relative to `from`; nullopt where it cannot be read.
std::optional<fs::path> named_folder(const fs::path& file, const char* prefix, const fs::path& from) {
    const auto text = ReadRegularFile(file, kMaxRefBytes);
    if (!text || !starts_with(*text, prefix)) return std::nullopt;
    // Only the line ends are cut.
    const fs::path named(text->substr(strlen(prefix), text->find_last_not_of("\r\n") + 1 - strlen(prefix)));
    return named.is_absolute() ? named : from / named;
}

// A URL with its "%xx" escapes decoded as git decodes them ("%00" kept).
std::string url_decoded(std::string url) {
    for (size_t at = 0; (at = url.find('%', at)) != std::string::npos; ++at) {
        const std::string hex = url.substr(at + 1, 2);
        if (hex.size() == 2 && hex != "00" && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
            url.replace(at, 3, 1, static_cast<char>(std::stoi(hex, nullptr, 16)));
        }
    }
    return url;
}

}  // namespace

std::optional<fs::path> GitWalkPath(const fs::path& path, const std::function<void(const fs::path&, bool)>& met) {
    // The parts still to walk, the next one last.
    std::vector<fs::path> parts;
    const auto push_parts = [&](const fs::path& text) {
        const fs::path relative = text.relative_path();
        const std::vector<fs::path> in(relative.begin(), relative.end());
        parts.insert(parts.end(), in.rbegin(), in.rend());
    };
    push_parts(path);
    fs::path at = path.root_path();
    int links = 0;
    while (!parts.empty()) {
        const fs::path part = parts.back();
        parts.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            at = at.parent_path();
            continue;
        }
        const fs::path next = at / part;
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(next, ec);
        if (status.type() == fs::file_type::not_found) {
            // Not there yet: the rest as written.
            fs::path rest = next;
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest /= *it;
            return rest.lexically_normal();
        }
        if (ec) return std::nullopt;
        if (!fs::is_symlink(status)) {
            at = next;
            met(at, false);
            continue;
        }
        met(next, true);
        const fs::path text = fs::read_symlink(next, ec);
        if (ec || ++links > kMaxLinks) return std::nullopt;
        if (text.is_absolute()) at = text.root_path();
        push_parts(text);
    }
    return at;
}

bool GitPathWithin(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::optional<fs::path> GitLayout::AddWay(const fs::path& place, bool after_form) {
    auto out = GitWalkPath(place, [&](const fs::path& at, bool link) {
        if (link || after_form) (link ? links_ : passed_).insert(at);
    });
    if (!out) unreadable_ = true;
    if (out && after_form) passed_.insert(*out);
    return out;
}

// Everything git reads in a git directory but objects/ (alternates, packs
// and loose objects are read as data) is what git made: a link among them
// lets a form that writes the work tree write git's state, or git write
// through. So too in a hooks folder.
void GitLayout::WalkFolder(const fs::path& dir, bool git_dir) {
    size_t budget = kMaxGitDirEntries;
    const auto objects = [git_dir](const std::string& below) {
        const size_t at = below.rfind('/');
        const std::string name = at == std::string::npos ? below : below.substr(at + 1);
        return git_dir && name == "objects" && !starts_with(below, "refs/") && !starts_with(below, "logs/");
    };
    if (GitFolderHoldsLink(dir.string(), budget, objects)) unreadable_ = true;
}

void GitLayout::AddRepository(const GitRepository& repository, const std::vector<fs::path>& work_trees) {
    if (repository.git_dir.empty()) return;
    if (!GitRefsPlain(repository)) unreadable_ = true;
    // The way git takes from the work tree: a ".git" link, or the folder a
    // ".git" file names, and the common folder the git directory names.
    AddWay(repository.top / ".git");
    for (const auto& [file, prefix] :
         {std::pair{repository.top / ".git", "gitdir: "}, {repository.git_dir / "commondir", ""}}) {
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
        const auto named = named_folder(file, prefix, file.parent_path());
        if (!named || !AddWay(*named)) unreadable_ = true;
    }
    for (const fs::path& dir : {repository.git_dir, repository.common_dir}) {
        if (dir.empty()) continue;
        const auto place = AddWay(dir);
        if (!place) continue;
        reads_.insert(*place);
        if (git_dirs_.insert(*place).second) WalkFolder(*place, true);
    }
    for (const fs::path& tree : work_trees) {
        if (const auto place = AddWay(tree)) work_trees_.insert(*place);
    }
}

void GitLayout::AddRead(const fs::path& place, bool folder) {
    const auto resolved = AddWay(place);
    if (!resolved) return;
    reads_.insert(*resolved);
    if (folder && fs::exists(*resolved)) WalkFolder(*resolved, false);
}

bool GitLayout::Plain() const {
    if (unreadable_) return false;
    const auto in_tree = [&](const fs::path& place, const std::set<fs::path>& trees) {
        return std::any_of(trees.begin(), trees.end(),
                           [&](const fs::path& tree) { return GitPathWithin(place, tree); });
    };
    const auto outside = [&](const fs::path& place) {
        return in_dot_git(place) || !in_tree(place, work_trees_);
    };
    // A link git meets on its way within a work tree or a git directory
    // (even one leading back inside it) is one a form may lay or replace.
    const bool linked = std::any_of(links_.begin(), links_.end(), [&](const fs::path& link) {
        return in_tree(link, work_trees_) || in_tree(link, git_dirs_);
    });
    // A repository made in a work tree the line writes from a tree (or in
    // one it makes) may be filled by that form (its hooks, its config)
    // before a push into it. Judged where it lies and where it leads now:
    // a form may replace a link on the way.
    std::vector<std::pair<size_t, fs::path>> trees;  // by the made one it is, or none
    for (const fs::path& tree : written_trees_) trees.emplace_back(made_.size(), tree);
    std::vector<std::vector<fs::path>> ways;
    for (const auto& [place, work_tree] : made_) {
        std::error_code ec;
        ways.push_back({place.lexically_normal(), fs::weakly_canonical(place, ec)});
        if (ec) return false;
        for (const fs::path& way : ways.back()) {
            if (work_tree) trees.emplace_back(ways.size() - 1, way);
        }
    }
    for (size_t i = 0; i < ways.size(); ++i) {
        for (const fs::path& way : ways[i]) {
            const bool within = std::any_of(trees.begin(), trees.end(), [&](const auto& tree) {
                return tree.first != i && GitPathWithin(way, tree.second);
            });
            if (within && !in_dot_git(way)) return false;
        }
    }
    // A folder a way after such a form passes below a written tree's top: a
    // submodule, a clone, a folder climbed out of, whatever lies there now.
    const bool below = std::any_of(passed_.begin(), passed_.end(), [&](const fs::path& place) {
        return !in_dot_git(place) && std::any_of(trees.begin(), trees.end(), [&](const auto& tree) {
            return GitPathWithin(place, tree.second) && !GitPathWithin(tree.second, place);
        });
    });
    return !linked && !below && std::all_of(reads_.begin(), reads_.end(), outside);
}

// The repository a command acts on and, for a push, every repository on
// this machine it may send to: their layout, the configuration files git
// reads for them, and their hooks folders.
void GitRemoteReader::NoteLayout(const std::vector<GitWord>& args, const std::optional<fs::path>& dir,
                                 const std::optional<fs::path>& way, const GitCallContext& context) {
    // A link on the shell's way there is one a checkout may replace.
    if (dir && !(way && layout_.AddWay(*way, context.tree_written))) layout_.Unreadable();
    Call call = StartCall(dir, context);
    size_t at = 0;
    // A command whose words or place the reading cannot follow is a writer
    // by the rule itself; so is one in a repository named only by the shell.
    if (!ReadGlobalOptions(args, call, at) || call.ends || at >= args.size() || !args[at].text) return;
    if (!call.dir || call.git_dir_unknown) return;
    const bool named = call.git_dir || std::getenv("GIT_DIR") != nullptr;
    const auto found = RepositoryOf(call);
    if (context.tree_written && found && GitPathWithin(call.dir->parent_path(), found->top)) layout_.Unreadable();
    NoteRepositoryLayout(*call.dir, found, named, context.repository_made, call.command_line);
    const std::string& sub = *args[at].text;
    const std::vector<GitWord> rest(args.begin() + static_cast<long>(at) + 1, args.end());
    if (listed("clone init init-db", sub)) {
        NoteMadePlaces(sub, rest, call);
        return;
    }
    if (found && !found->git_dir.empty() && found->top != found->git_dir &&
        (FindGitSubcommand(sub) == nullptr || GitMay(sub, kGitWritesWorkTree))) {
        layout_.AddWrittenTree(found->top);
    }
    if (sub != "push") return;
    const GitSubcommandWords read = ReadGitSubcommandWords(FindGitSubcommand("push"), rest);
    const auto urls = read.unknown ? std::nullopt : PushUrls(rest, read, call);
    if (!urls) {
        layout_.Unreadable();
        return;
    }
    for (std::string url : *urls) {
        if (!GitUrlOnThisMachine(url)) continue;
        // git decodes a file URL and takes its path from the first "/"
        // after "file://", whatever host stands before it.
        if (AsciiLower(url).rfind("file://", 0) == 0) {
            url = url_decoded(url.substr(7));
            url.erase(0, std::min(url.find('/'), url.size()));
        }
        // The links on the way count as those to its git directory.
        const fs::path way =
            starts_with(url, "~") ? fs::path(InheritedHomeDirectory() + url.substr(1)) : *call.dir / url;
        if (!layout_.AddWay(way, context.tree_written)) continue;
        const auto place = resolve_(url, *call.dir);
        if (!place) {
            layout_.Unreadable();
            continue;
        }
        // receive-pack opens the first of these that is a file or a git
        // directory, and never walks up from it (enter_repo).
        fs::path destination = *place;
        std::error_code ec;
        for (const char* suffix : {"/.git", "", ".git/.git", ".git"}) {
            const fs::path tried = place->string() + suffix;
            if (fs::is_regular_file(tried, ec) ||
                (fs::is_directory(tried, ec) && CheckGitDirectory(tried) != GitDirectoryCheck::Invalid)) {
                destination = tried.filename() == ".git" ? tried.parent_path() : tried;
                break;
            }
        }
        // A file it opens names the git directory it enters ("gitdir: ").
        if (fs::is_regular_file(destination, ec)) {
            const auto named = named_folder(destination, "gitdir: ", destination.parent_path());
            const auto entered = named ? layout_.AddWay(*named, context.tree_written) : std::nullopt;
            if (!entered) layout_.Unreadable();
            destination = entered.value_or(destination);
        }
        // Not there, nor made by git: what the line puts there first (a
        // "gitdir: " file) is not read, and a write it names anywhere may
        // be one into the git directory it leads to.
        if (!fs::exists(destination, ec) && !layout_.Makes(destination)) layout_.AddRead("/");
        // The settings of the line reach receive-pack too.
        NoteRepositoryLayout(destination, FindGitRepository(destination), false, context.repository_made,
                             call.command_line);
    }
}

// Where clone and init make a repository: the folder their words name
// (clone's default, a folder named after the source, lies where it runs),
// a separate git directory, the git directory --git-dir names.
void GitRemoteReader::NoteMadePlaces(const std::string& sub, const std::vector<GitWord>& rest, const Call& call) {
    const GitSubcommandWords read = ReadGitSubcommandWords(FindGitSubcommand(sub), rest);
    if (read.unknown) {
        layout_.Unreadable();
        return;
    }
    const size_t folder = sub == "clone" ? 1 : 0;
    std::vector<std::optional<std::string>> places{std::string(".")};
    if (read.operands.size() > folder) places.front() = rest[read.operands[folder]].text;
    // Its folder is a work tree the line writes (a clone's checkout, the
    // forms run there later) unless it is a git directory itself.
    const bool bare = call.git_dir || !GitOptionValues(read, "bare mirror", "").empty();
    for (const auto& value : GitOptionValues(read, "separate-git-dir", "")) places.push_back(value);
    if (call.git_dir) places.push_back(call.git_dir->string());
    for (size_t i = 0; i < places.size(); ++i) {
        if (!places[i] || starts_with(*places[i], "~")) {
            layout_.Unreadable();
            continue;
        }
        std::error_code ec;
        const fs::path made = (*call.dir / *places[i]).lexically_normal();
        layout_.AddMade(made, i == 0 && !bare);
        if (i > 0 || bare) made_state_.insert(made_state_.end(), {made, fs::weakly_canonical(made, ec)});
    }
}

void GitRemoteReader::NoteRepositoryLayout(const fs::path& dir, const std::optional<GitRepository>& found, bool named,
                                           bool made, const std::vector<GitConfigEntry>& command_line) {
    std::error_code ec;
    if (!found) {
        // A repository the line makes is not there yet: git lays it out.
        if (!(made && !fs::exists(dir, ec))) layout_.Unreadable();
        return;
    }
    if (found->git_dir.empty()) return;
    const auto trees = GitWorkTreesOf(*found, dir, named, {}, &layout_files_);
    if (!trees) {
        layout_.Unreadable();
        return;
    }
    // A bare repository has no work tree: its folder is its git directory.
    std::vector<fs::path> work_trees;
    for (const fs::path& tree : *trees) {
        if (named || tree != found->git_dir) work_trees.push_back(tree);
    }
    layout_.AddRepository(*found, work_trees);
    // The configuration git reads there, includes and what the line
    // stores included, and the hooks it runs.
    auto entries = layout_files_.ReadForRepository(*found);
    if (!entries) {
        layout_.Unreadable();
        return;
    }
    std::vector<GitConfigEntry> given = line_.stored;
    given.insert(given.end(), command_line.begin(), command_line.end());
    for (const GitConfigEntry& entry : given) {
        entries->push_back(entry);
        if (!IsGitInclude(entry.key)) continue;
        if (!entry.value || !layout_files_.ReadIncluded(*entry.value)) layout_.Unreadable();
    }
    const fs::path& common = found->common_dir.empty() ? found->git_dir : found->common_dir;
    layout_.AddRead(common / "hooks");
    for (const GitConfigEntry& entry : *entries) {
        if (AsciiLower(entry.key) != "core.hookspath") continue;
        if (entry.unknown || !entry.value) {
            layout_.Unreadable();
            return;
        }
        std::string value = *entry.value;
        if (starts_with(value, "~/")) value = InheritedHomeDirectory() + value.substr(1);
        // Relative to where hooks run: the work tree's top, a bare
        // repository's folder.
        layout_.AddRead(fs::path(value).is_relative() ? found->top / value : fs::path(value), true);
    }
    // Every configuration file read, the user's and the system's too: one
    // kept in a work tree (dotfiles linked from home) is one a checkout
    // rewrites.
    for (const fs::path& file : layout_files_.Consulted()) layout_.AddRead(file);
}

bool GitRemoteReader::LayoutPlain() {
    if (!layout_plain_) layout_plain_ = layout_.Plain();
    return *layout_plain_;
}

}  // namespace orvex
