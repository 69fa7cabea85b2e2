// The repository a git command uses, found the way git's setup finds it,
// and what git reads from it besides configuration that changes what a push
// does. Where the gate cannot be sure it sees what git sees, the answer is
// nullopt ("unknown"), never "nothing there".
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex {

// The variables of git's setup as the command gets them: the engine's own
// environment, which every command inherits, with what its line sets on
// top. An empty value counts as unset, as git's setup takes most of them.
class GitEnvironment {
public:
    // A value the command's line gives it (nullopt: the line unsets it).
    void Set(const std::string& name, std::optional<std::string> value) { set_[name] = std::move(value); }
    std::optional<std::string> Get(const std::string& name) const;
    // git_env_bool: unset is false; "true", "yes", "on" or a non-zero
    // number is true.
    bool True(const std::string& name) const;

private:
    std::map<std::string, std::optional<std::string>> set_;
};

// Where git keeps a repository's files.
struct GitRepository {
    std::filesystem::path git_dir;     // empty: none found
    std::filesystem::path common_dir;  // what linked work trees share (refs, objects, config, info, remotes)
    std::filesystem::path top;         // the work tree's top, where shell aliases run
};

// Whether `dir` is a repository's folder as git checks one: HEAD a symbolic
// ref into refs/ (a file "ref: refs/..." or a link to "refs/...") or an
// object name, and objects/ (or GIT_OBJECT_DIRECTORY) and refs/ in the
// common folder (GIT_COMMON_DIR, else "commondir" read relative to `dir`,
// only its line ends cut). The variables' relative values are taken from
// `cwd`, where git runs. `common` gets that common folder.
enum class GitDirectoryCheck { Valid, Invalid, Unknown };
GitDirectoryCheck CheckGitDirectory(const std::filesystem::path& dir, std::filesystem::path* common = nullptr,
                                    const GitEnvironment& env = {}, const std::filesystem::path& cwd = {});

// The repository git finds from `dir`: walking up from its real path, a
// ".git" file's "gitdir: " (only the line end cut, relative to the file's
// folder), a valid ".git" folder, a bare repository, stopping below the
// folders GIT_CEILING_DIRECTORIES names and, unless
// GIT_DISCOVERY_ACROSS_FILESYSTEM, at another file system. An invalid
// ".git" is passed as git passes it. An empty git_dir when there is none;
// nullopt when `dir` does not exist, what git meets cannot be read as git
// reads it (git then stops, or the gate cannot tell) or the walk goes
// deeper than the gate follows.
std::optional<GitRepository> FindGitRepository(const std::filesystem::path& dir, const GitEnvironment& env = {});

// The repository GIT_DIR or --git-dir names (a folder or a ".git" file,
// relative to `work`), worked on from `work`: an empty git_dir when git
// refuses it, nullopt when it cannot be read.
std::optional<GitRepository> OpenGitDirectory(const std::filesystem::path& git_dir, const std::filesystem::path& work,
                                              const GitEnvironment& env = {});

// The repository a git command run in `dir` uses, as git's setup picks
// it: the folder --git-dir names (`git_dir`), else GIT_DIR, both taken
// from `dir`, else the one git finds from `dir`. Every rule that asks
// which repository a command acts on asks this.
std::optional<GitRepository> FindCommandRepository(const std::filesystem::path& dir, const GitEnvironment& env = {},
                                                   const std::optional<std::filesystem::path>& git_dir = {});

// One look at a line: while one is open on a thread, GitRefsUnread,
// GitRefsPlain and GitHistoryRewritten's replace refs read each repository
// once, however many of the line's git commands name it. The files change
// between looks: the outermost look's end drops what it read.
class GitRefsLook {
public:
    GitRefsLook();
    ~GitRefsLook();
    GitRefsLook(const GitRefsLook&) = delete;
    GitRefsLook& operator=(const GitRefsLook&) = delete;
};

// Whether a folder holds, at any depth, a link, a special file or a folder
// it cannot list, looking at no more than `budget` entries in all (past
// them: it does). `skip` (the entry's path below `dir`) leaves folders out.
bool GitFolderHoldsLink(const std::string& dir, size_t& budget,
                        const std::function<bool(const std::string& below)>& skip = {});

// Whether the repository keeps its refs in a store the gate does not read
// (a reftable/ folder, or extensions.refStorage other than "files" in the
// [extensions] section of its own configuration, where git reads it):
// where refs matter (replace refs, the current branch), they are unknown,
// never absent.
bool GitRefsUnread(const GitRepository& repository);

// The ref a ref file's text names as a symbolic ref, as git's files store
// takes it ("ref:", blanks, the name, trailing blanks cut) and the file
// system walks it ("refs/remotes/o/../../replace/x" is "refs/replace/x");
// nullopt for none, "" for a name climbing out of refs/ or holding a
// control character.
std::optional<std::string> GitSymbolicRefTarget(const std::string& text);

// Whether the refs of `repository` are plain, judged where git's writes
// through them land: a ref store the gate reads; HEAD a regular file
// naming a branch under refs/heads/ or an object name; no other ref at the
// top of its folders (ORIG_HEAD, ...) a symbolic ref; every loose ref (in
// refs/ of the common folder and of a linked work tree's own) a regular
// file, a symbolic ref only as a remote's HEAD naming one of that remote's
// refs. False where they cannot be read, past a bound on the refs looked at.
bool GitRefsPlain(const GitRepository& repository);

// Whether history as git reads it may differ from the commits' own:
// info/grafts (read even with replace refs off; GIT_GRAFT_FILE taken from
// the work tree's top and from `cwd` where relative) or, when
// `replace_refs`, any replace ref (refs/replace/, loose or packed; another
// namespace set through GIT_REPLACE_REF_BASE; a ref store the gate does not
// read). A fast-forward git checks against such history proves nothing.
// Unreadable counts as present.
bool GitHistoryRewritten(const GitRepository& repository, bool replace_refs, const GitEnvironment& env = {},
                         const std::filesystem::path& cwd = {});

// One remote described by a legacy file of the git folder.
struct GitLegacyRemote {
    std::string name;
    std::vector<std::string> urls;
    std::vector<std::string> push;  // refspecs
};

// The remotes/<name> files ("URL:", "Push:" lines) and branches/<name>
// files ("url#branch", which push HEAD to that branch), read as git reads
// them; nullopt when one cannot be read.
std::optional<std::vector<GitLegacyRemote>> ReadLegacyRemotes(const GitRepository& repository);

// The folders below `top` holding a ".git" (links to folders included),
// where a push that recurses into submodules may run a push of its own;
// nullopt past a bound on the folders looked at or where one cannot be
// listed.
std::optional<std::vector<std::filesystem::path>> GitSubmoduleCandidates(const std::filesystem::path& top);

}  // namespace orvex
