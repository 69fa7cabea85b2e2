// git's configuration as the gate reads it for a git command: a strict
// reader of the file syntax, the files git consults (the system's, the
// user's, the repository's, and what they include), and git's own splitting
// of an alias. What the reader cannot be sure git reads the same way is
// reported as unknown, never as empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gate/git_repository.h"

namespace orvex {

// One variable of git's configuration.
struct GitConfigEntry {
    // As git compares keys: section and variable name in lower case, a
    // subsection as written ("remote.Origin.push").
    std::string key;
    // None: the name stood alone, which git reads as true.
    std::optional<std::string> value;
    // Set to a value only the shell knows.
    bool unknown = false;
};

// The key as git canonicalises one it is given ("-c Alias.X=...",
// "git config Remote.Origin.Push ...").
std::string GitConfigKey(const std::string& text);

// A key as GitConfigEntry holds it, cut where git cuts it: the section,
// the subsection (between the first and the last dot, as written) and the
// variable name; nullopt for a key with no subsection.
struct GitKeyParts {
    std::string section;
    std::string subsection;
    std::string name;
};
std::optional<GitKeyParts> SplitGitKey(const std::string& key);

// A boolean setting git reads as false ("false", "no", "off", "0", empty).
// A value only the shell knows is not false.
bool GitFalseValue(const GitConfigEntry& entry);

// "key=value" as `git -c` takes it; a key alone is true.
GitConfigEntry GitCommandLineEntry(const std::string& text);

// The folders git's runtime prefix ("%(prefix)" of an include) may be:
// for every program named git in PATH, the folder above the "bin" folder
// it really lies in (/usr for /usr/bin/git). nullopt where that cannot be
// told (no git found, one outside a "bin" folder, a relative PATH entry).
std::optional<std::vector<std::filesystem::path>> GitRuntimePrefixes();

// The system's configuration files git may read: GIT_CONFIG_SYSTEM, else
// /etc/gitconfig and, for a git built for a prefix other than /usr,
// <prefix>/etc/gitconfig.
std::vector<std::filesystem::path> GitSystemConfigFiles();

// include.path and includeIf.<condition>.path: a file whose entries count
// where the entry stands.
bool IsGitInclude(const std::string& key);

// The entries of a configuration file's text, in order, read as git reads
// them; nullopt where git would refuse the text.
std::optional<std::vector<GitConfigEntry>> ParseGitConfig(const std::string& text);

// An alias's words as git splits them (quotes and backslashes, no
// expansion); nullopt where git refuses the text.
std::optional<std::vector<std::string>> SplitGitAlias(const std::string& text);

// Reads configuration files, each once per object: only regular files,
// bounded in size, in number and in include depth, following include.path
// and includeIf.*.path whatever their condition (every value a file may
// give counts). Every file consulted (found or not) is remembered.
class GitConfigFiles {
public:
    // The entries of `path` and of the files it includes; a missing file
    // has none. nullopt when it (or a file it includes) is not a regular
    // file, cannot be read, is too large or does not parse.
    std::optional<std::vector<GitConfigEntry>> Read(const std::filesystem::path& path);

    // An include given on git's command line: only an absolute path or one
    // in the home folder is read there.
    std::optional<std::vector<GitConfigEntry>> ReadIncluded(const std::string& value);

    // The files git itself reads for a command in `repository` (an empty
    // git_dir: none): the system's, the user's, the common folder's config
    // and, where that sets extensions.worktreeConfig, the work tree's
    // config.worktree, in git's order.
    std::optional<std::vector<GitConfigEntry>> ReadForRepository(const GitRepository& repository);

    // Notes a file outside the configuration that a judgment relied on.
    void Consult(const std::filesystem::path& path) { consulted_.insert(path); }

    // Every file any read consulted, as opened.
    const std::set<std::filesystem::path>& Consulted() const { return consulted_; }

private:
    bool Collect(const std::filesystem::path& path, int depth, std::vector<GitConfigEntry>& out);

    std::map<std::filesystem::path, std::optional<std::vector<GitConfigEntry>>> cache_;
    std::set<std::filesystem::path> consulted_;
    size_t reads_ = 0;
    uint64_t bytes_ = 0;
};

// The work trees a git command run in `dir` may act on in `repository` (as
// FindCommandRepository gives it): GIT_WORK_TREE (taken from `dir`), else
// the top git found, or `dir` itself where GIT_DIR or --git-dir named the
// repository (`named`), and every core.worktree the repository's own
// configuration gives (taken from its git folder). nullopt where that
// configuration cannot be read. `files`, where given, reads the files
// (each once for all its readers); else they are read here.
std::optional<std::vector<std::filesystem::path>> GitWorkTreesOf(const GitRepository& repository,
                                                                 const std::filesystem::path& dir, bool named,
                                                                 const GitEnvironment& env = {},
                                                                 GitConfigFiles* files = nullptr);

}  // namespace orvex
