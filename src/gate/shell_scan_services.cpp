// Programs that hand work to a service already running, the text handed to
// programs the reader does not know (with what feeds them through a pipe or
// a process substitution), and the git those programs may run (named among
// their words, written in the text they are handed, in a make recipe or in
// awk's system()).
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <set>

#include "core/utils.h"
#include "gate/shell_scan_reader.h"

namespace orvex::scan_detail {

namespace {

// A git command is read from at most this much of the handed text that
// holds it; a line's handed texts are searched for at most this many
// words "git" (past them the scan is truncated, which asks).
constexpr size_t kMaxPushText = 4096;
constexpr size_t kMaxHandedGits = 256;

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Whether handed text before a git command may move where it runs: a cd,
// pushd, popd or chdir anywhere before it, or an option of the command
// that runs it (env -C dir git ..., unshare --wd=dir git ...) but for a
// lone flag right before it (ln -s git ...).
bool moves_before(const std::string& before) {
    const size_t command = before.find_last_of(";&|\n(`'\"");
    std::vector<std::string> words;  // of the command that runs it
    std::string word;
    for (size_t i = 0; i <= before.size(); ++i) {
        if (i < before.size() && is_name_char(before[i])) {
            word += before[i];
            continue;
        }
        const std::string lower = AsciiLower(word);
        if (lower == "cd" || lower == "pushd" || lower == "popd" || lower.find("chdir") != std::string::npos) {
            return true;
        }
        if (!word.empty() && (command == std::string::npos || i > command)) words.push_back(word);
        word.clear();
    }
    for (size_t n = 0; n < words.size(); ++n) {
        if (words[n].size() > 1 && words[n][0] == '-' && (n + 1 < words.size() || words[n].size() > 2)) return true;
    }
    return false;
}

// Characters around a word of handed text, whatever its language: blanks,
// quotes and the punctuation of shell lines, lists and calls.
bool ends_word(char c) {
    return c != '\0' && std::strchr(" \t\r\n'\"`;|&(){}[],=", c) != nullptr;
}

// Characters after which a quoted string is a whole argument or line.
bool ends_argument(char c) {
    return c == '\0' || std::strchr("\n);}]", c) != nullptr;
}

char at_or_end(const std::string& text, size_t at) {
    return at < text.size() ? text[at] : '\0';
}

size_t past_blanks(const std::string& text, size_t at) {
    while (at < text.size() && is_blank(text[at])) ++at;
    return at;
}

Word plain_word(const std::string& text) {
    Word w;
    w.text = w.raw = text;
    w.glob_at = text.find_first_of("*?[");
    return w;
}

// Quoted text that every language takes as it is written: without
// escapes, interpolation ("$x", "#{x}", f"{x}", `...`) or formatting ("%s").
bool plain_text(const std::string& text) {
    return text.find_first_of("\\{}%#$`") == std::string::npos;
}

// A word only the receiver knows, which may stand for several.
Word unread_word() {
    Word w;
    w.text = w.raw = "$unread";
    w.expansion = true;
    return w;
}

// Characters that may end the name of a program in handed text.
bool ends_name(char c) {
    return c == '\0' || std::strchr(" \t\r\n'\"`;|&)}],", c) != nullptr;
}

// Where the word "git" found at `at` starts when it names the program
// (alone, or at the end of a path): npos for mygit, git-lfs, repo.git,
// git://host, git+https://host, git=2.39 or https://host/git.
size_t git_word_start(const std::string& text, size_t at) {
    const size_t end = text.compare(at + 3, 4, ".exe") == 0 ? at + 7 : at + 3;
    if (!ends_name(at_or_end(text, end))) return std::string::npos;
    if (at == 0 || ends_word(text[at - 1])) return at;
    if (text[at - 1] != '/') return std::string::npos;
    size_t start = at - 1;
    while (start > 0 && !ends_word(text[start - 1])) {
        const char c = text[start - 1];
        if (!is_name_char(c) && c != '/' && c != '.' && c != '~') return std::string::npos;
        --start;
    }
    const char first = text[start];
    return first == '/' || first == '.' || first == '~' ? start : std::string::npos;
}

// What printf and echo print for the escapes in their words.
std::string printed_escapes(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        static const char kFrom[] = "ntrabfve\\";
        static const char kTo[] = "\n\t\r\a\b\f\v\x1b\\";
        if (const char* hit = std::strchr(kFrom, c); hit != nullptr && c != '\0') {
            out += kTo[hit - kFrom];
        } else if (c == 'x' || (c >= '0' && c <= '7')) {
            const bool hex = c == 'x';
            size_t j = hex ? i + 1 : i;
            int value = 0;
            const size_t most = hex ? 2 : (c == '0' ? 4 : 3);
            size_t taken = 0;
            for (; j < text.size() && taken < most; ++j, ++taken) {
                const char d = text[j];
                const bool digit = hex ? std::isxdigit(static_cast<unsigned char>(d)) != 0 : d >= '0' && d <= '7';
                if (!digit) break;
                value = value * (hex ? 16 : 8) +
                        (std::isdigit(static_cast<unsigned char>(d)) ? d - '0' : (d | 0x20) - 'a' + 10);
            }
            out += static_cast<char>(value & 0xff);
            i = j - 1;
        } else {
            out += '\\';
            out += c;
        }
    }
    return out;
}

bool is_process_substitution(const Word& w) {
    return w.substitution && w.raw.size() > 2 && w.raw.compare(0, 2, "<(") == 0 && w.raw.back() == ')';
}

// A command's words as a program gets them, joined as echo prints them;
// process substitutions are left to printed_by.
std::string spoken(const std::vector<Word>& words) {
    std::string text;
    for (const Word& w : words) {
        if (!is_process_substitution(w)) text += (text.empty() ? "" : " ") + w.text;
    }
    return text;
}

// What printf prints, as far as its words show: the format with each
// conversion a value only printf knows, then the values it is given.
std::string printf_output(const std::vector<Word>& words) {
    size_t format = 1;
    while (format < words.size() && is_option(words[format]) && words[format].text != "--") {
        format += words[format].text == "-v" ? 2 : 1;
    }
    if (format < words.size() && words[format].text == "--") ++format;
    if (format >= words.size()) return "";
    std::string text;
    const std::string& f = words[format].text;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%' || i + 1 >= f.size()) {
            text += f[i];
        } else if (f[i + 1] == '%') {
            text += '%';
            ++i;
        } else {
            i = std::min(f.find_first_of("diouxXfFeEgGaAcsbq", i + 1), f.size() - 1);
            text += "${printf_value}";
        }
    }
    return printed_escapes(text) + " " +
           spoken(std::vector<Word>(words.begin() + static_cast<long>(format) + 1, words.end()));
}

