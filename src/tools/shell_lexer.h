// The lexical half of reading a shell command line: words and simple
// commands as a POSIX shell would cut them (quotes, escapes, expansions,
// redirections, here-docs), with nothing expanded. What each word could turn
// into at run time is recorded instead.
#pragma once

#include <string>
#include <vector>

namespace orvex {

// One word of a command; `text` has its quotes removed.
struct ShellWord {
    std::string text;  // value with quotes removed; expansions kept as written
    bool expansion = false;
    bool ansi_c = false;
    bool brace = false;
    bool split_quoting = false;  // quotes that do not wrap the whole word
    bool escaped = false;        // a backslash escape outside quotes
    std::string raw;             // the word as written
    size_t glob_at = std::string::npos;

    // Whether the shell could turn this word into something else.
    bool unknown() const { return expansion || ansi_c || brace || split_quoting; }
};

// A simple command: its words, where its output goes, what it reads as input.
struct ShellSimpleCommand {
    std::vector<ShellWord> words;
    std::vector<ShellWord> outputs;  // output redirection targets
    std::string stdin_text;     // here-doc bodies and here-strings
    bool stdin_expanded = false;
};

// Cuts `command` into simple commands (";", "&&", "||", "|", "&", newlines
// and parentheses end one). Linear in the command's length; empty commands
// are not kept.
std::vector<ShellSimpleCommand> lex_shell_command(const std::string& command);

}  // namespace orvex
