// What a git command does to a remote's refs, read from its words and from
// the configuration git will read. The kernel cannot confine what happens on
// the other side of a socket, so a command that may rewrite or delete a
// remote's refs asks: a forced push in any spelling git takes (--force and
// every --force-* option, abbreviated too, -f in a cluster, "+" refspecs),
// deleting ones (":ref", --delete, -d), --mirror, --prune, --receive-pack,
// send-pack and http-push in the same forms, push settings given on the
// command line or through GIT_CONFIG_*, rewriting remote settings in the
// files git reads, and aliases, wherever they are defined, that run any of
// these. Whatever of it the reader cannot read counts as rewriting.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gate/git_config.h"

namespace orvex {

// One word of a git command as the gate reads it.
struct GitWord {
    std::optional<std::string> text;  // none: only the shell knows it
    bool may_split = false;           // ... and, not quoted as one word, it may stand for several
    std::string option;               // ... but it starts "--name=" ("--work-tree=$TREE")
};

// What a whole line gives its git commands besides their words.
struct GitLine {
    // Configuration every git command of the line gets through its
    // environment (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>).
    std::vector<GitConfigEntry> environment;
    // The line may give git configuration through its environment in a way
    // the text does not show.
    bool environment_unknown = false;
    // The line moves the files git reads (HOME, GIT_CONFIG_GLOBAL, GIT_DIR,
    // ...) in a way this reading does not follow.
    bool files_unknown = false;
    // What `git config` and `git remote add --mirror` in the line store: the
    // files read now do not hold it yet.
    std::vector<GitConfigEntry> stored;
    // The literal values of the line's variables (for --config-env).
    std::map<std::string, std::vector<std::string>> variables;
};

class GitRemoteReader {
public:
    // Where a directory text (-C, --git-dir) leads from a directory.
    using Resolve =
        std::function<std::optional<std::filesystem::path>(const std::string& text, const std::filesystem::path& from)>;
    // The verdict for shell code (a "!" alias with its arguments) run in `dir`.
    using ShellCode = std::function<int(const std::string& code, const std::filesystem::path& dir)>;

    GitRemoteReader(GitLine line, Resolve resolve, ShellCode shell);

    // Notes what a git command (its words after "git") stores in the
    // configuration; every command of the line is noted before any is judged.
    void NoteStores(const std::vector<GitWord>& args);

    // The verdict for git run with `args` in `dir` (none: not known): high
    // risk where it may rewrite or delete a remote's refs, or where a "!"
    // alias it runs has a verdict of its own.
    int Judge(const std::vector<GitWord>& args, const std::optional<std::filesystem::path>& dir);

    // The configuration files a judgment relied on, as opened.
    const std::set<std::filesystem::path>& Consulted() const { return files_.Consulted(); }

private:
    struct Call;
    int JudgeCall(const std::vector<GitWord>& args, Call call, int depth);
    bool ReadGlobalOptions(const std::vector<GitWord>& args, Call& call, size_t& at);
    std::optional<std::vector<GitConfigEntry>> FileEntries(const Call& call, std::filesystem::path* top);
    void AddCommandLine(const GitConfigEntry& entry, Call& call);

    GitLine line_;
    Resolve resolve_;
    ShellCode shell_;
    GitConfigFiles files_;
    size_t expansions_ = 0;
};

}  // namespace orvex
