/*
 * Splits a shell command line into simple commands, each holding its plain words, its output
 * redirection words and the text that here-docs and here-strings feed to its stdin. Run passes the
 * line to Step one character at a time. Step ends words at blanks, ends commands at newlines and
 * at ;, |, &, ( and ), and hands word characters to the quoting and expansion readers, which flag
 * words as expanded, escaped, ANSI-C quoted or brace-expanded and note their first glob. A
 * redirection sets pending_, and EndWord sends the next finished word wherever pending_ says.
 * After each newline, the here-doc bodies opened on that line are read into the commands that
 * opened them.
 */
#include "tools/shell_lexer.h"

#include <algorithm>
#include <cctype>

namespace orvex {

namespace {

using Word = ShellWord;
using SimpleCommand = ShellSimpleCommand;

// command is the index the opening command will have in commands_, which is its size when the
// delimiter word ends, before that command is pushed.
struct HereDoc {
    std::string delimiter;
    bool strip_tabs = false;
    size_t command = 0;
};

class Lexer {
public:
    explicit Lexer(const std::string& s) : s_(s) {}

    // The last word and command are closed after the loop, so a line with no trailing newline or
    // separator is still kept whole.
    std::vector<SimpleCommand> Run() {
        while (i_ < s_.size()) Step();
        EndWord();
        EndCommand();
        return std::move(commands_);
    }

private:
    enum class Pending { None, Output, Input, HereDoc, HereDocStripTabs, HereString };

    void Step() {
        const char c = s_[i_];
        // Blanks end the word but not the command.
        if (c == ' ' || c == '\t' || c == '\r') {
            EndWord();
            ++i_;
        } else if (c == '\n') {
            EndWord();
            EndCommand();
            ++i_;
            // Here-doc bodies start on the line after their operator, so they are read right after
            // the newline that ends that line.
            ReadHereDocs();
        } else if (c == ';' || c == '|' || c == '(' || c == ')') {
            EndWord();
            EndCommand();
            ++i_;
        } else if (c == '&') {
            EndWord();
            // "&>" and "&>>" send both streams to the next word, which then becomes an output
            // target.
            if (Peek(1) == '>') {
                i_ += 2;
                if (Peek(0) == '>') ++i_;
                pending_ = Pending::Output;
            } else {
                EndCommand();
                ++i_;
            }
        } else if (c == '>' || c == '<') {
            Redirection(c);
        } else if (c == '#' && !in_word_) {
            while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        } else {
            WordChar(c);
        }
    }

    // Returns '\0' past the end, so callers can look ahead without bounds checks.
    char Peek(size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

    // Sets pending_ for the operator at s_[i_]. ">", ">>", ">|" and "<>" make the next word an
    // output. "<<", "<<-" and "<<<" make it a here-doc delimiter or a here-string. "<" and "<&"
    // make it an input word, which is dropped.
    void Redirection(char c) {
        // "2>": the digits before the operator name a descriptor, not a word.
        const bool fd_prefix = in_word_ && !word_.text.empty() && quote_segments_ == 0 && !escaped_ &&
                               std::all_of(word_.text.begin(), word_.text.end(),
                                           [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); });
        // The digits are discarded instead of kept as a word, so "2>err" gives only the output
        // "err".
        if (fd_prefix) {
            Reset();
        } else {
            EndWord();
        }
        ++i_;
        if (c == '>') {
            if (Peek(0) == '>' || Peek(0) == '|') ++i_;
            if (Peek(0) == '&') {
                ++i_;
                // ">&2", ">&-" duplicate descriptors; ">&file" writes a file.
                size_t j = i_;
                while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
                if (j < s_.size() && s_[j] == '-') ++j;
                // A duplication is digits, then an optional "-" (or "-" alone), followed by the
                // end or a separator. ">&2" and ">&-" set nothing, while ">&log" records "log".
                const bool dup = j > i_ && (j == s_.size() || std::string(" \t\r\n;|&)<>").find(s_[j]) !=
                                                                  std::string::npos);
                if (dup) {
                    i_ = j;
                    pending_ = Pending::None;
                    return;
                }
            }
            pending_ = Pending::Output;
            return;
        }
        if (Peek(0) == '<') {
            ++i_;
            if (Peek(0) == '<') {
                ++i_;
                pending_ = Pending::HereString;
                return;
            }
            if (Peek(0) == '-') {
                ++i_;
                pending_ = Pending::HereDocStripTabs;
                return;
            }
            pending_ = Pending::HereDoc;
            return;
        }
        if (Peek(0) == '>') {
            ++i_;
            pending_ = Pending::Output;
            return;
        }
        if (Peek(0) == '&') ++i_;
        pending_ = Pending::Input;
    }

