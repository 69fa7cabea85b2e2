// What a git command does to a remote's refs, read from its words and from
// the configuration git will read. The kernel cannot confine what happens on
// the other side of a socket, so a command that may rewrite or delete a
// remote's refs asks: a forced push in any spelling git takes (--force and
// every --force-* option, abbreviated too, -f in a cluster, "+" refspecs),
// deleting ones (":ref", --delete, -d), --mirror, --prune, --receive-pack,
// send-pack and http-push in the same forms, receive-pack, git under its
// dashed names (git-push, git-send-pack), push settings given on the
// command line or through GIT_CONFIG_*, rewriting remote settings in the
// files git reads, and aliases, wherever they are defined, that run any of
// these. Whatever of it the reader cannot read counts as rewriting.
//
// What git runs is code of the line's own: the programs its options name
// (difftool -x, grep -O, --upload-pack, --receive-pack, --exec, rebase
// --exec, bisect run, submodule foreach, filter-branch's filters), the
// configuration keys given on its command line that name programs, and the
// environment variables it runs (GIT_EDITOR, GIT_SSH_COMMAND, PAGER, ...):
// each is judged as the shell command it is. Where such code cannot be read,
// a git command that reaches a remote asks. So does any mention of the ext
// transport, which runs a command as a URL, or a setting that allows it.
// A push fails closed where its repository, its configuration or its words
// may be other by the time it runs than the reading sees (GitCallContext).
// Its repository is the one git's setup finds (git_repository.h), and what
// git reads there besides configuration counts: grafts and replace refs,
// under which an unforced push proves no fast-forward, the legacy
// remotes/ and branches/ files, and, for a push that recurses into
// submodules, every submodule's repository read the same way.
// (Which of the gate's git files does what: git_subcommands.h.)
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gate/git_config.h"
#include "gate/git_plain_layout.h"
#include "gate/git_repository.h"
#include "gate/git_subcommands.h"

namespace orvex {

struct GitOrdinaryUse;

// How git uses an environment variable a line sets.
enum class GitVariable {
    Other,
    Code,      // a program or shell code git runs (GIT_EDITOR, GIT_SSH_COMMAND, PAGER, ...)
    Programs,  // where the programs git or ssh run come from (GIT_EXEC_PATH, SSH_ASKPASS)
};
GitVariable ClassifyGitVariable(const std::string& name);

// Whether a variable moves what git reads of a repository besides its
// configuration files: the repository itself, its history (grafts, replace
// refs, objects) or its work tree, or how far git looks for one.
bool MovesGitRepository(const std::string& name);

// Whether git runs the value of a configuration key as a program or shell
// code (core.editor, credential.helper, diff.<driver>.textconv,
// filter.<driver>.clean, mergetool.<tool>.cmd, core.hooksPath, ...): the
// one list every reading of git's settings asks. Aliases and includes are
// read where they are used.
bool GitKeyRunsCode(const std::string& key);

// The subcommand git runs for a program named "git-<sub>" (git-push,
// /usr/lib/git-core/git-send-pack, $(git --exec-path)/git-push): git's
// builtins run so under their dashed names, as git itself runs the
// programs of its exec path. One the table knows, or a program of that
// name in git's exec path or on PATH; nullopt for any other name.
std::optional<std::string> GitDashedSubcommand(const std::string& program);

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
    // Code git runs from the environment the line gives it: every literal
    // value of a GitVariable::Code variable it sets.
    std::vector<std::string> code;
    // ... one it sets in a way the reading cannot follow, or a
    // GitVariable::Programs one: what git does with a remote is unknown.
    bool code_unknown = false;
    // The editors the line gives git (GIT_SEQUENCE_EDITOR, GIT_EDITOR,
    // VISUAL, EDITOR), by variable: every literal value, or none where the
    // line sets it in a way the reading cannot follow.
    std::map<std::string, std::optional<std::vector<std::string>>> editors;
    // The line lets git use the ext transport (GIT_ALLOW_PROTOCOL naming
    // it, GIT_PROTOCOL_FROM_USER), whose URLs are commands.
    bool allows_ext = false;
};