// What a simple command prints as far as its text shows: its words as
// echo prints them (what printf prints for printf), and its input.
void said_by(const SimpleCommand& cmd, std::vector<std::string>& texts) {
    const std::string name = cmd.words.empty() ? "" : command_name(cmd.words[0].text);
    if (name == "printf") {
        texts.push_back(printf_output(cmd.words));
    } else {
        std::string words = spoken(cmd.words);
        texts.push_back(name == "echo" ? printed_escapes(words) : std::move(words));
    }
    if (!cmd.stdin_text.empty()) texts.push_back(cmd.stdin_text);
}

// What the commands of a process substitution print ("<(echo x)").
void printed_by(const std::string& substitution, std::vector<std::string>& texts) {
    if (substitution.size() < 3) return;
    const ShellLex lex = lex_shell_command(substitution.substr(2, substitution.size() - 3));
    for (const SimpleCommand& cmd : lex.commands) said_by(cmd, texts);
}

}  // namespace

bool is_awk(const std::string& name) {
    return name == "awk" || name == "gawk" || name == "mawk" || name == "nawk";
}

// A word naming the git program: "git", "/usr/bin/git", "git.exe"; not
// an option's value or a URL ("--exec=git", "https://host/git").
bool names_git(const Word& w) {
    return !w.unknown() && command_name(w.text) == "git" && w.text.find_first_of(":=") == std::string::npos;
}

// Programs that pass what they are given to a service already running,
// mostly over a socket, so that it runs outside the processes the command
// starts.
bool hands_to_service(const std::string& name) {
    static const std::set<std::string> names = {"systemd-run", "systemctl",  "tmux",     "screen",  "docker",
                                                "podman",      "nerdctl",    "ssh",      "busctl",  "dbus-send",
                                                "gdbus",       "emacsclient", "flatpak-spawn"};
    return names.count(name) > 0;
}

// Whether a text names a program that hands work to a running service:
// "tmux", "/usr/bin/docker", "$(command -v tmux)", "t=ssh".
bool names_service(const std::string& text) {
    std::string token;
    for (size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') {
            token += c;
            continue;
        }
        if (!token.empty() && hands_to_service(command_name(token))) return true;
        token.clear();
    }
    return false;
}

