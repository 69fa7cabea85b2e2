// The repository a git command uses, found the way git's setup finds it,
// and what git reads from it besides configuration that changes what a push
// does. Where the gate cannot be sure it sees what git sees, the answer is
// nullopt ("unknown"), never "nothing there".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvex {

// Where git keeps a repository's files.
struct GitRepository {
    std::filesystem::path git_dir;     // empty: none found
    std::filesystem::path common_dir;  // what linked work trees share (refs, objects, config, info, remotes)
    std::filesystem::path top;         // the work tree's top, where shell aliases run
};

// Whether `dir` is a repository's folder as git checks one: HEAD a symbolic
// ref into refs/ (a file "ref: refs/..." or a link to "refs/...") or an
// object name, and objects/ and refs/ in the common folder ("commondir",
// read relative to `dir`, only its line ends cut). `common` gets that
// common folder.
enum class GitDirectoryCheck { Valid, Invalid, Unknown };
GitDirectoryCheck CheckGitDirectory(const std::filesystem::path& dir, std::filesystem::path* common = nullptr);

// The repository git finds from `dir`: walking up from its real path, a
// ".git" file's "gitdir: " (only the line end cut, relative to the file's
// folder), a valid ".git" folder, a bare repository, stopping below the
// folders GIT_CEILING_DIRECTORIES names and, unless
// GIT_DISCOVERY_ACROSS_FILESYSTEM, at another file system. An invalid
// ".git" is passed as git passes it. An empty git_dir when there is none;
// nullopt when `dir` does not exist or what git meets cannot be read as git
// reads it (git then stops, or the gate cannot tell).
std::optional<GitRepository> FindGitRepository(const std::filesystem::path& dir);

// The repository GIT_DIR or --git-dir names (a folder or a ".git" file),
// worked on from `work`: an empty git_dir when git refuses it, nullopt
// when it cannot be read.
std::optional<GitRepository> OpenGitDirectory(const std::filesystem::path& git_dir, const std::filesystem::path& work);

// Whether history as git reads it may differ from the commits' own:
// info/grafts (read even with replace refs off) or, when `replace_refs`,
// any replace ref (refs/replace/, loose or packed; another namespace set
// through GIT_REPLACE_REF_BASE). A fast-forward git checks against such
// history proves nothing. Unreadable counts as present.
bool GitHistoryRewritten(const GitRepository& repository, bool replace_refs);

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