// What the line does before one git command that neither the files read
// now nor the command's words as read show.
struct GitCallContext {
    // A program the reading cannot follow may have written any file first
    // (git's configuration among them).
    bool files_written = false;
    // git clone or git init made a repository first.
    bool repository_made = false;
    // The shell may cut the command's words other than as read.
    bool words_unsure = false;
    // ln or cp -s laid a link first, which a way to the repository may pass.
    bool links_laid = false;
    // Text handed to a program, which may run it elsewhere: no repository
    // where the line runs says nothing of the one it pushes from.
    bool handed = false;
    // Where the line starts and the directories it changes to: where git
    // runs when a change of directory into a repository the line makes
    // fails (repository_made).
    std::vector<std::filesystem::path> line_dirs;
    // A command before it may have moved HEAD: the branch it names now
    // says nothing of the one git reads then.
    bool head_unsure = false;
    // A form before it may have written the work tree from a tree: any
    // folder there may be a link or a repository of its own by then.
    bool tree_written = false;
};

class GitRemoteReader {
public:
    // Where a directory text (-C, --git-dir) leads from a directory.
    using Resolve =
        std::function<std::optional<std::filesystem::path>(const std::string& text, const std::filesystem::path& from)>;
    // The verdict for shell code git runs (a "!" alias with its arguments, an
    // editor, a pager, ...) in `dir` (none: not known).
    using ShellCode = std::function<int(const std::string& code, const std::optional<std::filesystem::path>& dir)>;

    GitRemoteReader(GitLine line, Resolve resolve, ShellCode shell);

    // Notes what a git command (its words after "git") stores in the
    // configuration; every command of the line is noted before any is judged.
    void NoteStores(const std::vector<GitWord>& args);

    // The verdict for git run with `args` in `dir` (none: not known): high
    // risk where it may rewrite or delete a remote's refs, where it reaches
    // a remote while what decides that cannot be read, or where the ext
    // transport may run; the code it runs has a verdict of its own.
    int Judge(const std::vector<GitWord>& args, const std::optional<std::filesystem::path>& dir,
              const GitCallContext& context = {});

    // Whether git run with `args` makes a repository (clone, init), or may.
    bool MakesRepository(const std::vector<GitWord>& args);

    // Whether git run with `args` in `dir` may write git's own state (its
    // configuration, remotes and branches files, replace refs and grafts,
    // hooks, through a work tree or prefix in the git directory) in a way
    // NoteStores does not read: `config` other than a plain setting,
    // `remote rename`, `replace`, `update-ref` outside branches and tags,
    // `submodule` that configures, a fetch into refs/replace, an alias
    // that resolves to one of these or runs shell code (git_state_writes.cpp).
    bool WritesGitState(const std::vector<GitWord>& args, const std::optional<std::filesystem::path>& dir,
                        const GitCallContext& context = {});

    // Whether git run with `args` in `dir` pushes to a destination the
    // reading cannot resolve with certainty, or into a repository on this
    // machine (".", a path, a file:// URL) refs other than branches and
    // tags, which a later push reads (refs/replace/*, a mirror): the
    // destination resolved as git resolves it, from the words, the
    // command line, the line's settings and the files (PushUrls).
    // receive-pack writes this machine's refs from its input.
    bool PushesHereOrUnknown(const std::vector<GitWord>& args, const std::optional<std::filesystem::path>& dir,
                             const GitCallContext& context = {});

    // Reads the layout of the repository git run with `args` in `dir` acts
    // on and, for a push, of every repository on this machine it may send
    // to (git_plain_layout.h); `way` is the path the shell walked to `dir`.
    // Every command of the line is noted before any is judged a writer:
    // where the layout is not plain, every git command but a read is one.
    void NoteLayout(const std::vector<GitWord>& args, const std::optional<std::filesystem::path>& dir,
                    const std::optional<std::filesystem::path>& way, const GitCallContext& context = {});