    // word_start_ lets EndWord keep the raw spelling, with quotes and backslashes included.
    void Begin() {
        if (!in_word_) {
            in_word_ = true;
            word_ = Word();
            word_start_ = i_;
        }
    }

    // Clears all per-word state; pending_ is left to EndWord and EndCommand.
    void Reset() {
        in_word_ = false;
        quote_segments_ = 0;
        bare_chars_ = 0;
        escaped_ = false;
        brace_open_ = false;
        brace_list_ = false;
        word_ = Word();
    }

    void WordChar(char c) {
        Begin();
        switch (c) {
            case '\'': {
                // Single quotes copy their content literally; an unclosed quote runs to the end of
                // the line.
                const size_t close = s_.find('\'', i_ + 1);
                const size_t end = close == std::string::npos ? s_.size() : close;
                word_.text.append(s_, i_ + 1, end - i_ - 1);
                ++quote_segments_;
                i_ = end == s_.size() ? end : end + 1;
                return;
            }
            case '"': DoubleQuoted(); return;
            case '\\':
                // A backslash-newline joins the lines and adds nothing to the word.
                if (Peek(1) == '\n') {
                    i_ += 2;
                    return;
                }
                escaped_ = true;
                // The backslash is dropped and the next character kept: "build\out" becomes
                // "buildout", while raw keeps "build\out".
                if (i_ + 1 < s_.size()) word_.text.push_back(s_[i_ + 1]);
                i_ += 2;
                return;
            case '$': Dollar(); return;
            case '`': Backquoted(); return;
            case '*':
            case '?':
            case '[':
                // glob_at is an offset into the unquoted text and is set only for unquoted
                // characters; later globs keep the first offset.
                if (word_.glob_at == std::string::npos) word_.glob_at = word_.text.size();
                break;
            case '{': brace_open_ = true; break;
            case ',':
                if (brace_open_) brace_list_ = true;
                break;
            case '.':
                if (brace_open_ && Peek(1) == '.') brace_list_ = true;
                break;
            case '}':
                // brace is set only for a list or a range: "{a,b}" and "{1..3}" set it, "{x}" does
                // not.
                if (brace_open_ && brace_list_) word_.brace = true;
                break;
            default: break;
        }
        word_.text.push_back(c);
        // bare_chars_ counts unquoted characters for EndWord's split_quoting test.
        ++bare_chars_;
        ++i_;
    }

    void DoubleQuoted() {
        size_t j = i_ + 1;
        while (j < s_.size() && s_[j] != '"') {
            const char ch = s_[j];
            if (ch == '\\' && j + 1 < s_.size()) {
                const char next = s_[j + 1];
                if (next != '$' && next != '`' && next != '"' && next != '\\' && next != '\n') {
                    word_.text.push_back(ch);
                }
                if (next != '\n') word_.text.push_back(next);
                j += 2;
                continue;
            }
            // Any unescaped $ or backquote inside the quotes marks the whole word as expanded.
            if (ch == '$' || ch == '`') word_.expansion = true;
            word_.text.push_back(ch);
            ++j;
        }
        ++quote_segments_;
        i_ = j < s_.size() ? j + 1 : j;
    }

    // Copies a balanced group starting at s_[i_] == open.
    void Group(char open, char close) {
        // Only the open and close characters are counted, so "$(a (b) c)" is copied whole; an
        // unbalanced group runs to the end.
        int depth = 0;
        size_t j = i_;
        for (; j < s_.size(); ++j) {
            if (s_[j] == open) ++depth;
            if (s_[j] == close && --depth == 0) break;
        }
        const size_t end = j < s_.size() ? j + 1 : j;
        word_.text.append(s_, i_, end - i_);
        i_ = end;
    }

    void Dollar() {
        const char next = Peek(1);
        if (next == '\'') {
            // $'...': the shell decodes escapes such as \x7e.
            word_.ansi_c = true;
            // Escaped characters are skipped so "\'" does not close the quote; the text is kept
            // undecoded, with its "$'" and quotes.
            size_t j = i_ + 2;
            while (j < s_.size() && s_[j] != '\'') j += s_[j] == '\\' ? 2 : 1;
            const size_t end = std::min(j + 1, s_.size());
            word_.text.append(s_, i_, end - i_);
            ++quote_segments_;
            i_ = end;
            return;
        }
        if (next == '"') {
            word_.expansion = true;
            ++i_;
            DoubleQuoted();
            return;
        }
        // $name, $(...) and ${...} are kept as written, $ included.
        word_.expansion = true;
        ++bare_chars_;
        if (next == '(' || next == '{') {
            word_.text.push_back('$');
            ++i_;
            Group(next, next == '(' ? ')' : '}');
            return;
        }
        word_.text.push_back('$');
        ++i_;
        // Only letters, digits and underscores extend $name.
        while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) {
            word_.text.push_back(s_[i_++]);
        }
    }

