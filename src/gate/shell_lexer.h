// The lexical half of reading a shell command line: words and simple
// commands as bash would cut them (quotes, escapes, expansions, redirections,
// here-docs, arithmetic, case patterns), with nothing expanded. What each word
// could turn into at run time is recorded instead, and so is every place where
// the reading cannot be sure where a word or a command ends.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// A piece of a word: literal text, or the name of a plain variable ($x, ${x}).
struct ShellWordPart {
    bool variable = false;
    std::string text;
};

// One word of a command; `text` has its quotes removed.
struct ShellWord {
    std::string text;  // value with quotes removed; expansions kept as written
    std::string raw;   // the word as written
    bool expansion = false;              // the shell substitutes something in it
    bool substitution = false;           // ... that is more than a plain variable: a command,
                                         // process or arithmetic substitution, ${x...} with an operator
    std::vector<ShellWordPart> parts;    // with a plain variable in it: its literal text and
                                         // variables, in order (empty otherwise)
    bool ansi_c = false;                 // $'...': the shell decodes escapes such as \x7e
    bool brace = false;                  // brace expansion ({a,b}, {1..3})
    bool split_quoting = false;          // quotes that do not wrap the whole word
    bool escaped = false;                // a backslash escape outside quotes
    bool quoted = false;                 // any quoting or escape at all
    size_t glob_at = std::string::npos;  // first unquoted glob character in `text`

    // Whether the shell could turn this word into something else.
    bool unknown() const { return expansion || ansi_c || brace || split_quoting; }
};

// A simple command: its words, where its output goes, what it reads as input.
struct ShellSimpleCommand {
    std::vector<ShellWord> words;
    std::vector<ShellWord> outputs;  // output redirection targets (">", ">>", "<>", ...)
    std::string stdin_text;          // here-doc bodies and here-strings
    bool stdin_expanded = false;
    // Process substitutions it reads from as input ("< <(...)", "3< <(...)"),
    // as written: the output of their commands.
    std::vector<std::string> input_substitutions;
    bool piped = false;  // its standard input is the output of the command before it
    // Piped: the index in ShellLex::commands of the simple command whose
    // output it reads; npos after a compound command (a subshell, a case).
    size_t fed_by = std::string::npos;
    // Runs in the line's own shell whenever the commands after it run: at
    // the top of the line, outside parentheses, substitutions and compound
    // commands, not after "&&" or "||", neither piped on nor sent to the
    // background. A for loop's header counts when the whole loop does.
    // What such a command sets holds for the commands after it.
    bool sequential = false;
    // Read from a here-doc body: it runs with the command the body feeds,
    // before commands listed ahead of it.
    bool out_of_order = false;
    // The subshell it runs in (ShellLex::shells): one of its own when piped
    // on or sent to the background.
    size_t shell = 0;
    // Where it may not run while later commands of its shell do (after
    // "&&" or "||", in a branch, a loop or a case): the last command (its
    // index in ShellLex::commands) that runs only where it ran, the end of
    // its chain of "&&"; npos otherwise.
    size_t holds_until = std::string::npos;
};

struct ShellLex {
    // In the order they end; the commands of a substitution come before the
    // command whose word holds it.
    std::vector<ShellSimpleCommand> commands;
    // Somewhere the reader could not be sure where a word or a command ends
    // (an unterminated quote or substitution, a stray parenthesis, quoting
    // that bash reads one way or another inside ${...}, nesting too deep).
    bool uncertain = false;
    // A function is defined ("f() ..."): what its name runs is decided later.
    bool defines_function = false;
    // Compound commands do not pair up as read (a "fi", "done" or "}" with
    // no opening word, as after "function name {"): which commands run one
    // after another is not known.
    bool unbalanced = false;
    // Variables that expansions assign (${x:=value}, ${x=value}).
    std::set<std::string> assigned;
    // The names of the functions defined ("f() ...").
    std::set<std::string> functions;
    // Nesting deeper than the reader follows: what lies past it was not read.
    bool too_deep = false;
    // The shell each subshell (parentheses, a substitution, a pipeline's
    // command, a background job) is started from; [0] is the line's own.
    std::vector<size_t> shells{0};
    // A compound command is piped on or into, or sent to the background:
    // its commands run in a subshell this reading does not tell apart.
    bool unsure_shells = false;
};

// Cuts `command` into simple commands (";", "&&", "||", "|", "&", newlines
// and parentheses end one), including those inside command and
// process substitutions, backquotes and expanded here-doc bodies. Bounded:
// linear in the command's length for any fixed nesting; nesting deeper than
// a small limit is not followed (and makes the reading uncertain).
ShellLex lex_shell_command(const std::string& command);

// One $'...' decoded as bash decodes it, from `at` (just past its opening
// quote) to past its closing one. `plain`, when given, tells whether it held
// only the escapes programs that quote names write (\a \b \t \n \v \f \r
// \e \\ \' \" \? \xHH and octal bytes) and ended.
std::string decode_ansi_c_quote(std::string_view text, size_t& at, bool* plain = nullptr);

// A word's text with each $'...' in it decoded as bash decodes it (\n, \t,
// \x41, \101, \u00e9, \cA, ...); the rest is left as it is.
std::string decode_ansi_c(const std::string& text);

}  // namespace orvex
