// Risk verdicts for shell commands and file-write targets, asked by the tool
// registry's gate before it runs Bash, PowerShell, Write or Patch.
//   0 allowed, 1 high risk (needs the host's approval), 2 forbidden.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace orvex {

enum RiskVerdict : int { kRiskAllowed = 0, kRiskHigh = 1, kRiskForbidden = 2 };

// The path a tool acts on for the path text it was given: relative text is
// taken against `base_dir` (the process's current directory when empty), then
// made weakly canonical (existing leading part through the file system, links
// followed; the rest lexically normal; "~" is an ordinary name here). Read
// and Glob act on this path; Write and Patch on resolve_tool_target's, which
// differs only where the path ends in a dangling link. Empty text gives the
// empty path; a path the file system cannot resolve comes back lexically
// normal.
std::filesystem::path resolve_tool_target_path(const std::string& path_text,
                                               const std::filesystem::path& base_dir = {});

// One link a write target was followed through: where the link is (its
// folder reached with no link) and its text as read then.
struct FollowedLink {
    std::filesystem::path at;
    std::string text;
};

// How the walk along links at a write target's end ended.
enum class LinkWalk {
    Reached,  // at a place that is no link (or none was there)
    Loop,     // a link met again
    TooLong,  // more than kMaxFollowedLinks links
};

// The most links a write target is followed through, as the kernel's own
// bound on a path's links.
inline constexpr size_t kMaxFollowedLinks = 40;

// A write target resolved once: the path (as resolve_tool_target_path gives
// it, but for a dangling link at its end) and whether the file system
// resolved it, rather than only its text. The gate judges exactly this
// path, and Write and Patch act on it.
//
// A link at the end whose target is missing (a dangling link, "AGENTS.md ->
// docs/AGENTS.md" before docs/AGENTS.md exists) is followed here, link by
// link: each link's text is read and taken against the link's own folder
// (a relative text) and made weakly canonical again, until the place is no
// link. `path` is then that place, which the write makes, and `links` the
// links followed, in order, so that the tool can tell that none of them
// changed before it writes. A loop of links, or more than kMaxFollowedLinks
// of them, reaches no place: `walk` says which, and `path` is the first
// link.
struct ResolvedToolTarget {
    std::filesystem::path path;
    bool resolved = false;
    std::vector<FollowedLink> links;
    LinkWalk walk = LinkWalk::Reached;
};
ResolvedToolTarget resolve_tool_target(const std::string& path_text, const std::filesystem::path& base_dir = {});

// What a call on a target whose links reach no place fails with: the path
// text after "Path leads through a loop of links: " or "Path leads through
// too many links: "; empty when a place was reached.
std::string link_walk_error(const ResolvedToolTarget& target, const std::string& path_text);

// Grades a write target resolved by resolve_tool_target without resolving it
// again, so the gate judges exactly the path it hands to the file tool; as
// classify_path_risk (which is this on the text resolved against `base_dir`).
// A dangling link is judged by the place it leads to, as any other target;
// links that reach no place are never allowed.
int classify_resolved_target_risk(const ResolvedToolTarget& target, const std::vector<std::string>& roots);

// Grades a command. Roots are UTF-8 path texts; empty entries are never a
// root. The first root is the engine's base directory, the others are
// workspaces: a place inside the base directory but in no workspace is the
// engine's own state (database, transcripts, identity files, plugins,
// skills), which no command deletes or overwrites unasked. Relative paths
// named in the command resolve against `cwd` (the directory the shell runs
// in); the overload without it uses the first root. Both overloads judge as
// CommandConfinement::None.
//
// Beyond the pattern tables, the command is read word by word (see
// shell_command_scan.h). Variables the line certainly sets to literals
// before a word are followed, by the tables too ("f=--force; git push $f");
// /dev/null and its kin take any output. In both modes below, a git command
// that may rewrite or delete a remote's refs asks (git_remote_reading.h),
// judged with the configuration git reads and the aliases it defines, and
// failing closed where that configuration or its words may change before
// it runs; so does one that a program the reading does not know runs from
// its words or is handed as text (a here-string, a pipe, a process
// substitution, inline code, a make recipe, awk's system()), or one whose
// words cannot be read there. The programs git runs (named by its options,
// settings and environment) are judged as the shell code they are.
int classify_command_risk(const std::string& command, const std::vector<std::string>& roots);
int classify_command_risk(const std::string& command, const std::vector<std::string>& roots,
                          const std::filesystem::path& cwd);