    // Whether git run with `args` may change which branch HEAD names.
    bool MovesHead(const std::vector<GitWord>& args);
    // The branch git run with `args` makes and switches to ("switch -c
    // NAME", "checkout -b NAME"), where its words show it.
    std::optional<std::string> NewBranch(const std::vector<GitWord>& args);

    // The configuration files a judgment relied on, as opened.
    const std::set<std::filesystem::path>& Consulted() const { return files_.Consulted(); }
    // What of git's state the line makes: the templates of repositories it
    // makes that a judgment relied on, and the git directories of the ones
    // made bare (or apart from their work tree), which lie under no ".git".
    const std::vector<std::filesystem::path>& MadeState() const { return made_state_; }
    // The git directories, settings files and hooks folders the layout
    // read, those of pushes' destinations on this machine among them.
    const std::set<std::filesystem::path>& LayoutGitDirs() const { return layout_.StatePlaces(); }

private:
    struct Call;
    int JudgeCall(const std::vector<GitWord>& args, Call call, int depth);
    int JudgeCommand(const std::string& sub, const std::vector<GitWord>& rest, Call& call, int depth);
    bool ReadGlobalOptions(const std::vector<GitWord>& args, Call& call, size_t& at);
    std::optional<GitRepository> RepositoryOf(const Call& call);
    std::optional<std::vector<GitConfigEntry>> FileEntries(const Call& call, std::filesystem::path* top,
                                                           bool repository = false, GitRepository* used = nullptr);
    bool PushReadsMore(const GitRepository& repository, const std::vector<GitConfigEntry>& entries, const Call& call,
                       const std::vector<GitWord>& rest, int depth);
    void AddCommandLine(const GitConfigEntry& entry, Call& call);
    // A command's reading as the line starts it: the settings the
    // environment gives reach every git the command starts, as -c does.
    Call StartCall(const std::optional<std::filesystem::path>& dir, const GitCallContext& context);
    int RunsCode(const std::string& sub, const std::vector<GitWord>& rest, Call& call);
    bool EditsTodo(const std::string& sub, const std::vector<GitWord>& rest, const Call& call);
    int Program(const std::string& code, const std::optional<std::filesystem::path>& dir);
    // One definition of an alias: shell code ("!"), or the words git runs
    // (the definition's, then the command's own).
    struct AliasUse {
        bool shell = false;
        std::string code;
        std::vector<GitWord> words;
    };
    // Every definition of the alias `sub` the files and the command line
    // give (none: a program git finds), bounded in depth and in number;
    // nullopt where one cannot be read. `top` gets where shell code runs
    // (git_aliases.cpp).
    std::optional<std::vector<AliasUse>> Aliases(const std::string& sub, const std::vector<GitWord>& rest,
                                                 const Call& call, int depth, std::filesystem::path* top);
    // The writer rule's steps (git_state_writes.cpp): a work tree in the
    // git directory, an alias, an ordinary form.
    bool WritesState(const std::vector<GitWord>& args, Call call, int depth);
    bool WorkTreeInState(const std::vector<GitWord>& args, const Call& call);
    bool AliasWritesState(const std::string& sub, const std::vector<GitWord>& rest, const Call& call, int depth);
    bool OrdinaryFormWrites(const std::string& sub, const std::vector<GitWord>& args, const std::vector<GitWord>& rest,
                            const Call& call);
    bool OrdinaryPlacesInState(const GitOrdinaryUse& use, const Call& call);
    bool HeadNamesBranch(const Call& call);
    bool FetchesBeyondTracking(const Call& call);
    // The URLs a push sends to, as git resolves them, and the remotes they
    // come from (`names`); nullopt where that is not certain.
    std::optional<std::vector<std::string>> PushUrls(const std::vector<GitWord>& rest, const GitSubcommandWords& read,
                                                     Call& call, std::vector<std::string>* names = nullptr,
                                                     std::vector<std::string>* merges = nullptr);
    // A branch an ordinary form of the line makes (branch NAME START,
    // switch -c, checkout -b, switch or checkout of a name a remote has),
    // whose upstream git may store.
    struct MadeBranch {
        std::optional<std::string> name;   // none: only the shell knows it
        std::optional<std::string> start;  // none: only the shell knows it
        bool guessed = false;              // made from a remote's branch of the same name
        std::vector<GitConfigEntry> command_line;
    };
    void NoteClone(const std::vector<GitWord>& rest, const Call& call);
    void NoteBranch(const std::string& sub, const std::vector<GitWord>& rest, const Call& call);
    std::optional<std::vector<std::pair<std::string, std::string>>> MadeUpstreams(
        const std::vector<GitConfigEntry>& entries, const std::optional<std::string>& branch) const;
    // The same for one command already read (push, send-pack, http-push,
    // receive-pack; false for any other), for every rule that counts
    // writers before a push.
    bool PushGoesHereOrUnknown(const std::string& sub, const std::vector<GitWord>& rest, Call& call);
    void NoteRepositoryLayout(const std::filesystem::path& dir, const std::optional<GitRepository>& found, bool named,
                              bool made, const std::vector<GitConfigEntry>& command_line);
    void NoteMadePlaces(const std::string& sub, const std::vector<GitWord>& rest, const Call& call);
    bool LayoutPlain();
    void NoteConfig(const std::vector<GitWord>& rest);
    void NoteMade(const std::string& sub, const std::vector<GitWord>& rest);
    bool AddMade(std::vector<GitConfigEntry>& entries, bool missing,
                 const std::vector<std::filesystem::path>& line_dirs);
    int Code(const std::string& code, const std::optional<std::filesystem::path>& dir);