// Text handed to a program the reader does not know: its name and words
// as written, its input as far as the line shows it (here-docs,
// here-strings, process substitutions), and the text of the commands that
// feed it through a pipe. A git command written in it is judged as that
// command, since the program may run it or pass it on.
void Reader::Handed(const std::string& name, const std::vector<Word>& words, const SimpleCommand& cmd) {
    if (Truncated(out_.handed.size() >= kMaxRecords)) return;
    std::string text = name;
    const auto add = [&](const std::vector<Word>& said, const SimpleCommand& by) {
        for (const Word& w : said) text += " " + w.raw;
        text += "\n" + by.stdin_text;
        for (const std::string& substitution : by.input_substitutions) text += "\n" + substitution;
    };
    add(words, cmd);
    bool compound = false;
    for (const SimpleCommand* feeder : Feeders(cmd, compound)) add(feeder->words, *feeder);
    // What a compound command prints: anything the line holds.
    if (compound && !line_handed_ && whole_) out_.handed.push_back(*whole_);
    line_handed_ = line_handed_ || compound;
    out_.handed.push_back(std::move(text));

    // Each word is an argument of its own, unless the program joins them
    // into a command line (ssh, tmux, watch).
    std::vector<std::string> said;
    if (hands_to_service(command_name(name)) || command_name(name) == "watch") {
        said.push_back(spoken(words));
    } else {
        // A word naming git is read below with the words after it.
        for (const Word& w : words) {
            if (!is_process_substitution(w) && !names_git(w)) said.push_back(w.text);
        }
    }
    for (const Word& w : words) {
        if (is_process_substitution(w)) printed_by(w.raw, said);
    }
    for (std::string& fed : Fed(cmd)) said.push_back(std::move(fed));
    for (const std::string& piece : said) PushesIn(piece);
    // git named among its words (flock .lock git push ..., strace -o f git
    // push ...), whatever its own options: read as git with the words
    // after it, where an option before it may have moved it.
    std::string before = name;
    for (size_t i = 0; i < words.size(); before += " " + words[i++].raw) {
        if (!names_git(words[i])) continue;
        if (Truncated(++tally_.handed_gits > kMaxHandedGits)) return;
        ShellWhere where = where_;
        if (moves_before(before)) where.local.emplace_back().expansion = true;
        GitCall(words, i, where, from_input_);
        Git(std::vector<Word>(words.begin() + static_cast<long>(i) + 1, words.end()), where);
    }
}

// The simple commands that feed `cmd` through pipes, the nearest first;
// `compound` learns whether the last of them is fed by a compound command
// (a subshell, a group, a loop) or by one the reading does not follow,
// whose output may be anything the line holds.
std::vector<const SimpleCommand*> Reader::Feeders(const SimpleCommand& cmd, bool& compound) const {
    std::vector<const SimpleCommand*> feeders;
    compound = false;
    const SimpleCommand* at = &cmd;
    for (int hops = 0; at->piped; ++hops) {
        const SimpleCommand* feeder =
            commands_ && at->fed_by < commands_->size() && hops < kMaxDepth ? &(*commands_)[at->fed_by] : nullptr;
        if (!feeder || std::all_of(feeder->words.begin(), feeder->words.end(),
                                   [](const Word& w) { return !w.quoted && is_prefix_keyword(w.text); })) {
            compound = true;
            break;
        }
        feeders.push_back(feeder);
        at = feeder;
    }
    return feeders;
}

// The texts a command reads on its standard input as far as the line
// shows them: here-docs and here-strings, what process substitutions
// print into it, and what the commands feeding it through a pipe print
// (after a compound command, what every command of the line says).
std::vector<std::string> Reader::Fed(const SimpleCommand& cmd) {
    std::vector<std::string> texts;
    if (!cmd.stdin_text.empty()) texts.push_back(cmd.stdin_text);
    for (const std::string& substitution : cmd.input_substitutions) printed_by(substitution, texts);
    bool compound = false;
    for (const SimpleCommand* feeder : Feeders(cmd, compound)) {
        said_by(*feeder, texts);
        for (const std::string& substitution : feeder->input_substitutions) printed_by(substitution, texts);
    }
    if (compound && commands_) {
        for (const SimpleCommand& any : *commands_) said_by(any, texts);
    }
    return texts;
}

