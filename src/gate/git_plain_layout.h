// Whether the repositories a line's git commands act on, and the ones its
// pushes send to on this machine, are laid out as git lays them out by
// itself. Only there does a listed ordinary form write what its words say:
// elsewhere a form that writes the work tree or a ref may write git's own
// state (a git directory under another name in the work tree, a
// configuration include or a hooks folder there, a ref that is a symbolic
// ref to refs/replace/).
// (Which of the gate's git files does what: git_subcommands.h.)
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "gate/git_repository.h"

namespace orvex {

class GitLayout {
public:
    // A repository the line acts on or pushes into, with the work trees a
    // command may write there (none for a bare repository). Its HEAD and
    // its refs are read now: a symbolic ref other than HEAD naming a branch
    // and a remote's HEAD naming one of that remote's refs, a link among
    // them or a ref store the gate does not read leave the layout unplain.
    // So does a link on the way to its git directory (a ".git" link, a
    // gitdir: or commondir text through a link) or anywhere in it but
    // objects/.
    void AddRepository(const GitRepository& repository, const std::vector<std::filesystem::path>& work_trees);
    // A file or folder git reads for them besides the git directory: a
    // configuration file (an include among them), a hooks folder (a
    // `folder`: a link in it counts too).
    void AddRead(const std::filesystem::path& place, bool folder = false);
    // A place where the line makes a repository (clone, init, their
    // --separate-git-dir), with a work tree there or not, and the top of a
    // work tree a git form of the line writes from a tree: a repository
    // made in either may be filled.
    void AddMade(const std::filesystem::path& place, bool work_tree) { made_.emplace_back(place, work_tree); }
    bool Makes(const std::filesystem::path& place) const {
        return std::any_of(made_.begin(), made_.end(), [&](const auto& made) { return made.first == place; });
    }
    void AddWrittenTree(const std::filesystem::path& top) { written_trees_.push_back(top); }
    // A path git takes to a repository (a push's destination as written):
    // the links on its way count as those to its git directory. Where it
    // leads; nullopt where that cannot be read. `after_form`: walked after
    // a form that writes a work tree from a tree (Plain).
    std::optional<std::filesystem::path> AddWay(const std::filesystem::path& place, bool after_form = false);
    // Something that decides it could not be read.
    void Unreadable() { unreadable_ = true; }

    // Every git directory and every file git reads is a .git folder or
    // lies inside one, or lies outside every work tree added; no link lies
    // on the way to them within a work tree or a git directory; every ref
    // read is plain; no repository is made in, nor does a way walked after
    // such a form pass below, a written work tree; nothing was unreadable.
    bool Plain() const;
    // The git directories read, those pushes send to among them, and the
    // files and hooks folders git reads for them wherever they lie: a write
    // the line names into one of them is a write of git's state.
    const std::set<std::filesystem::path>& StatePlaces() const { return reads_; }

private:
    void WalkFolder(const std::filesystem::path& dir, bool git_dir);

    std::set<std::filesystem::path> git_dirs_;
    std::set<std::filesystem::path> reads_;  // the git directories too
    std::set<std::filesystem::path> work_trees_;
    std::set<std::filesystem::path> links_;
    std::set<std::filesystem::path> passed_;  // by ways walked after a form
    std::vector<std::pair<std::filesystem::path, bool>> made_;
    std::vector<std::filesystem::path> written_trees_;
    bool unreadable_ = false;
};

// Walks `path` (absolute) as the kernel walks it: part by part with lstat,
// a link's text taken in its place, at most 40 links. `met` gets where
// each link met lies (true) and each folder reached (false). Where the
// path leads, what does not exist yet appended as written; nullopt where a
// part cannot be looked at or the links go on too long.
std::optional<std::filesystem::path> GitWalkPath(const std::filesystem::path& path,
                                                 const std::function<void(const std::filesystem::path&, bool)>& met);

// Whether `path` lies within `root` (or is it), compared by components.
bool GitPathWithin(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace orvex