    GitLine line_;
    Resolve resolve_;
    ShellCode shell_;
    GitConfigFiles files_;
    size_t expansions_ = 0;
    // The templates clone and init of the line name (--template); one only
    // the shell knows.
    std::vector<std::string> templates_;
    bool template_unknown_ = false;
    std::vector<std::filesystem::path> made_state_;
    // A submodule command of the line configured submodules: what a push
    // that recurses into them reads is not what the files hold now.
    bool submodules_written_ = false;
    // Work trees the line adds (git worktree add), with the repository
    // they share: they do not exist yet when the line is read.
    std::vector<std::pair<std::filesystem::path, GitRepository>> added_trees_;
    std::vector<MadeBranch> made_branches_;
    // The layout of the line's repositories, and the files read for it.
    GitLayout layout_;
    GitConfigFiles layout_files_;
    std::optional<bool> layout_plain_;
    // Code already judged, by where it runs ("" where that is not known).
    std::map<std::pair<std::string, std::string>, int> judged_;
};

// The branch HEAD names in the repository git finds from `dir` ("main"
// for "ref: refs/heads/main"); nullopt where HEAD is detached, names no
// branch, holds what no branch name may be, or cannot be read.
std::optional<std::string> ReadCurrentBranch(const std::filesystem::path& dir);

// Whether a URL git may push to leads to a repository on this machine: a
// path (".", "../x", "/srv/r.git"), a file:// URL.
bool GitUrlOnThisMachine(const std::string& url);

// Whether a branch name is one git and the shell read as it stands.
bool GitBranchNameReadable(const std::string& name);

// Whether a place is git's own state or holds it: a folder named .git on
// its way, within or above one of `git_dirs`, the user's and the system's
// configuration files and the folder of the user's git settings.
bool InGitState(const std::filesystem::path& place, const std::vector<std::filesystem::path>& git_dirs);

}  // namespace orvex