// The text of a file a program reads its code from, where the line shows
// it: standard input ("-", /dev/stdin) as Fed gives it, or what a process
// substitution prints ("-f <(...)"). A file on disk is not read.
std::vector<std::string> Reader::FileText(const Word& file, const SimpleCommand& cmd) {
    std::vector<std::string> texts;
    const std::string& t = file.text;
    if (t == "-" || t == "/dev/stdin" || t == "/dev/fd/0" || t == "/proc/self/fd/0") {
        texts = Fed(cmd);
    } else if (is_process_substitution(file)) {
        printed_by(file.raw, texts);
    }
    return texts;
}

// A command that runs nothing by itself but keeps the input a process
// substitution gives it open for what it runs: a loop's "done < <(...)",
// "exec 3< <(...)". Its commands may hand that text on.
void Reader::Opened(const SimpleCommand& cmd) {
    if (cmd.input_substitutions.empty()) return;
    if (Truncated(out_.handed.size() >= kMaxRecords)) return;
    std::string text;
    std::vector<std::string> printed;
    for (const std::string& substitution : cmd.input_substitutions) {
        text += substitution + "\n";
        printed_by(substitution, printed);
    }
    out_.handed.push_back(std::move(text));
    for (const std::string& piece : printed) PushesIn(piece);
}

// Inline code of an interpreter (python -c, perl -e, node -e, ...), which
// may start git itself: searched for a git command like handed text.
// Shells' and awk's code is read as commands instead.
void Reader::CodePushes(const std::string& name, size_t from) {
    const bool interprets = interpreter(name) || name == "perl" || name == "ruby" || name == "deno";
    if (!interprets) return;
    for (size_t i = from; i < out_.code.size(); ++i) PushesIn(out_.code[i].text);
}

// Searches text handed to a program for git commands, in whatever
// language the text is: a shell line, a quoted string of code ("git push
// origin main", os.system('git push ...')), a list of words (['git',
// 'push', ...]). Each is read as the command it is where its words can be
// read; where they cannot, a git command with words only its receiver
// knows is recorded, which asks when it may push.
void Reader::PushesIn(const std::string& text) {
    const bool elsewhere = git_elsewhere_;
    char quote = 0;  // the quote the text is inside at `scanned`, on its line
    size_t opened = 0;
    size_t scanned = 0;
    size_t read_to = 0;  // read as commands already
    for (size_t at = text.find("git"); at != std::string::npos; at = text.find("git", at + 3)) {
        for (; scanned < at; ++scanned) {
            const char c = text[scanned];
            if (c == '\n') {
                quote = 0;
            } else if (quote != 0) {
                if (c == '\\') {
                    ++scanned;
                } else if (c == quote) {
                    quote = 0;
                }
            } else if (c == '\'' || c == '"' || c == '`') {
                quote = c;
                opened = scanned;
            } else if (c == '\\') {
                ++scanned;
            }
        }
        if (at < read_to) continue;
        const size_t start = git_word_start(text, at);
        if (start == std::string::npos) continue;
        if (Truncated(++tally_.handed_gits > kMaxHandedGits)) return;
        git_elsewhere_ = elsewhere || moves_before(text.substr(0, start));
        if (quote != 0 && scanned == at) {
            if (QuotedPushes(text, opened, at)) {
                read_to = text.find(text[opened], at);
                continue;
            }
        } else {
            const size_t line_end = std::min(text.find('\n', at), text.size());
            if (line_end - start <= kMaxPushText && CommandsWithGit(text.substr(start, line_end - start))) {
                read_to = line_end;
                continue;
            }
        }
        UnreadPush(text, at + 3);
    }
    git_elsewhere_ = elsewhere;
}

// The word "git" at `at` inside a quoted string that opened at `opened`:
// read as commands when the string is a whole argument or line of plain
// text (no escapes, interpolation or formatting, no prefix such as f'' or
// qx''), as a list of words when other strings follow it after commas.
bool Reader::QuotedPushes(const std::string& text, size_t opened, size_t at) {
    const char quote = text[opened];
    size_t close = opened + 1;
    while (close < text.size() && text[close] != quote && close - opened <= kMaxPushText) {
        close += text[close] == '\\' ? 2 : 1;
    }
    if (close >= text.size() || text[close] != quote) return false;
    const std::string inside = text.substr(opened + 1, close - opened - 1);
    if (opened > 0 && std::isalpha(static_cast<unsigned char>(text[opened - 1]))) return false;
    if (!plain_text(inside)) return false;
    const size_t after = past_blanks(text, close + 1);
    if (at_or_end(text, after) == ',') {
        const size_t first = inside.find_first_not_of(" \t");
        return first == at - opened - 1 && inside.find_first_not_of(" \t", at - opened + 2) == std::string::npos &&
               ListedPush(text, after);
    }
    return ends_argument(at_or_end(text, after)) && CommandsWithGit(inside);
}

