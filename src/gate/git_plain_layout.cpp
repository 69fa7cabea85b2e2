// The layout git makes by itself: git never checks a path with a part named
// ".git" out of a tree (verify_path), so a git directory that is, or lies
// inside, a folder of that name cannot be written by a form that writes the
// work tree; one under any other name in a work tree can (a ".git" file
// pointing there, a bare repository in the work tree), and so can a
// configuration include or a hooks folder there. A symbolic ref other
// than HEAD lets a form that writes a branch or a tag write the ref it
// names instead.
#include "gate/git_plain_layout.h"

#include <algorithm>
#include <cstdlib>

#include "core/utils.h"
#include "gate/git_config.h"
#include "gate/git_remote_call.h"
#include "gate/git_remote_reading.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The place with every link on its way resolved, as far as it exists.
std::optional<fs::path> real(const fs::path& place) {
    std::error_code ec;
    const fs::path out = fs::weakly_canonical(place, ec);
    if (ec) return std::nullopt;
    return out;
}

// A folder named .git (in any letter case, as git refuses it) on the way.
bool in_dot_git(const fs::path& place) {
    return std::any_of(place.begin(), place.end(),
                       [](const fs::path& part) { return AsciiLower(part.string()) == ".git"; });
}

}  // namespace

bool GitPathWithin(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

void GitLayout::AddRepository(const GitRepository& repository, const std::vector<fs::path>& work_trees) {
    if (repository.git_dir.empty()) return;
    if (!GitRefsPlain(repository)) unreadable_ = true;
    for (const fs::path& dir : {repository.git_dir, repository.common_dir}) {
        if (dir.empty()) continue;
        const auto place = real(dir);
        if (!place) {
            unreadable_ = true;
            continue;
        }
        git_dirs_.push_back(*place);
    }
    for (const fs::path& tree : work_trees) {
        const auto place = real(tree);
        if (!place) {
            unreadable_ = true;
            continue;
        }
        work_trees_.push_back(*place);
    }
}

void GitLayout::AddRead(const fs::path& place) {
    const auto resolved = real(place);
    if (!resolved) {
        unreadable_ = true;
        return;
    }
    reads_.push_back(*resolved);
}

bool GitLayout::Plain() const {
    if (unreadable_) return false;
    const auto outside = [&](const fs::path& place) {
        if (in_dot_git(place)) return true;
        return std::none_of(work_trees_.begin(), work_trees_.end(),
                            [&](const fs::path& tree) { return GitPathWithin(place, tree); });
    };
    return std::all_of(git_dirs_.begin(), git_dirs_.end(), outside) &&
           std::all_of(reads_.begin(), reads_.end(), outside);
}

// The repository a command acts on and, for a push, every repository on
// this machine it may send to: their layout, the configuration files git
// reads for them, and their hooks folders.
void GitRemoteReader::NoteLayout(const std::vector<GitWord>& args, const std::optional<fs::path>& dir,
                                 const GitCallContext& context) {
    Call call = StartCall(dir, context);
    size_t at = 0;
    // A command whose words or place the reading cannot follow is a writer
    // by the rule itself; so is one in a repository named only by the shell.
    if (!ReadGlobalOptions(args, call, at) || call.ends || at >= args.size() || !args[at].text) return;
    if (!call.dir || call.git_dir_unknown) return;
    const bool named = call.git_dir || std::getenv("GIT_DIR") != nullptr;
    NoteRepositoryLayout(*call.dir, RepositoryOf(call), named, context.repository_made);
    if (*args[at].text != "push") return;
    const std::vector<GitWord> rest(args.begin() + static_cast<long>(at) + 1, args.end());
    const GitSubcommandWords read = ReadGitSubcommandWords(FindGitSubcommand("push"), rest);
    const auto urls = read.unknown ? std::nullopt : PushUrls(rest, read, call);
    if (!urls) {
        layout_.Unreadable();
        return;
    }
    for (std::string url : *urls) {
        if (!GitUrlOnThisMachine(url)) continue;
        if (AsciiLower(url).rfind("file://", 0) == 0) url.erase(0, 7);
        const auto place = resolve_(url, *call.dir);
        if (!place) {
            layout_.Unreadable();
            continue;
        }
        // receive-pack opens the path, or the path with ".git" after it.
        std::error_code ec;
        fs::path destination = *place;
        if (!fs::exists(destination, ec) && fs::exists(destination.string() + ".git", ec)) {
            destination = destination.string() + ".git";
        }
        NoteRepositoryLayout(destination, FindGitRepository(destination), false, context.repository_made);
    }
}

void GitRemoteReader::NoteRepositoryLayout(const fs::path& dir, const std::optional<GitRepository>& found, bool named,
                                           bool made) {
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
    for (const GitConfigEntry& stored : line_.stored) {
        entries->push_back(stored);
        if (!IsGitInclude(stored.key)) continue;
        if (!stored.value || !layout_files_.ReadIncluded(*stored.value)) layout_.Unreadable();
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
        layout_.AddRead(fs::path(value).is_relative() ? found->top / value : fs::path(value));
    }
    for (const fs::path& file : layout_files_.Included()) layout_.AddRead(file);
}

bool GitRemoteReader::LayoutPlain() {
    if (!layout_plain_) layout_plain_ = layout_.Plain();
    return *layout_plain_;
}

}  // namespace orvex
