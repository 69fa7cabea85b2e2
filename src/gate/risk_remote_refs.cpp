// What no kernel confines: a remote's refs, changed on the other side of a
// socket. The line's git commands are read with the words the line may
// give them and judged by GitRemoteReader (git_remote_reading.h), with the
// configuration git reads; the "!" aliases and other code git runs are
// judged as the shell commands they are, alike with confinement and
// without.
// (Which of the gate's git files does what: git_subcommands.h.)
#include "gate/risk_detail.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/utils.h"
#include "gate/git_remote_reading.h"
#include "gate/shell_command_scan.h"

namespace orvex::risk_detail {

namespace fs = std::filesystem;

namespace {

// Argument lists of one git command judged at most.
constexpr size_t kMaxGitReadings = 64;
// "!" aliases that run git with "!" aliases: judged this deep, and this
// many for one command, no more.
constexpr int kMaxAliasShellDepth = 4;
constexpr int kMaxAliasShellCalls = 32;
thread_local int alias_shell_depth = 0;
thread_local int alias_shell_calls = 0;

struct AliasShellLevel {
    AliasShellLevel() { ++alias_shell_depth; }
    ~AliasShellLevel() { --alias_shell_depth; }
    AliasShellLevel(const AliasShellLevel&) = delete;
    AliasShellLevel& operator=(const AliasShellLevel&) = delete;
};

// The words one word of a command may become: each text the line may give
// it, one with blanks also as the words the shell splits it into; nullopt
// where only the shell knows (a glob may become names).
std::optional<std::vector<std::vector<std::string>>> word_readings(const ShellWord& word, const ShellScan& scan) {
    const auto texts = shell_word_values(word, scan);
    if (!texts) return std::nullopt;
    std::vector<std::vector<std::string>> out;
    for (const std::string& text : *texts) {
        if (glob_of(word, text) != std::string::npos) return std::nullopt;
        out.push_back({text});
        if (!word.expansion || text.find_first_of(" \t\n") == std::string::npos) continue;
        std::vector<std::string> split;
        for (size_t at = text.find_first_not_of(" \t\n"); at != std::string::npos;) {
            const size_t end = std::min(text.find_first_of(" \t\n", at), text.size());
            split.push_back(text.substr(at, end - at));
            at = text.find_first_not_of(" \t\n", end);
        }
        out.push_back(std::move(split));
    }
    return out;
}

// The argument lists git may receive from `words`: every combination of
// their readings while there are few, past that a word with several counts
// as one only the shell knows.
std::vector<std::vector<GitWord>> git_arguments(const std::vector<ShellWord>& words, const ShellScan& scan,
                                                bool more_args, const std::map<size_t, std::string>& read = {}) {
    std::vector<std::vector<GitWord>> lists{{}};
    for (size_t i = 0; i < words.size(); ++i) {
        const ShellWord& w = words[i];
        // A word read from the repository (the current branch).
        if (const auto known = read.find(i); known != read.end()) {
            for (auto& list : lists) list.push_back({known->second, false, "", ""});
            continue;
        }
        const auto readings = word_readings(w, scan);
        if (!readings || lists.size() * readings->size() > kMaxGitReadings) {
            const GitWord unread = readings ? GitWord{std::nullopt, true, "", ""} : GitUnreadWord(w);
            for (auto& list : lists) list.push_back(unread);
            continue;
        }
        std::vector<std::vector<GitWord>> next;
        for (const auto& list : lists) {
            for (const auto& reading : *readings) {
                next.push_back(list);
                for (const std::string& text : reading) next.back().push_back({text, false, "", ""});
            }
        }
        lists = std::move(next);
    }
    if (more_args) {
        for (auto& list : lists) list.push_back({std::nullopt, true, "", ""});
    }
    return lists;
}

bool names_git(const std::string& text) {
    const auto slash = text.find_last_of('/');
    return text.substr(slash == std::string::npos ? 0 : slash + 1) == "git";
}

// The words git reads before a command's own for a program name: none for
// git, the subcommand for git under a dashed name (git-push,
// /usr/lib/git-core/git-send-pack); nullopt for any other program.
std::optional<std::vector<GitWord>> git_name_words(const std::string& text) {
    if (names_git(text)) return std::vector<GitWord>{};
    if (const auto sub = GitDashedSubcommand(text)) return std::vector<GitWord>{{*sub, false, "", ""}};
    return std::nullopt;
}

// A name only the shell knows whose last part is a literal dashed name of
// git's: "$(git --exec-path)/git-push", "$dir/git-send-pack". Whatever
// the folder, the program of that name is read as git's: the words count
// on top of whatever else judges an unread name.
std::optional<std::vector<GitWord>> unread_git_name_words(const ShellWord& word) {
    const auto slash = word.text.find_last_of('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string tail = word.text.substr(slash + 1);
    if (tail.find_first_of("$`(){}[]*?\\'\" \t\n") != std::string::npos || tail.rfind("git-", 0) != 0) {
        return std::nullopt;
    }
    const std::string sub = tail.substr(4);
    if (!FindGitSubcommand(sub) && !GitDashedSubcommand(tail)) return std::nullopt;
    return std::vector<GitWord>{{sub, false, "", ""}};
}

// git's argument lists for one recorded command. A name only the shell
// knows may be git: its words are read as git's after a word "git", or
// from a word naming a command that sends refs.
std::vector<std::vector<GitWord>> git_command_lines(const ShellGitCall& call, const ShellScan& scan,
                                                    const std::map<size_t, std::string>& read) {
    if (const auto names = word_readings(call.program, scan)) {
        // g="git push"; $g ...: the words after the name come first.
        std::vector<std::vector<GitWord>> lines;
        const auto args = git_arguments(call.args, scan, call.more_args, read);
        for (const auto& name : *names) {
            const auto first = name.empty() ? std::nullopt : git_name_words(name.front());
            if (!first) continue;
            for (const auto& list : args) {
                if (lines.size() >= kMaxGitReadings) {
                    // Past the readings judged, git's words are the shell's to know: asks.
                    lines.push_back({GitWord{std::nullopt, true, "", ""}});
                    return lines;
                }
                lines.push_back(*first);
                for (size_t i = 1; i < name.size(); ++i) lines.back().push_back({name[i], false, "", ""});
                lines.back().insert(lines.back().end(), list.begin(), list.end());
            }
        }
        return lines;
    }
    if (const auto first = unread_git_name_words(call.program)) {
        auto lines = git_arguments(call.args, scan, call.more_args);
        for (auto& list : lines) list.insert(list.begin(), first->begin(), first->end());
        return lines;
    }
    for (size_t i = 0; i < call.args.size(); ++i) {
        const auto values = shell_word_values(call.args[i], scan);
        if (!values) continue;
        for (const std::string& value : *values) {
            const bool sends = value == "push" || value == "send-pack" || value == "http-push";
            const auto first = sends ? std::nullopt : git_name_words(value);
            if (!first && !sends) continue;
            const std::vector<ShellWord> rest(call.args.begin() + static_cast<long>(i) + (sends ? 0 : 1),
                                              call.args.end());
            auto lines = git_arguments(rest, scan, call.more_args);
            if (first) {
                for (auto& list : lines) list.insert(list.begin(), first->begin(), first->end());
            }
            return lines;
        }
    }
    return {};
}

// Whether the line lets git use the ext transport, which runs its URLs as
// commands: protocols allowed besides those git trusts.
bool allows_ext(const ShellScan& scan) {
    for (const std::string& name : scan.assigned) {
        if (name != "GIT_ALLOW_PROTOCOL" && name != "GIT_PROTOCOL_FROM_USER") continue;
        const auto values = scan.values.find(name);
        if (values == scan.values.end()) return true;
        for (const std::string& v : values->second) {
            // Colons round the list, so that ":ext:" finds it first or last too.
            std::string list(1, ':');
            list += AsciiLower(v);
            list += ':';
            if (name == "GIT_ALLOW_PROTOCOL" ? list.find(":ext:") != std::string::npos : v != "0") return true;
        }
    }
    return false;
}

// What the line hands every git command besides its words.
GitLine git_line(const ShellScan& scan) {
    // Variables that move the files git reads its configuration from.
    static const std::set<std::string> kMoveFiles = {
        "HOME",    "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM",
        "GIT_DIR", "GIT_COMMON_DIR",  "GIT_CONFIG",        "GIT_WORK_TREE",     "GIT_TEMPLATE_DIR"};
    GitLine line;
    line.variables = scan.values;
    if (scan.variables_unseen) line.environment_unknown = line.files_unknown = true;
    line.allows_ext = allows_ext(scan);
    for (const std::string& name : scan.assigned) {
        if (kMoveFiles.count(name) || MovesGitRepository(name)) line.files_unknown = true;
        if (name.rfind("GIT_CONFIG_", 0) == 0 && (name == "GIT_CONFIG_PARAMETERS" || !scan.values.count(name))) {
            line.environment_unknown = true;
        }
        const auto values = scan.values.find(name);
        const bool known = values != scan.values.end();
        if (name == "GIT_SEQUENCE_EDITOR" || name == "GIT_EDITOR" || name == "VISUAL" || name == "EDITOR") {
            line.editors[name] = known ? std::optional<std::vector<std::string>>(values->second) : std::nullopt;
        }
        switch (ClassifyGitVariable(name)) {
            case GitVariable::Code:
                if (known) line.code.insert(line.code.end(), values->second.begin(), values->second.end());
                line.code_unknown = line.code_unknown || !known;
                break;
            case GitVariable::Programs:
                line.code_unknown = true;
                break;
            case GitVariable::Other:
                break;
        }
    }
    // GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n>, whatever GIT_CONFIG_COUNT says.
    for (const auto& [name, keys] : scan.values) {
        if (name.rfind("GIT_CONFIG_KEY_", 0) != 0) continue;
        const auto values = scan.values.find("GIT_CONFIG_VALUE_" + name.substr(15));
        for (const std::string& key : keys) {
            GitConfigEntry entry;
            entry.key = GitConfigKey(key);
            entry.unknown = values == scan.values.end();
            if (entry.unknown) line.environment.push_back(entry);
            for (size_t i = 0; !entry.unknown && i < values->second.size(); ++i) {
                entry.value = values->second[i];
                line.environment.push_back(entry);
            }
        }
    }
    return line;
}

// Whether the line writes git's own state where it names what it writes
// (redirections, cp, tee, the archive tar makes, ...), or writes where the
// reading cannot tell: the configuration files git was judged by, a git
// directory (the repositories its git commands run in, any folder named
// .git), the user's configuration. git then reads what they hold after the
// writes, not what they hold now. Inline code that changes files counts
// where it names the git directory or the user's git settings, or builds
// its paths.
bool writes_git_files(const ShellScan& scan, const std::set<fs::path>& consulted, const std::vector<fs::path>& git_dirs,
                      Directories& directories, const PlaceJudge& judge) {
    std::vector<fs::path> state = git_dirs;
    for (const fs::path& file : consulted) {
        if (auto resolved = canonical_target(file.string(), {})) state.push_back(*resolved);
    }
    for (const auto* records : {&scan.targets, &scan.changes, &scan.named_writes}) {
        for (const ShellTarget& target : *records) {
            if (target.keeps_git_dirs) continue;
            const auto texts = shell_word_values(target.word, scan);
            if (!texts) return true;
            for (const std::string& text : *texts) {
                if (text.empty() || is_harmless_output(text)) continue;
                std::optional<fs::path> dir = judge.cwd();
                if (target.moved && is_relative_text(text)) {
                    dir = target.where_known ? directories.Of(target.where) : std::nullopt;
                }
                const auto place =
                    dir ? judge.PlaceIn(glob_directory(text, glob_of(target.word, text)), *dir) : std::nullopt;
                if (!place || InGitState(*place, state)) return true;
            }
        }
    }
    const TextPatterns& p = text_patterns();
    return std::any_of(scan.code.begin(), scan.code.end(), [&](const InlineCode& code) {
        const std::string text = AsciiLower(code.text);
        return found(p.changes_files, code.text) &&
               (text.find(".git") != std::string::npos || text.find("git/") != std::string::npos ||
                found(p.builds_places, code.text));
    });
}

// Whether any word of a git command is one the shell expands.
bool expands_words(const ShellGitCall& call) {
    return call.program.unknown() ||
           std::any_of(call.args.begin(), call.args.end(), [](const ShellWord& w) { return w.unknown(); });
}

}  // namespace

// What the line's git commands may do to a remote's refs (git_remote_reading.h),
// with "!" aliases and the other code git runs judged as the commands they are.
int remote_refs_verdict(const ShellScan& scan, const PlaceJudge& judge, const std::vector<std::string>& roots,
                        CommandConfinement confinement) {
    // Past the records read one by one a push may go unread.
    if (scan.truncated) return kRiskHigh;
    // Without git on the line, nothing of what it hands git is needed.
    if (scan.git_calls.empty()) return allows_ext(scan) ? kRiskHigh : kRiskAllowed;
    GitLine line = git_line(scan);
    if (line.allows_ext) return kRiskHigh;
    // Each repository's refs read once for the line, however many of its
    // git commands name it.
    const GitRefsLook look;
    if (alias_shell_depth == 0) alias_shell_calls = 0;
    GitRemoteReader reader(
        std::move(line), [&](const std::string& text, const fs::path& from) { return judge.PlaceIn(text, from); },
        [&](const std::string& code, const std::optional<fs::path>& dir) {
            if (alias_shell_depth >= kMaxAliasShellDepth || ++alias_shell_calls > kMaxAliasShellCalls) {
                return static_cast<int>(kRiskHigh);
            }
            const AliasShellLevel level;
            // Where it runs is not known: nor is where its relative names lead.
            if (!dir) return classify_command_risk("cd \"$_\" && " + code, roots, judge.cwd(), confinement);
            return classify_command_risk(code, roots, *dir, confinement);
        });
    Directories directories(scan, judge, true);
    // Where the line starts and the directories it changes to.
    std::vector<fs::path> line_dirs{judge.cwd()};
    for (size_t n = 1; n <= scan.directories.size(); ++n) {
        if (const auto dir = directories.Of(ShellWhere{n, {}})) line_dirs.push_back(*dir);
    }
    // Every command as git may receive it, with the words that name the
    // current branch read from HEAD where nothing before them may move it.
    std::vector<std::pair<const ShellGitCall*, std::vector<std::vector<GitWord>>>> commands;
    size_t head_movers = 0;
    // A branch the line makes and switches to (switch -c NAME, checkout -b
    // NAME), in sequence, and where: HEAD names it after that.
    std::optional<std::pair<std::string, fs::path>> made_head;
    // Whether a command before each may have moved HEAD.
    std::vector<bool> heads_unsure;
    for (const ShellGitCall& call : scan.git_calls) {
        std::map<size_t, std::string> read;
        const bool ordered = call.in_order || !scan.reorders;
        heads_unsure.push_back(!ordered || head_movers > 0 || made_head.has_value() || call.writers_before > 0);
        for (const ShellBranchWord& word : call.current_branch) {
            if (!word.variable.empty() && !scan.branch_variables.count(word.variable)) continue;
            if (!ordered || head_movers > 0 || call.writers_before > 0) break;
            const auto dir = directories.Of(ShellWhere{word.dirs, {}});
            if (made_head) {
                if (dir && *dir == made_head->second) read[word.arg] = made_head->first;
                continue;
            }
            const auto branch = dir ? ReadCurrentBranch(*dir) : std::nullopt;
            if (branch) read[word.arg] = *branch;
        }
        commands.emplace_back(&call, git_command_lines(call, scan, read));
        for (const auto& args : commands.back().second) reader.NoteStores(args);
        const auto& lines = commands.back().second;
        if (lines.empty() && call.program.unknown()) ++head_movers;
        if (lines.size() == 1 && ordered && head_movers == 0) {
            const auto name = reader.NewBranch(lines.front());
            const auto dir = directories.Of(call.where);
            if (name && dir) {
                made_head.emplace(*name, *dir);
                continue;
            }
        }
        if (std::any_of(lines.begin(), lines.end(), [&](const auto& args) { return reader.MovesHead(args); })) {
            ++head_movers;
        }
    }
    // A push that runs anywhere else than in the line's order sees every
    // move of HEAD: its branch words stay unread.
    if (head_movers > 0 && scan.reorders) {
        for (auto& command : commands) {
            if (command.first->current_branch.empty() || command.first->in_order) continue;
            command.second = git_command_lines(*command.first, scan, {});
        }
    }
    std::vector<bool> makes_repository;
    for (const auto& command : commands) {
        makes_repository.push_back(std::any_of(command.second.begin(), command.second.end(),
                                               [&](const auto& args) { return reader.MakesRepository(args); }));
    }
    const auto repositories_made = std::count(makes_repository.begin(), makes_repository.end(), true);
    long made_before = 0;
    // git commands that write git's own state in ways the stores noted
    // above do not show: counted as writers before the commands after them.
    // A push into a repository on this machine, or to a destination the
    // reading cannot resolve, counts so too.
    std::vector<GitCallContext> contexts;
    for (size_t i = 0; i < commands.size(); ++i) {
        GitCallContext& context = contexts.emplace_back();
        context.files_written = commands[i].first->writers_before > 0;
        context.repository_made = repositories_made > 0;
        context.line_dirs = line_dirs;
        context.head_unsure = heads_unsure[i] || (head_movers > 0 && scan.reorders);
    }
    // What each command may do to links (a form that writes the work tree
    // from a tree may lay any), and the layout of every repository the
    // commands act on and push into, read before any is judged a writer.
    std::vector<unsigned> roles;
    for (const auto& command : commands) {
        unsigned role = command.second.empty() ? kGitLaysLinks | kGitWritesNamed : 0;
        for (const auto& args : command.second) role |= git_link_role(args);
        roles.push_back(role);
    }
    for (size_t i = 0; i < commands.size(); ++i) {
        const bool ordered = commands[i].first->in_order || !scan.reorders;
        contexts[i].tree_written =
            std::any_of(roles.begin(), ordered ? roles.begin() + static_cast<long>(i) : roles.end(),
                        [](unsigned role) { return (role & kGitLaysLinks) != 0; });
        const auto dir = directories.Of(commands[i].first->where);
        const auto way = directories.WayTo(commands[i].first->where);
        for (const auto& args : commands[i].second) reader.NoteLayout(args, dir, way, contexts[i]);
    }
    std::vector<bool> writes_state;
    for (size_t i = 0; i < commands.size(); ++i) {
        const auto& command = commands[i];
        const GitCallContext& context = contexts[i];
        const auto dir = directories.Of(command.first->where);
        writes_state.push_back(std::any_of(command.second.begin(), command.second.end(), [&](const auto& args) {
            return reader.WritesGitState(args, dir, context) || reader.PushesHereOrUnknown(args, dir, context);
        }));
    }
    const auto state_writers = std::count(writes_state.begin(), writes_state.end(), true);
    long state_written_before = 0;
    // Writes that may go through links the line laid, where the gate does not look.
    const std::vector<bool> through_links = writes_through_links(scan, roles, directories, judge);
    int verdict = kRiskAllowed;
    for (size_t i = 0; i < commands.size(); ++i) {
        const ShellGitCall& call = *commands[i].first;
        // With IFS changed, a word the shell expands may become other words.
        if (scan.words_unsure && expands_words(call)) return kRiskHigh;
        // What runs before it: the commands read before it, or, where it
        // may run after later ones (in a loop, a function, the background),
        // the whole line.
        const bool ordered = call.in_order || !scan.reorders;
        GitCallContext context;
        context.words_unsure = scan.words_unsure;
        context.handed = call.handed;
        context.links_laid = std::any_of(scan.link_copies.begin(), scan.link_copies.end(), [&](const ShellTarget& t) {
            return t.makes_link && (!ordered || t.step < call.step);
        });
        context.files_written =
            (ordered ? call.writers_before : scan.unnamed_writers) > 0 ||
            (ordered ? state_written_before : state_writers - (writes_state[i] ? 1 : 0)) > 0 ||
            through_links[i];
        if (writes_state[i]) ++state_written_before;
        context.line_dirs = line_dirs;
        // Another command of the line makes a repository before it.
        context.repository_made = (ordered ? made_before : repositories_made - (makes_repository[i] ? 1 : 0)) > 0;
        if (makes_repository[i]) ++made_before;
        const auto dir = directories.Of(call.where);
        for (const auto& args : commands[i].second) {
            verdict = std::max(verdict, reader.Judge(args, dir, context));
            if (verdict == kRiskForbidden) return verdict;
        }
    }
    if (verdict == kRiskAllowed && !reader.Consulted().empty()) {
        std::vector<fs::path> git_dirs = reader.MadeState();
        // What the layout reader read for the line's repositories and its
        // pushes' destinations on this machine (git directories, settings,
        // hooks folders): a hook or setting written there runs or counts at
        // the push.
        git_dirs.insert(git_dirs.end(), reader.LayoutGitDirs().begin(), reader.LayoutGitDirs().end());
        std::set<fs::path> dirs(line_dirs.begin(), line_dirs.end());
        for (const auto& command : commands) {
            if (const auto dir = directories.Of(command.first->where)) dirs.insert(*dir);
        }
        for (const fs::path& dir : dirs) {
            if (const auto found = FindCommandRepository(dir); found && !found->git_dir.empty()) {
                git_dirs.push_back(found->git_dir);
                if (!found->common_dir.empty() && found->common_dir != found->git_dir) {
                    git_dirs.push_back(found->common_dir);
                }
            }
        }
        if (writes_git_files(scan, reader.Consulted(), git_dirs, directories, judge)) verdict = kRiskHigh;
    }
    return verdict;
}

}  // namespace orvex::risk_detail