// git as the first of a list of quoted words ('git', 'push', '-f') or
// (["git", ["push", ...]]), from the comma after it. Words that are not
// plain text, and whatever the list goes on with but quoted words, only
// the receiver knows.
bool Reader::ListedPush(const std::string& text, size_t after) {
    std::vector<Word> words{plain_word("git")};
    size_t at = after;
    bool whole = false;
    while (at - after <= kMaxPushText) {
        at = past_blanks(text, at);
        if (at_or_end(text, at) != ',') {
            whole = ends_argument(at_or_end(text, at));
            break;
        }
        at = past_blanks(text, at + 1);
        if (at_or_end(text, at) == '[') at = past_blanks(text, at + 1);
        const char quote = at_or_end(text, at);
        if (quote != '\'' && quote != '"') break;
        const size_t close = text.find_first_of(std::string(1, quote) + "\n", at + 1);
        if (close == std::string::npos || text[close] != quote) break;
        const std::string word = text.substr(at + 1, close - at - 1);
        words.push_back(plain_text(word) ? plain_word(word) : unread_word());
        at = close + 1;
    }
    if (!whole) words.push_back(unread_word());
    HandedGit(words, 0);
    return true;
}

// Reads text as a shell line and records every git command in it (git
// named by any word of a command, as for a program the reader does not
// know); false when the line cannot be read as bash reads it, or names
// no git.
bool Reader::CommandsWithGit(const std::string& text) {
    const ShellLex lex = lex_shell_command(text);
    if (lex.too_deep) out_.truncated = true;
    if (lex.uncertain) return false;
    bool found = false;
    for (const SimpleCommand& cmd : lex.commands) {
        for (size_t i = 0; i < cmd.words.size(); ++i) {
            if (!names_git(cmd.words[i])) continue;
            HandedGit(cmd.words, i);
            found = true;
        }
    }
    return found;
}

// A git command in handed text whose words cannot be read from `after`
// (the end of the word git): its first word when it is a plain one, then
// words only the receiver knows. git alone at the end of a line or a
// command runs nothing.
void Reader::UnreadPush(const std::string& text, size_t after) {
    size_t at = past_blanks(text, after);
    const char next = at_or_end(text, at);
    if (next == '\0' || std::strchr("\n;)}]&|", next) != nullptr) return;
    std::vector<Word> words{plain_word("git")};
    size_t end = at;
    while (end < text.size() && (is_name_char(text[end]) || text[end] == '.')) ++end;
    const char stop = at_or_end(text, end);
    if (end > at && text[at] != '-' && (stop == '\0' || is_blank(stop) || stop == '\n')) {
        words.push_back(plain_word(text.substr(at, end - at)));
    }
    words.push_back(unread_word());
    HandedGit(words, 0);
}

// A git command found in handed text, run where the program that gets the
// text runs. Its words are the receiver's: none of the line's variables
// is followed in them.
void Reader::HandedGit(const std::vector<Word>& words, size_t k) {
    if (Truncated(out_.git_calls.size() >= kMaxRecords)) return;
    const auto unfollowed = [](Word w) {
        if (w.expansion) w.parts.clear();
        return w;
    };
    ShellGitCall call;
    call.program = unfollowed(words[k]);
    for (size_t i = k + 1; i < words.size(); ++i) call.args.push_back(unfollowed(words[i]));
    call.where = SettledWhere(where_);
    if (git_elsewhere_) call.where.local.emplace_back().expansion = true;
    call.handed = true;
    call.step = ++out_.steps;
    out_.git_calls.push_back(std::move(call));
}