// What the operating system contains of a command the gate lets through
// unasked.
//
// None: nothing. The reading fails closed where it cannot read: a place
// outside the roots or in the engine's state (or one only the shell knows)
// runs unasked only when what is done to it is known to leave it as it is.
// Every place a known program deletes or overwrites, every word given to a
// program that is not known to only read, every path named in inline
// interpreter code (and any such code that builds its paths while changing
// files), and the repository a discarding git command acts on must lie in
// the roots and outside the engine's state, judged where they lead (through
// "..", links, globs' directories and the links below a find -L). What is
// decided at run time (functions, aliases, traps, eval, text the reader
// loses its way in) asks whenever the command names such a place or any
// deleting word.
//
// Writes: the command runs in a kernel domain that lets it write only
// beneath the workspaces and its private temporary folder, and nowhere in
// the engine's state, also where a workspace holds the base directory (the
// kernel keeps the way down to it closed). Beyond the
// forbidden and high-risk tables, it asks only where the reading sees it
// delete, overwrite, change or create a place it names outside the roots
// or in the engine's state (through "..", links and globs as above), a
// git command discard work of a repository outside them, or, as without
// confinement, a git command change a remote's refs. What the reading
// cannot follow (variables, substitutions, loops, wrappers it does not
// know, interpreters that build their paths, unknown programs) runs
// unasked and confined, except what the kernel cannot hold: text handed to
// a program the reading does not know (its words, input, what is piped
// into it and what process substitutions feed it) keeps the deletion
// table's check, a deleting word (or a command
// that changes permissions, owners, times or attributes) with a place
// outside or one only the shell knows asking, since the program may pass
// it to a running service or run it; and a command that hands work to a
// running service (also one named through a variable or a substitution) is
// judged as under None.
//
// In both modes, a command whose name the reading cannot read where it may
// be git (a substitution, braces, a glob, text that spells git around
// variables, data the line reads, positional parameters, arrays, a program
// xargs takes from its input) asks, since the kernel confines writes, not
// the network; and so does a line the reading does not read to its end
// (one past a cap of its nesting or its counts).
//
// In both modes, changes of permissions, owners, times, access lists and
// extended attributes (chmod, chown, chgrp, touch with a date or a
// reference, setfacl, chattr, setfattr, inline code such as os.chmod or
// os.setxattr), which the kernel does not confine, ask when what they
// change lies outside the roots or in the engine's state, or when the
// reading cannot tell where it lies.
//
// This reads text; it does not contain what a program does once it runs.
enum class CommandConfinement { None, Writes };
int classify_command_risk(const std::string& command, const std::vector<std::string>& roots,
                          const std::filesystem::path& cwd, CommandConfinement confinement);

// Grades a write target. A relative path resolves against `base_dir`
// (the process's current directory when empty); the overload without it uses
// the first root (or the current directory without roots). As for commands,
// a target inside the base directory but in no workspace is the engine's
// state and asks.
int classify_path_risk(const std::string& path, const std::vector<std::string>& roots);
int classify_path_risk(const std::string& path, const std::vector<std::string>& roots,
                       const std::filesystem::path& base_dir);

// Path texts named in a command, in the order found: absolute paths, then
// relative ones with a separator, plus "~", "~/...", "$HOME...", a bare "/",
// "..". Shell variables that stand for unknown places are reported as "$".
std::vector<std::string> extract_command_paths(const std::string& command);

// True when the command names a path outside every root (or there are no roots).
bool command_paths_outside_roots(const std::string& command, const std::vector<std::string>& roots,
                                 const std::filesystem::path& cwd);

// True for a resolved path in a protected system location
// (/etc, /usr, /bin, /sbin, /boot, /lib*, /proc, /sys, /dev; case-sensitive).
bool is_protected_system_path(const std::filesystem::path& path);

// True when `path` is `root` or lies below it, compared component by
// component (both taken as they are; callers canonicalise first).
bool path_within_root(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace orvex
