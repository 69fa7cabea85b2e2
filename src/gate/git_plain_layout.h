// Whether the repositories a line's git commands act on, and the ones its
// pushes send to on this machine, are laid out as git lays them out by
// itself. Only there does a listed ordinary form write what its words say:
// elsewhere a form that writes the work tree or a ref may write git's own
// state (a git directory under another name in the work tree, a
// configuration include or a hooks folder there, a ref that is a symbolic
// ref to refs/replace/).
// (Which of the gate's git files does what: git_subcommands.h.)
#pragma once

#include <filesystem>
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
    void AddRepository(const GitRepository& repository, const std::vector<std::filesystem::path>& work_trees);
    // A file or folder git reads for them besides the git directory: a
    // configuration file (an include among them), a hooks folder.
    void AddRead(const std::filesystem::path& place);
    // Something that decides it could not be read.
    void Unreadable() { unreadable_ = true; }

    // Every git directory and every file git reads is a .git folder or
    // lies inside one, or lies outside every work tree added; every ref
    // read is plain; nothing was unreadable.
    bool Plain() const;

private:
    std::vector<std::filesystem::path> git_dirs_;
    std::vector<std::filesystem::path> reads_;
    std::vector<std::filesystem::path> work_trees_;
    bool unreadable_ = false;
};

// Whether `path` lies within `root` (or is it), compared by components.
bool GitPathWithin(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace orvex