namespace {

// A make reference ($(X), ${X}, $@) as the shell sees it in a recipe: a
// value only make knows.
constexpr const char* kMakeValue = "${make_value}";
constexpr const char* kAwkValue = "${awk_value}";

// From `open` (a "(" or "{") to after the bracket that closes it; npos when
// none does.
size_t past_closing(const std::string& text, size_t open) {
    const char left = text[open];
    const char right = left == '(' ? ')' : '}';
    int depth = 0;
    for (size_t i = open; i < text.size(); ++i) {
        if (text[i] == left) ++depth;
        if (text[i] == right && --depth == 0) return i + 1;
    }
    return std::string::npos;
}

// A recipe line as make hands it to the shell: "$$" is "$", and every
// other reference a value only make knows. $(shell ...) calls are
// collected as commands of their own.
std::string recipe_for_shell(const std::string& line, std::vector<std::string>& calls) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '$' || i + 1 >= line.size()) {
            out += line[i];
            continue;
        }
        const char next = line[i + 1];
        if (next == '$') {
            out += '$';
            ++i;
        } else if (next == '(' || next == '{') {
            const size_t end = past_closing(line, i + 1);
            if (end == std::string::npos) {
                out += kMakeValue;
                break;
            }
            const std::string inside = line.substr(i + 2, end - i - 3);
            if (inside.rfind("shell ", 0) == 0) calls.push_back(inside.substr(6));
            out += kMakeValue;
            i = end - 1;
        } else {
            out += kMakeValue;
            ++i;
        }
    }
    return out;
}

// The shell commands a makefile's text runs: its recipes (the lines after a
// rule that start with a tab, the text after a rule's ";"), the commands of
// "!=" assignments and of $(shell ...) calls. A recipe's continued lines
// stay one command, as make hands them to the shell. `capped` learns
// whether there were more calls than are read.
std::vector<std::string> make_commands(const std::string& text, bool& capped) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Continued: an odd number of backslashes at the end.
        for (;;) {
            const size_t last = line.find_last_not_of('\\');
            const size_t backslashes = line.size() - (last == std::string::npos ? 0 : last + 1);
            if (backslashes % 2 == 0 || at >= text.size()) break;
            end = std::min(text.find('\n', at), text.size());
            std::string more = text.substr(at, end - at);
            if (!more.empty() && more[0] == '\t') more.erase(0, 1);
            line += "\n" + more;
            at = end + 1;
        }
        lines.push_back(std::move(line));
    }
    // Another recipe prefix: any line may be a recipe.
    const bool any_prefix = text.find(".RECIPEPREFIX") != std::string::npos;
    std::vector<std::string> commands;
    std::vector<std::string> calls;
    // The $(shell ...) calls of one line: its recipe or value is read apart
    // from the whole line, which holds the same calls again.
    std::vector<std::string> line_calls;
    const auto recipe = [&](const std::string& line) {
        const size_t start = line.find_first_not_of("@+- \t");
        if (start != std::string::npos) commands.push_back(recipe_for_shell(line.substr(start), line_calls));
    };
    const auto take_line_calls = [&] {
        std::set<std::string> taken;
        for (std::string& call : line_calls) {
            if (taken.insert(call).second) calls.push_back(std::move(call));
        }
        line_calls.clear();
    };
    for (const std::string& line : lines) {
        if (!line.empty() && (line[0] == '\t' || any_prefix)) {
            recipe(line.substr(1));
            if (line[0] == '\t') {
                take_line_calls();
                continue;
            }
        }
        const size_t sign = line.find_first_of(":=");
        if (sign == std::string::npos || line.compare(0, 1, "#") == 0) {
        } else if (line[sign] == '=' && sign > 0 && line[sign - 1] == '!') {
            commands.push_back(recipe_for_shell(line.substr(sign + 1), line_calls));
        } else if (line[sign] == ':' && at_or_end(line, sign + 1) != '=') {
            const size_t semicolon = line.find_first_of(";=", sign);
            if (semicolon != std::string::npos && line[semicolon] == ';') recipe(line.substr(semicolon + 1));
        }
        recipe_for_shell(line, line_calls);
        take_line_calls();
    }
    // The commands of $(shell ...) calls, and of calls inside them.
    for (size_t i = 0; i < calls.size(); ++i) {
        if (i >= kMaxRecords) {
            capped = true;
            break;
        }
        const std::string call = calls[i];
        commands.push_back(recipe_for_shell(call, calls));
    }
    return commands;
}

// One token of an awk program.
struct AwkToken {
    enum Kind { Text, Name, Other, Newline } kind;
    std::string text;   // a string's value, a name, an operator
    bool plain = true;  // a string without escapes other than \" \\ \/ \n \t
};

bool awk_keyword(const std::string& name) {
    static const std::set<std::string> names = {"print", "printf", "getline",   "if",       "else",     "while",
                                                "for",   "do",     "break",     "continue", "next",     "nextfile",
                                                "exit",  "return", "delete",    "in",       "function", "func",
                                                "BEGIN", "END",    "BEGINFILE", "ENDFILE"};
    return names.count(name) > 0;
}