    void Backquoted() {
        word_.expansion = true;
        ++bare_chars_;
        const size_t close = s_.find('`', i_ + 1);
        // An unclosed backquote runs to the end of the line.
        const size_t end = close == std::string::npos ? s_.size() : close + 1;
        word_.text.append(s_, i_, end - i_);
        i_ = end;
    }

    void EndWord() {
        if (!in_word_) return;
        Word w = std::move(word_);
        // Quoting that does not wrap the whole word ("r''m", "r\m", 'a'/b)
        // hides what the word says from a reader of the raw text.
        w.split_quoting = quote_segments_ > 1 || (quote_segments_ == 1 && bare_chars_ > 0);
        w.escaped = escaped_;
        w.raw = s_.substr(word_start_, i_ - word_start_);
        // Read before Reset clears the counters: an escaped or quoted delimiter keeps the here-doc
        // body unexpanded.
        const bool quoted = escaped_ || quote_segments_ > 0;
        const Pending pending = pending_;
        pending_ = Pending::None;
        Reset();
        switch (pending) {
            case Pending::Output: cur_.outputs.push_back(std::move(w)); return;
            // Words naming input files are not kept.
            case Pending::Input: return;
            case Pending::HereString:
                // Each here-string adds its text plus a newline, as the shell feeds it.
                cur_.stdin_text += w.text + "\n";
                cur_.stdin_expanded = cur_.stdin_expanded || w.expansion;
                return;
            case Pending::HereDoc:
            case Pending::HereDocStripTabs:
                // heredocs_ keep their operator order, which is the order in which their bodies
                // follow the line.
                heredocs_.push_back({w.text, pending == Pending::HereDocStripTabs, commands_.size()});
                // An unquoted delimiter lets the shell expand the body.
                if (!quoted) expand_body_ = true;
                return;
            case Pending::None: cur_.words.push_back(std::move(w)); return;
        }
    }

    void EndCommand() {
        EndWord();
        pending_ = Pending::None;
        // A command holding only a here-doc operator is still kept, so its body has a record to go
        // to.
        const bool owns_heredoc = !heredocs_.empty() && heredocs_.back().command == commands_.size();
        // Empty commands (blank lines, ";;") are not kept: a megabyte of
        // separators must not become a megabyte of records.
        if (!cur_.words.empty() || !cur_.outputs.empty() || !cur_.stdin_text.empty() || owns_heredoc) {
            commands_.push_back(std::move(cur_));
        }
        cur_ = SimpleCommand();
    }

    // Reads the bodies of the here-docs opened on the line that just ended.
    void ReadHereDocs() {
        for (const HereDoc& doc : heredocs_) {
            std::string body;
            while (i_ < s_.size()) {
                size_t eol = s_.find('\n', i_);
                if (eol == std::string::npos) eol = s_.size();
                std::string line = s_.substr(i_, eol - i_);
                i_ = std::min(eol + 1, s_.size());
                // With "<<-", leading tabs are stripped from each line before comparing, the
                // delimiter line included.
                if (doc.strip_tabs) line.erase(0, line.find_first_not_of('\t') == std::string::npos
                                                      ? line.size()
                                                      : line.find_first_not_of('\t'));
                // A trailing CR is dropped so that CRLF lines still match the delimiter.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // If no line matches, the body runs to the end of the input.
                if (line == doc.delimiter) break;
                body += line;
                body.push_back('\n');
            }
            // The body goes to the command that opened it. expand_body_ is one flag for the whole
            // line, so an unquoted delimiter anywhere on it marks every body read here as
            // expanded.
            if (doc.command < commands_.size()) {
                commands_[doc.command].stdin_text += body;
                commands_[doc.command].stdin_expanded = commands_[doc.command].stdin_expanded || expand_body_;
            }
        }
        heredocs_.clear();
        expand_body_ = false;
    }

    // Held by reference, so the string must outlive the Lexer, as it does inside
    // lex_shell_command.
    const std::string& s_;
    size_t i_ = 0;
    std::vector<SimpleCommand> commands_;
    SimpleCommand cur_;
    Word word_;
    bool in_word_ = false;
    size_t word_start_ = 0;
    // Quoted parts and unquoted characters of the current word; together they decide
    // split_quoting.
    int quote_segments_ = 0;
    int bare_chars_ = 0;
    bool escaped_ = false;
    bool brace_open_ = false;
    bool brace_list_ = false;
    // Set by a redirection operator and consumed by the next EndWord or EndCommand.
    Pending pending_ = Pending::None;
    std::vector<HereDoc> heredocs_;
    bool expand_body_ = false;
};

}  // namespace

// A fresh Lexer per call, so no state carries over between lines.
std::vector<ShellSimpleCommand> lex_shell_command(const std::string& command) { return Lexer(command).Run(); }

}  // namespace orvex
