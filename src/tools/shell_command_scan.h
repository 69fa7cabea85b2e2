// A word-level reading of a shell command line for the risk classifier: which
// places the command deletes or overwrites, and which inline interpreter code
// it runs. The reading is lexical (no expansion is performed): a word whose
// value only the shell can know is reported as unknown, never as "no path".
#pragma once

#include <string>
#include <vector>

namespace orvex {

// One place a command deletes or overwrites.
struct ShellTarget {
    enum class When {
        Always,    // judged as it is
        IfExists,  // judged only when something exists there (mv's target)
        CopyOnto,  // cp/install/dd destination: an existing file, or the
                   // existing files named after `sources` inside a directory
    };
    std::string text;  // the word with its quotes removed; "~" left in place
    When when = When::Always;
    std::vector<std::string> sources;  // CopyOnto: the copied names
    // Set when the word's value cannot be known from the text (expansions,
    // brace expansion, $'...' quoting, quotes or escapes split inside a
    // word) or when it is relative after the command changed directory.
    bool unknown = false;
    size_t glob_at = std::string::npos;  // first unquoted glob character in `text`
};

// Code an interpreter runs from the command line itself.
struct InlineCode {
    std::string text;
    bool expanded = false;  // the shell expands parts of it first ("$x" in it is unknown)
};

struct ShellScan {
    std::vector<ShellTarget> targets;
    // Inline code given to an interpreter (python -c, perl -e, node -e, a
    // here-doc fed to one, ...). The scripts of sh -c and the like are also
    // read as commands in turn.
    std::vector<InlineCode> code;
    // Set when the command changes its directory (cd, pushd, popd, git -C):
    // relative paths named anywhere in it no longer say where they lead.
    bool changes_directory = false;
    // Set when something in the command is destructive but its place cannot
    // be judged at all (a deleting command reached through a word the shell
    // builds, arguments that xargs reads from input, a crontab replaced).
    bool unknown = false;
    // Set when more words were read than are judged one by one.
    bool truncated = false;
};

// Reads the command line. Bounded: linear in the command's length.
ShellScan scan_shell_command(const std::string& command);

}  // namespace orvex