// The tokens of an awk program, or nullopt where a string or a regular
// expression does not end.
std::optional<std::vector<AwkToken>> awk_tokens(const std::string& code) {
    std::vector<AwkToken> out;
    // Whether a "/" divides (after an operand) or starts a regular expression.
    const auto after_operand = [&] {
        if (out.empty()) return false;
        const AwkToken& last = out.back();
        if (last.kind == AwkToken::Text) return true;
        if (last.kind == AwkToken::Name) return !awk_keyword(last.text);
        return last.kind == AwkToken::Other && (last.text == ")" || last.text == "]" || last.text == "$" ||
                                                std::isdigit(static_cast<unsigned char>(last.text[0])));
    };
    for (size_t i = 0; i < code.size();) {
        const char c = code[i];
        if (c == '\\' && at_or_end(code, i + 1) == '\n') {
            i += 2;
        } else if (is_blank(c)) {
            ++i;
        } else if (c == '\n') {
            out.push_back({AwkToken::Newline, "\n"});
            ++i;
        } else if (c == '#') {
            while (i < code.size() && code[i] != '\n') ++i;
        } else if (c == '"') {
            AwkToken token{AwkToken::Text, ""};
            for (++i;; ++i) {
                if (i >= code.size() || code[i] == '\n') return std::nullopt;
                if (code[i] == '"') break;
                if (code[i] != '\\') {
                    token.text += code[i];
                    continue;
                }
                const char e = at_or_end(code, ++i);
                if (e == 'n') {
                    token.text += '\n';
                } else if (e == 't') {
                    token.text += '\t';
                } else if (e == '"' || e == '\\' || e == '/') {
                    token.text += e;
                } else {
                    token.plain = false;
                }
            }
            ++i;
            out.push_back(std::move(token));
        } else if (c == '/' && !after_operand()) {
            bool in_class = false;
            for (++i;; ++i) {
                if (i >= code.size() || code[i] == '\n') return std::nullopt;
                if (code[i] == '\\') {
                    ++i;
                } else if (code[i] == '[') {
                    in_class = true;
                } else if (code[i] == ']') {
                    in_class = false;
                } else if (code[i] == '/' && !in_class) {
                    break;
                }
            }
            ++i;
            out.push_back({AwkToken::Other, "/regex/"});
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t end = i;
            while (end < code.size() && (std::isalnum(static_cast<unsigned char>(code[end])) || code[end] == '_')) {
                ++end;
            }
            out.push_back({AwkToken::Name, code.substr(i, end - i)});
            i = end;
        } else if (c == '|' && (at_or_end(code, i + 1) == '|' || at_or_end(code, i + 1) == '&')) {
            out.push_back({AwkToken::Other, code.substr(i, 2)});
            i += 2;
        } else if (c == '&' && at_or_end(code, i + 1) == '&') {
            out.push_back({AwkToken::Other, "&&"});
            i += 2;
        } else {
            out.push_back({AwkToken::Other, std::string(1, c)});
            ++i;
        }
    }
    return out;
}

// An awk expression as the shell text it makes: strings as they are,
// everything else a value only awk knows. `unread` learns whether any part
// was not a plain string.
std::string awk_shell_text(const std::vector<AwkToken>& tokens, size_t from, size_t to, bool& unread) {
    std::string out;
    bool value = false;
    for (size_t i = from; i < to; ++i) {
        if (tokens[i].kind == AwkToken::Text && tokens[i].plain) {
            out += tokens[i].text;
            value = false;
        } else if (!value) {
            out += kAwkValue;
            value = true;
            unread = true;
        }
    }
    return out;
}

}  // namespace

// make given its makefile on the line: -f - (or /dev/stdin) with a here-doc,
// here-string, pipe or process substitution, -f <(...), --eval (-E). Its
// recipes are shell code, read as such, run where -C (--directory) leads.
void Reader::Make(const std::vector<Word>& args, const SimpleCommand& cmd) {
    std::vector<std::string> texts;
    const auto makefile = [&](const Word& file) {
        for (std::string& text : FileText(file, cmd)) texts.push_back(std::move(text));
    };
    // --eval text as the shell hands it over ($'...' decoded); a substitution's is unread.
    const auto evaluated = [&](const Word& text) {
        texts.push_back(text.ansi_c ? decode_ansi_c(text.text) : text.text);
        if (text.substitution) out_.unread_name = true;
    };
    const auto prefix_of = [](const std::string& name, const char* option, size_t least) {
        return name.size() >= least && std::string(option).rfind(name, 0) == 0;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& t = args[i].text;
        if (t == "--") break;
        if (!is_option(args[i])) continue;
        if (t[1] == '-') {
            const size_t eq = t.find('=');
            const std::string name = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const bool file = prefix_of(name, "file", 2) || prefix_of(name, "makefile", 3);
            const bool eval = prefix_of(name, "eval", 2);
            static const char* const kValued[] = {"directory", "include-dir", "old-file",  "assume-old",
                                                  "what-if",   "new-file",    "assume-new"};
            const bool valued = file || eval || std::any_of(std::begin(kValued), std::end(kValued), [&](const char* o) {
                                    return prefix_of(name, o, 3);
                                });
            std::optional<Word> value;
            if (eq != std::string::npos) {
                value = value_word(args[i], t.substr(eq + 1));
            } else if (valued && i + 1 < args.size()) {
                value = args[++i];
            }
            if (value && file) makefile(*value);
            if (value && eval) evaluated(*value);
            if (value && prefix_of(name, "directory", 3)) where_.local.push_back(*value);
            continue;
        }
        for (size_t j = 1; j < t.size(); ++j) {
            const char c = t[j];
            if (std::strchr("fECIoWjlO", c) == nullptr) continue;
            std::optional<Word> value;
            if (j + 1 < t.size()) {
                value = value_word(args[i], t.substr(j + 1));
            } else if (std::strchr("fECIoW", c) != nullptr && i + 1 < args.size()) {
                value = args[++i];
            }
            if (value && c == 'f') makefile(*value);
            if (value && c == 'E') evaluated(*value);
            if (value && c == 'C') where_.local.push_back(*value);
            break;
        }
    }
    for (const std::string& text : texts) MakeCode(text);
}

// Each command a makefile's text runs, read as the shell reads it: every
// recipe line runs in a shell of its own.
void Reader::MakeCode(const std::string& text) {
    bool capped = false;
    const std::vector<std::string> commands = make_commands(text, capped);
    if (capped) out_.truncated = true;
    for (const std::string& command : commands) {
        if (out_.truncated) return;
        Nested(command);
    }
}

// The commands an awk program runs: system(...), print ... | "command",
// "command" | getline, |& coprocesses. Each is read as shell code, with
// what awk computes into it a value only awk knows. A command built from
// more than plain strings, or a program that cannot be read, is searched
// for git commands as handed text as well.
void Reader::AwkCommands(const std::string& code) {
    const auto tokens = awk_tokens(code);
    if (!tokens) {
        PushesIn(code);
        return;
    }
    const std::vector<AwkToken>& t = *tokens;
    const auto is = [&](size_t i, const char* text) {
        return i < t.size() && t[i].text == text;
    };
    bool unread = false;
    std::vector<std::string> commands;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i].kind == AwkToken::Name && t[i].text == "system" && is(i + 1, "(")) {
            size_t end = i + 2;
            for (int depth = 1; end < t.size(); ++end) {
                if (t[end].text == "(") ++depth;
                if (t[end].text == ")" && --depth == 0) break;
            }
            commands.push_back(awk_shell_text(t, i + 2, end, unread));
            continue;
        }
        if (t[i].kind != AwkToken::Other || (t[i].text != "|" && t[i].text != "|&")) continue;
        if (is(i + 1, "getline")) {
            // The operands before it, back to an operator or keyword.
            size_t from = i;
            while (from > 0) {
                const AwkToken& before = t[from - 1];
                if (before.kind == AwkToken::Text || (before.kind == AwkToken::Name && !awk_keyword(before.text))) {
                    --from;
                } else if (before.text == ")") {
                    int depth = 0;
                    size_t open = from - 1;
                    for (; open > 0; --open) {
                        if (t[open].text == ")") ++depth;
                        if (t[open].text == "(" && --depth == 0) break;
                    }
                    from = open;
                } else {
                    break;
                }
            }
            commands.push_back(awk_shell_text(t, from, i, unread));
        } else {
            // print ... | command: up to the end of the statement.
            size_t end = i + 1;
            for (int depth = 0; end < t.size(); ++end) {
                const std::string& x = t[end].text;
                if (t[end].kind == AwkToken::Newline || x == ";" || x == "}" || (x == ")" && depth == 0)) break;
                if (x == "(") ++depth;
                if (x == ")") --depth;
            }
            commands.push_back(awk_shell_text(t, i + 1, end, unread));
        }
    }
    for (const std::string& command : commands) {
        if (out_.truncated) return;
        Nested(command);
    }
    if (unread) PushesIn(code);
}

}  // namespace orvex::scan_detail
