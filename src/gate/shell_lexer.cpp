// Follows bash's own reading closely enough that a word or command boundary
// found here is one bash finds too: quotes are followed inside ${...},
// $(...), $((...)), ((...)) and backquotes, "((" at the start of a command is
// arithmetic (its "<<" is no here-doc), case patterns end at their ")".
// Where bash itself could go one way or another, the reading is marked
// uncertain instead of guessed.
#include "gate/shell_lexer.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <utility>

#include "core/text_encoding.h"

namespace orvex {

namespace {

// Substitutions nested deeper than this are not followed.
constexpr int kMaxNesting = 24;

using Word = ShellWord;
using SimpleCommand = ShellSimpleCommand;

bool is_name_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

bool is_name(const std::string& text) {
    return !text.empty() && is_name_start(text[0]) && std::all_of(text.begin(), text.end(), is_name_char);
}

// ${x}, ${10}, ${@}: a plain variable, nothing more.
bool is_plain_parameter(const std::string& text) {
    if (is_name(text)) return true;
    if (!text.empty() &&
        std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return true;
    }
    return text.size() == 1 && std::string("@*#?$!-").find(text[0]) != std::string::npos;
}

struct HereDoc {
    std::string delimiter;
    bool strip_tabs = false;
    bool expand = true;
    int command = 0;  // id of the command it feeds
};

// State every lexer of one line shares, those of backquotes and here-doc
// bodies included: the commands found and where each command landed.
struct Shared {
    explicit Shared(ShellLex& lex) : out(lex) {}
    ShellLex& out;
    int next_id = 1;
    int bodies = 0;                                       // here-doc bodies being read
    std::map<int, size_t> index_of;                       // command id -> index in out.commands
    std::map<int, std::pair<std::string, bool>> pending;  // here-doc bodies read before their command ended
};

enum class Pending { None, Output, Input, HereDoc, HereDocStripTabs, HereString };

// How a command is joined to the one after it.
enum class Joint { Sequence, And, Or, Pipe, Background };

// An open compound command (if, while, until, for, select, { ... }).
struct Compound {
    bool loop = false;                   // for or select: its header sets the loop variable
    size_t header = std::string::npos;   // index of the header command, once it ended
};

// The word and command being read at one level: the line itself, or the
// inside of a $(...) or a process substitution.
struct Frame {
    SimpleCommand cur;
    int id = 0;
    Word word;
    bool in_word = false;
    size_t word_start = 0;
    int quote_segments = 0;
    int bare_chars = 0;
    bool brace_open = false;
    bool brace_list = false;
    Pending pending = Pending::None;
    std::vector<size_t> shells{0};  // the one it runs in, then the subshells open (ShellLex::shells)
    std::vector<bool> cases;  // open case statements; true while a pattern is read
    int pattern_words = 0;    // words of the pattern being read
    int case_header = 0;      // 1: after "case", 2: after its word (expects "in")
    bool dbracket = false;    // inside [[ ... ]], where < > ( ) && || are operands
    std::vector<Compound> compounds;  // open compound commands
    std::vector<Compound> closing;    // closed by the command being read
    int start_nesting = -1;           // compounds open when the command's first word came
    bool leading = true;              // the command's words so far are reserved words that lead one
    Joint after = Joint::Sequence;    // how the command before ended
    std::vector<size_t> chain;        // its commands in the chain of "&&" read, that run only if one before did
};

class Lexer {
public:
    Lexer(const std::string& s, Shared& shared, int depth, size_t shell = 0) : s_(s), shared_(shared), depth_(depth) {
        f_.id = shared_.next_id++;
        f_.shells = {shell};
    }

    void Run() {
        ParseList(false);
        Finish();
    }

    // A here-doc body the shell expands: only its substitutions run.
    void RunBody() {
        while (i_ < s_.size() && !stopped_) {
            const char c = s_[i_];
            if (c == '\\') {
                i_ += 2;
            } else if (c == '$') {
                Dollar(true);
            } else if (c == '`') {
                Backquoted(true);
            } else {
                ++i_;
            }
        }
    }

private:
    // One level deeper into nested quotes and substitutions; past the
    // limit nothing more is read.
    class Deeper {
    public:
        explicit Deeper(Lexer& lexer) : lexer_(lexer), ok_(lexer.depth_ < kMaxNesting) {
            if (ok_) {
                ++lexer_.depth_;
            } else {
                lexer_.Stop();
            }
        }
        ~Deeper() {
            if (ok_) --lexer_.depth_;
        }
        Deeper(const Deeper&) = delete;
        Deeper& operator=(const Deeper&) = delete;
        bool ok() const { return ok_; }

    private:
        Lexer& lexer_;
        bool ok_;
    };

    char Peek(size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

    // Whether a quoted or bracketed part goes on; its end missing, the
    // reading is uncertain.
    bool More() {
        if (stopped_) return false;
        if (i_ < s_.size()) return true;
        Uncertain();
        return false;
    }
    void Uncertain() { shared_.out.uncertain = true; }
    // A new subshell of the one the frame is in now.
    size_t Subshell() {
        shared_.out.shells.push_back(f_.shells.back());
        return shared_.out.shells.size() - 1;
    }

    // Reads commands until the end, or until the ")" that closes a $(...).
    void ParseList(bool closes) {
        while (i_ < s_.size() && !stopped_) {
            if (closes && s_[i_] == ')' && f_.shells.size() == 1 && !f_.dbracket && !ExpectsPattern()) {
                EndCommand();
                ++i_;
                return;
            }
            Step();
        }
        if (closes) Uncertain();
        EndCommand();
    }

    void Finish() {
        EndCommand();
        // A here-doc opened on the last line has no body at all.
        if (!heredocs_.empty()) Uncertain();
        heredocs_.clear();
    }

    bool ExpectsPattern() const { return !f_.cases.empty() && f_.cases.back(); }

    bool OnlyKeywords() const {
        static const char* const kKeywords[] = {"if", "then", "else", "elif", "do", "while", "until", "!", "{", "time"};
        return !f_.in_word && f_.pending == Pending::None && f_.cur.outputs.empty() && !f_.cur.words.empty() &&
               std::all_of(f_.cur.words.begin(), f_.cur.words.end(), [](const Word& w) {
                   return !w.quoted && std::any_of(std::begin(kKeywords), std::end(kKeywords),
                                                   [&](const char* k) { return w.text == k; });
               });
    }

    bool CommandEmpty() const {
        return !f_.in_word && f_.cur.words.empty() && f_.cur.outputs.empty() && f_.pending == Pending::None;
    }

    void Step() {
        const char c = s_[i_];
        if (f_.dbracket && (c == '(' || c == ')' || c == '<' || c == '>')) {
            EndWord();
            Token(std::string(1, c));
            ++i_;
            return;
        }
        if (f_.dbracket && ((c == '&' && Peek(1) == '&') || (c == '|' && Peek(1) == '|'))) {
            EndWord();
            Token(s_.substr(i_, 2));
            i_ += 2;
            return;
        }
        if (is_blank(c)) {
            EndWord();
            ++i_;
        } else if (c == '\n') {
            EndWord();
            // "case x" may wait for its "in", and patterns for their ")", across lines.
            if (f_.case_header == 0 && !ExpectsPattern()) EndCommand();
            ++i_;
            ReadHereDocs();
        } else if (c == ';') {
            EndWord();
            if (Peek(1) == ';' || Peek(1) == '&') {
                i_ += Peek(1) == ';' && Peek(2) == '&' ? 3 : 2;
                EndCommand();
                if (!f_.cases.empty()) {
                    f_.cases.back() = true;
                    f_.pattern_words = 0;
                }
                return;
            }
            EndCommand();
            ++i_;
        } else if (c == '&') {
            EndWord();
            if (Peek(1) == '>') {
                if (f_.pending != Pending::None) Uncertain();
                i_ += Peek(2) == '>' ? 3 : 2;
                f_.pending = Pending::Output;
                return;
            }
            EndCommand(Peek(1) == '&' ? Joint::And : Joint::Background);
            i_ += Peek(1) == '&' ? 2 : 1;
        } else if (c == '|') {
            EndWord();
            if (ExpectsPattern()) {  // a|b) : alternatives of one pattern
                ++i_;
                return;
            }
            if (Peek(1) == '|') {
                EndCommand(Joint::Or);
                i_ += 2;
                return;
            }
            EndCommand(Joint::Pipe);
            i_ += Peek(1) == '&' ? 2 : 1;
        } else if (c == '(') {
            OpenParen();
        } else if (c == ')') {
            CloseParen();
        } else if (c == '<' || c == '>') {
            Redirection(c);
        } else if (c == '#' && !f_.in_word) {
            while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        } else {
            WordChar(c);
        }
    }

    void OpenParen() {
        if (f_.in_word) {
            const std::string& t = f_.word.text;
            if (!t.empty() && t.back() == '=' && f_.quote_segments == 0 && !f_.word.expansion) {
                ArrayValue();
                return;
            }
            // "name()": a function definition, the name glued to its parentheses.
            size_t after = i_ + 1;
            while (after < s_.size() && is_blank(s_[after])) ++after;
            const bool name =
                !t.empty() && !f_.word.quoted && !f_.word.expansion && f_.word.glob_at == std::string::npos &&
                std::all_of(t.begin(), t.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
                });
            if (name && after < s_.size() && s_[after] == ')') {
                EndWord();
                OpenParen();
                return;
            }
            // An extended glob or "f(": not what bash runs as written.
            Uncertain();
            EndWord();
        }
        if (ExpectsPattern()) {  // (pattern)
            ++i_;
            return;
        }
        // "if ((", "! (", "time (": after reserved words a command starts.
        if (CommandEmpty() || OnlyKeywords()) {
            if (Peek(1) == '(') {
                i_ += 2;
                Arithmetic();
                return;
            }
            f_.shells.push_back(Subshell());
            ++i_;
            return;
        }
        const auto& words = f_.cur.words;
        if (words.size() == 1 && words[0].text == "for" && !words[0].quoted && Peek(1) == '(') {
            i_ += 2;
            Arithmetic();
            return;
        }
        // "name ()" or "function name ()": a function definition.
        const bool named = (words.size() == 1) || (words.size() == 2 && words[0].text == "function");
        if (named && f_.cur.outputs.empty()) {
            size_t j = i_ + 1;
            while (j < s_.size() && is_blank(s_[j])) ++j;
            if (j < s_.size() && s_[j] == ')') {
                shared_.out.defines_function = true;
                shared_.out.functions.insert(words.back().text);
                f_.cur.words.clear();
                i_ = j + 1;
                EndCommand();
                return;
            }
        }
        Uncertain();
        EndCommand();
        f_.shells.push_back(Subshell());
        ++i_;
    }

    void CloseParen() {
        EndWord();
        if (ExpectsPattern()) {
            f_.cases.back() = false;
            f_.pattern_words = 0;
            ++i_;
            return;
        }
        EndCommand();
        if (f_.shells.size() > 1) {
            f_.shells.pop_back();
        } else {
            Uncertain();
        }
        ++i_;
    }

    void Redirection(char c) {
        // "2>" and "{fd}>": the word before the operator names a descriptor.
        bool descriptor = false;
        if (f_.in_word && f_.quote_segments == 0 && !f_.word.escaped && !f_.word.expansion) {
            const std::string& t = f_.word.text;
            descriptor = !t.empty() && std::all_of(t.begin(), t.end(), [](char ch) {
                return std::isdigit(static_cast<unsigned char>(ch));
            });
            descriptor = descriptor ||
                         (t.size() > 2 && t.front() == '{' && t.back() == '}' && is_name(t.substr(1, t.size() - 2)));
        }
        if (descriptor) {
            ResetWord();
        } else {
            EndWord();
        }
        // "< <(...)": the process substitution is the redirection's word.
        if (Peek(1) == '(') {
            ProcessSubstitution();
            return;
        }
        if (f_.pending != Pending::None) Uncertain();
        ++i_;
        if (c == '>') {
            if (Peek(0) == '>' || Peek(0) == '|') ++i_;
            if (Peek(0) == '&') {
                ++i_;
                if (Duplicates()) return;
            }
            f_.pending = Pending::Output;
            return;
        }
        if (Peek(0) == '<') {
            ++i_;
            if (Peek(0) == '<') {
                ++i_;
                f_.pending = Pending::HereString;
            } else if (Peek(0) == '-') {
                ++i_;
                f_.pending = Pending::HereDocStripTabs;
            } else {
                f_.pending = Pending::HereDoc;
            }
            return;
        }
        if (Peek(0) == '>') {  // <> opens for reading and writing
            ++i_;
            f_.pending = Pending::Output;
            return;
        }
        if (Peek(0) == '&') {
            ++i_;
            if (Duplicates()) return;
        }
        f_.pending = Pending::Input;
    }

    // ">&2", "<&0", ">&-" duplicate or close descriptors; ">&file" writes a file.
    bool Duplicates() {
        size_t j = i_;
        while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
        if (j < s_.size() && s_[j] == '-') ++j;
        const bool dup = j > i_ && (j == s_.size() || std::string(" \t\r\n;|&)<>").find(s_[j]) != std::string::npos);
        if (dup) i_ = j;
        return dup;
    }

    void Begin() {
        if (!f_.in_word) {
            f_.in_word = true;
            f_.word = Word();
            f_.word_start = i_;
        }
    }

    void ResetWord() {
        f_.in_word = false;
        f_.quote_segments = 0;
        f_.bare_chars = 0;
        f_.brace_open = false;
        f_.brace_list = false;
        f_.word = Word();
    }

    void Lit(const std::string& text) {
        if (text.empty()) return;
        Word& w = f_.word;
        w.text += text;
        // Pieces are kept only once a variable shows up.
        if (w.parts.empty()) return;
        if (w.parts.back().variable) w.parts.push_back({false, {}});
        w.parts.back().text += text;
    }
    void Lit(char c) { Lit(std::string(1, c)); }

    void Variable(const std::string& name, const std::string& raw) {
        Word& w = f_.word;
        if (w.parts.empty() && !w.text.empty()) w.parts.push_back({false, w.text});
        w.text += raw;
        w.parts.push_back({true, name});
        w.expansion = true;
    }

    void Substitution(const std::string& raw) {
        Word& w = f_.word;
        w.text += raw;
        w.expansion = true;
        w.substitution = true;
    }

    // Runs `read` on a throw-away word: substitutions inside ${...} and
    // arithmetic are followed for their commands, their text is kept raw.
    template <typename F>
    void Scratch(F read) {
        Word saved = std::move(f_.word);
        const int segments = f_.quote_segments;
        const int bare = f_.bare_chars;
        f_.word = Word();
        read();
        f_.word = std::move(saved);
        f_.quote_segments = segments;
        f_.bare_chars = bare;
    }

    void WordChar(char c) {
        if (c == '\\' && Peek(1) == '\n') {  // line continuation
            i_ += 2;
            return;
        }
        Begin();
        switch (c) {
            case '\'':
                SingleQuoted();
                return;
            case '"': DoubleQuoted(); return;
            case '\\':
                f_.word.escaped = true;
                f_.word.quoted = true;
                if (i_ + 1 < s_.size()) Lit(s_[i_ + 1]);
                i_ += 2;
                return;
            case '$':
                ++f_.bare_chars;
                Dollar(false);
                return;
            case '`':
                ++f_.bare_chars;
                Backquoted(false);
                return;
            case '*':
            case '?':
            case '[':
                if (f_.word.glob_at == std::string::npos) f_.word.glob_at = f_.word.text.size();
                break;
            case '{':
                f_.brace_open = true;
                break;
            case ',':
                if (f_.brace_open) f_.brace_list = true;
                break;
            case '.':
                if (f_.brace_open && Peek(1) == '.') f_.brace_list = true;
                break;
            case '}':
                if (f_.brace_open && f_.brace_list) f_.word.brace = true;
                break;
            default: break;
        }
        Lit(c);
        ++f_.bare_chars;
        ++i_;
    }

    // '...': its text as it stands, up to the quote that closes it.
    void SingleQuoted() {
        const size_t close = s_.find('\'', i_ + 1);
        if (close == std::string::npos) {
            Uncertain();
            Lit(s_.substr(i_ + 1));
            i_ = s_.size();
        } else {
            Lit(s_.substr(i_ + 1, close - i_ - 1));
            i_ = close + 1;
        }
        ++f_.quote_segments;
        f_.word.quoted = true;
    }

    void DoubleQuoted() {
        const Deeper deeper(*this);
        if (!deeper.ok()) return;
        ++i_;
        ++f_.quote_segments;
        f_.word.quoted = true;
        while (More()) {
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                return;
            }
            if (c == '\\' && i_ + 1 < s_.size()) {
                const char next = s_[i_ + 1];
                if (next != '\n') {
                    if (next != '$' && next != '`' && next != '"' && next != '\\') Lit('\\');
                    Lit(next);
                }
                i_ += 2;
            } else if (c == '$') {
                Dollar(true);
            } else if (c == '`') {
                Backquoted(true);
            } else {
                Lit(c);
                ++i_;
            }
        }
    }

    void Dollar(bool in_quotes) {
        const Deeper deeper(*this);
        if (!deeper.ok()) return;
        const char next = Peek(1);
        const size_t start = i_;
        if (!in_quotes && next == '\'') {
            size_t j = i_ + 2;
            while (j < s_.size() && s_[j] != '\'') j += s_[j] == '\\' ? 2 : 1;
            if (j >= s_.size()) {
                Uncertain();
                j = s_.size();
            } else {
                ++j;
            }
            f_.word.text.append(s_, i_, j - i_);
            f_.word.ansi_c = true;
            f_.word.quoted = true;
            ++f_.quote_segments;
            i_ = j;
            return;
        }
        if (!in_quotes && next == '"') {
            ++i_;
            DoubleQuoted();
            f_.word.expansion = true;
            return;
        }
        if (next == '(') {
            if (Peek(2) == '(') {
                i_ += 3;
                Arithmetic();
            } else {
                i_ += 2;
                Nested();
            }
            Substitution(s_.substr(start, i_ - start));
            return;
        }
        if (next == '[') {
            i_ += 2;
            Balanced('[', ']');
            Substitution(s_.substr(start, i_ - start));
            return;
        }
        if (next == '{') {
            i_ += 2;
            const bool plain = Parameter(in_quotes);
            const std::string raw = s_.substr(start, i_ - start);
            if (plain) {
                Variable(raw.substr(2, raw.size() - 3), raw);
            } else {
                Substitution(raw);
            }
            return;
        }
        if (is_name_start(next)) {
            size_t j = i_ + 1;
            while (j < s_.size() && is_name_char(s_[j])) ++j;
            Variable(s_.substr(i_ + 1, j - i_ - 1), s_.substr(i_, j - i_));
            i_ = j;
            return;
        }
        if (next != '\0' && (std::isdigit(static_cast<unsigned char>(next)) ||
                             std::string("@*#?$!-").find(next) != std::string::npos)) {
            Variable(std::string(1, next), s_.substr(i_, 2));
            i_ += 2;
            return;
        }
        Lit('$');
        ++i_;
    }

    // The inside of ${...}, from after "${" to after its "}"; true when it is
    // a plain variable.
    bool Parameter(bool in_quotes) {
        const size_t start = i_;
        while (More()) {
            const char c = s_[i_];
            if (c == '}') {
                const std::string inside = s_.substr(start, i_ - start);
                // ${x:=v}, ${x=v}: the expansion sets x (an "=" elsewhere
                // is taken the same way).
                const auto name_end = static_cast<size_t>(
                    std::find_if_not(inside.begin(), inside.end(), is_name_char) - inside.begin());
                if (name_end > 0 && is_name_start(inside[0]) && inside.find('=', name_end) != std::string::npos) {
                    shared_.out.assigned.insert(inside.substr(0, name_end));
                }
                ++i_;
                return is_plain_parameter(inside);
            }
            // Inside double quotes bash may take single quotes literally or
            // not; a brace of its own leaves the end of the expansion open.
            if ((c == '\'' && in_quotes) || c == '{') Uncertain();
            Inert(c, in_quotes);
        }
        return false;
    }

    // From after "((" (or "$((") to after the matching "))".
    void Arithmetic() {
        int depth = 0;
        while (More()) {
            const char c = s_[i_];
            if (c == '(') {
                ++depth;
                ++i_;
            } else if (c == ')') {
                if (depth > 0) {
                    --depth;
                    ++i_;
                } else if (Peek(1) == ')') {
                    i_ += 2;
                    return;
                } else {
                    // "((a) )": a subshell in a subshell, or not.
                    Uncertain();
                    ++i_;
                    return;
                }
            } else {
                Inert(c);
            }
        }
    }

    // From after an opening `open` (the "[" of "$[", the "(" of "x=(") to
    // after the `close` that matches it.
    void Balanced(char open, char close) {
        int depth = 0;
        while (More()) {
            const char c = s_[i_];
            if (c == open) {
                ++depth;
                ++i_;
            } else if (c == close) {
                ++i_;
                if (depth-- == 0) return;
            } else {
                Inert(c);
            }
        }
    }

    // name=( ... ): from the "(" to after its ")".
    void ArrayValue() {
        const size_t start = i_;
        ++i_;
        Balanced('(', ')');
        Substitution(s_.substr(start, i_ - start));
    }

    // One character of text whose value does not matter, only the
    // substitutions in it and where its quotes end.
    void Inert(char c, bool in_quotes = false) {
        if (c == '\\') {
            i_ += 2;
        } else if (c == '\'') {
            Scratch([&] { SingleQuoted(); });
        } else if (c == '"') {
            Scratch([&] { DoubleQuoted(); });
        } else if (c == '$') {
            Scratch([&] { Dollar(in_quotes); });
        } else if (c == '`') {
            Scratch([&] { Backquoted(in_quotes); });
        } else {
            ++i_;
        }
    }

    void Backquoted(bool in_quotes) {
        std::string inner;
        size_t j = i_ + 1;
        while (j < s_.size() && s_[j] != '`') {
            if (s_[j] == '\\' && j + 1 < s_.size()) {
                const char next = s_[j + 1];
                if (next == '$' || next == '`' || next == '\\' || (in_quotes && next == '"')) {
                    inner += next;
                } else {
                    inner += s_[j];
                    inner += next;
                }
                j += 2;
                continue;
            }
            inner += s_[j++];
        }
        if (j >= s_.size()) Uncertain();
        const size_t end = std::min(j + 1, s_.size());
        Substitution(s_.substr(i_, end - i_));
        i_ = end;
        if (depth_ + 1 > kMaxNesting) {
            Stop();
            return;
        }
        Lexer(inner, shared_, depth_ + 1, Subshell()).Run();
    }

    // <(...) and >(...): a word whose commands run beside this one.
    void ProcessSubstitution() {
        Begin();
        const size_t start = i_;
        i_ += 2;
        Nested();
        Substitution(s_.substr(start, i_ - start));
    }

    // The commands of a $(...) or a process substitution, from after its
    // "(" to after its ")".
    void Nested() {
        const Deeper deeper(*this);
        if (!deeper.ok()) return;
        const size_t shell = Subshell();
        Frame saved = std::move(f_);
        f_ = Frame();
        f_.id = shared_.next_id++;
        f_.shells = {shell};
        ParseList(true);
        f_ = std::move(saved);
    }

    // Nesting too deep to follow: nothing after this point is read.
    void Stop() {
        Uncertain();
        shared_.out.too_deep = true;
        stopped_ = true;
        i_ = s_.size();
    }

    void Token(const std::string& text) {
        Word w;
        w.text = text;
        w.raw = text;
        f_.cur.words.push_back(std::move(w));
    }

    void EndWord() {
        if (!f_.in_word) return;
        Word w = std::move(f_.word);
        // Quoting that does not wrap the whole word ("r''m", "r\m", 'a'/b)
        // hides what the word says from a reader of the raw text.
        w.split_quoting = f_.quote_segments > 1 || (f_.quote_segments == 1 && f_.bare_chars > 0);
        w.raw = s_.substr(f_.word_start, std::min(i_, s_.size()) - f_.word_start);
        const Pending pending = f_.pending;
        f_.pending = Pending::None;
        ResetWord();
        switch (pending) {
            case Pending::Output:
                f_.cur.outputs.push_back(std::move(w));
                return;
            case Pending::Input:
                if (w.raw.rfind("<(", 0) == 0) f_.cur.input_substitutions.push_back(std::move(w.raw));
                return;
            case Pending::HereString:
                // <<< $'x:\n\tgit ...': the program reads the decoded text.
                f_.cur.stdin_text += (w.ansi_c ? decode_ansi_c(w.text) : w.text) + "\n";
                f_.cur.stdin_expanded = f_.cur.stdin_expanded || w.expansion;
                return;
            case Pending::HereDoc:
            case Pending::HereDocStripTabs:
                // A quoted delimiter keeps the body as it is.
                heredocs_.push_back({w.text, pending == Pending::HereDocStripTabs, !w.quoted, f_.id});
                return;
            case Pending::None:
                break;
        }
        PlainWord(std::move(w));
    }

    void PlainWord(Word w) {
        if (f_.case_header == 1) {  // the word case looks at
            f_.case_header = 2;
            return;
        }
        if (f_.case_header == 2) {
            if (w.text != "in" || w.quoted) Uncertain();
            f_.case_header = 0;
            f_.cases.push_back(true);
            f_.pattern_words = 0;
            return;
        }
        if (ExpectsPattern()) {  // pattern words are not commands
            if (f_.pattern_words == 0 && w.text == "esac" && !w.quoted) {
                f_.cases.pop_back();
                EndCommand();
                f_.closing.emplace_back();
                return;
            }
            ++f_.pattern_words;
            return;
        }
        if (f_.cur.words.empty() && !w.quoted) {
            if (w.text == "case") {
                Reserved(w.text);
                f_.case_header = 1;
                return;
            }
            if (w.text == "esac" && !f_.cases.empty()) {
                f_.cases.pop_back();
                f_.closing.emplace_back();
                return;
            }
            if (w.text == "[[") f_.dbracket = true;
        }
        if (f_.dbracket && w.text == "]]" && !w.quoted) f_.dbracket = false;
        if (f_.cur.words.empty()) f_.start_nesting = static_cast<int>(f_.compounds.size());
        // Bash reads reserved words first in a command or after other
        // reserved words ("then if", "! {").
        if (!w.quoted && f_.leading) Reserved(w.text);
        static const char* const kLeading[] = {"if", "then", "else", "elif", "do", "while", "until", "!", "{", "time"};
        f_.leading = f_.leading && !w.quoted &&
                     std::any_of(std::begin(kLeading), std::end(kLeading), [&](const char* k) { return w.text == k; });
        f_.cur.words.push_back(std::move(w));
    }

    // Follows the compound commands that open and close (case is followed
    // through its patterns).
    void Reserved(const std::string& word) {
        const bool loop = word == "for" || word == "select";
        const bool opens = loop || word == "if" || word == "while" || word == "until" || word == "{";
        if (f_.cur.piped && (opens || word == "case")) shared_.out.unsure_shells = true;
        if (opens) {
            f_.compounds.push_back({loop, std::string::npos});
        } else if (word == "fi" || word == "done" || word == "}") {
            if (f_.compounds.empty()) {
                shared_.out.unbalanced = true;
                return;
            }
            f_.closing.push_back(f_.compounds.back());
            f_.compounds.pop_back();
        }
    }

    void EndCommand(Joint joint = Joint::Sequence) {
        EndWord();
        // A redirection without its word: bash refuses the line.
        if (f_.pending != Pending::None) Uncertain();
        f_.pending = Pending::None;
        f_.dbracket = false;
        const int id = f_.id;
        const bool owns_heredoc =
            std::any_of(heredocs_.begin(), heredocs_.end(), [&](const HereDoc& doc) { return doc.command == id; }) ||
            shared_.pending.count(id) > 0;
        const bool detached = joint == Joint::Pipe || joint == Joint::Background;
        // Empty commands (blank lines, ";;") are not kept: a megabyte of
        // separators must not become a megabyte of records.
        const bool kept =
            !f_.cur.words.empty() || !f_.cur.outputs.empty() || !f_.cur.stdin_text.empty() || owns_heredoc;
        size_t pushed = std::string::npos;
        if (kept) {
            if (auto early = shared_.pending.find(id); early != shared_.pending.end()) {
                f_.cur.stdin_text += early->second.first;
                f_.cur.stdin_expanded = f_.cur.stdin_expanded || early->second.second;
                shared_.pending.erase(early);
            }
            const bool always =
                f_.start_nesting == 0 && f_.cases.empty() && f_.after != Joint::And && f_.after != Joint::Or;
            f_.cur.sequential = depth_ == 0 && f_.shells.size() == 1 && always && !f_.cur.piped && !detached;
            // One after "||" may not have run where those after it do.
            if (f_.after == Joint::Or) f_.cur.holds_until = shared_.out.commands.size();
            if (!always && f_.after != Joint::Or) f_.chain.push_back(shared_.out.commands.size());
            f_.cur.out_of_order = shared_.bodies > 0;
            // A pipeline's last command may run in this shell (lastpipe).
            f_.cur.shell = detached ? Subshell() : f_.shells.back();
            // A loop's header is the command that opened it.
            if (!f_.compounds.empty() && f_.compounds.back().loop &&
                f_.compounds.back().header == std::string::npos) {
                f_.compounds.back().header = shared_.out.commands.size();
            }
            // Only a command that a later body feeds needs finding again.
            if (owns_heredoc) shared_.index_of[id] = shared_.out.commands.size();
            pushed = shared_.out.commands.size();
            shared_.out.commands.push_back(std::move(f_.cur));
        }
        // A loop piped on or sent to the background runs in a subshell of
        // its own: its variable is gone after it.
        if (detached && !f_.closing.empty()) shared_.out.unsure_shells = true;
        for (const Compound& closed : f_.closing) {
            if (detached && closed.header < shared_.out.commands.size()) {
                shared_.out.commands[closed.header].sequential = false;
            }
        }
        f_.closing.clear();
        if ((kept || joint != Joint::Sequence) && joint != Joint::And) {
            for (const size_t at : f_.chain) shared_.out.commands[at].holds_until = shared_.out.commands.size() - 1;
            f_.chain.clear();
        }
        // "a &&" or "a |" followed by a line break joins the next line's command.
        const bool piped = f_.cur.piped && !kept;
        // A pipe right after a compound command (")", "esac") reads more
        // than one command's output.
        const size_t fed_by = joint == Joint::Pipe ? pushed : piped ? f_.cur.fed_by : std::string::npos;
        if (kept || joint != Joint::Sequence) f_.after = joint;
        f_.cur = SimpleCommand();
        f_.cur.piped = piped || joint == Joint::Pipe;
        f_.cur.fed_by = fed_by;
        f_.start_nesting = -1;
        f_.leading = true;
        f_.id = shared_.next_id++;
    }

    // Reads the bodies of the here-docs opened on the line that just ended.
    void ReadHereDocs() {
        std::vector<HereDoc> docs;
        docs.swap(heredocs_);
        for (const HereDoc& doc : docs) {
            std::string body;
            bool closed = false;
            while (i_ < s_.size()) {
                size_t eol = s_.find('\n', i_);
                if (eol == std::string::npos) eol = s_.size();
                std::string line = s_.substr(i_, eol - i_);
                i_ = std::min(eol + 1, s_.size());
                if (doc.strip_tabs) line.erase(0, std::min(line.find_first_not_of('\t'), line.size()));
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line == doc.delimiter) {
                    closed = true;
                    break;
                }
                body += line;
                body.push_back('\n');
            }
            if (!closed) Uncertain();
            if (doc.expand) {
                if (depth_ + 1 > kMaxNesting) {
                    Stop();
                    return;
                }
                ++shared_.bodies;
                Lexer(body, shared_, depth_ + 1, Subshell()).RunBody();
                --shared_.bodies;
            }
            if (auto at = shared_.index_of.find(doc.command); at != shared_.index_of.end()) {
                SimpleCommand& owner = shared_.out.commands[at->second];
                owner.stdin_text += body;
                owner.stdin_expanded = owner.stdin_expanded || doc.expand;
            } else {
                auto& early = shared_.pending[doc.command];
                early.first += body;
                early.second = early.second || doc.expand;
            }
        }
    }

    const std::string& s_;
    size_t i_ = 0;
    Shared& shared_;
    int depth_;
    Frame f_;
    std::vector<HereDoc> heredocs_;
    bool stopped_ = false;
};

}  // namespace

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string decode_ansi_c_quote(std::string_view text, size_t& at, bool* plain) {
    const auto unusual = [plain] {
        if (plain != nullptr) *plain = false;
    };
    if (plain != nullptr) *plain = true;
    std::string out;
    while (at < text.size() && text[at] != '\'') {
        const char c = text[at++];
        if (c != '\\' || at >= text.size()) {
            out += c;
            continue;
        }
        const char e = text[at++];
        switch (e) {
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'e':
            case 'E': out += '\x1b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case '\\':
            case '\'':
            case '"':
            case '?': out += e; break;
            case 'c':
                unusual();
                // \cx: the control character of x; \c\\ is that of the backslash.
                if (at < text.size()) {
                    char x = text[at++];
                    if (x == '\\' && at < text.size() && text[at] == '\\') ++at;
                    out += static_cast<char>(x & 0x1F);
                } else {
                    out += "\\c";
                }
                break;
            case 'x':
            case 'u':
            case 'U': {
                const size_t most = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                unsigned long code = 0;
                size_t n = 0;
                for (; n < most && at < text.size() && hex_digit(text[at]) >= 0; ++n) {
                    code = code * 16 + static_cast<unsigned long>(hex_digit(text[at++]));
                }
                if (n == 0 || e != 'x') unusual();
                if (n == 0) {
                    out += '\\';
                    out += e;
                } else if (e == 'x') {
                    out += static_cast<char>(code);
                } else {
                    AppendUtf8(out, static_cast<char32_t>(code));
                }
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    unsigned code = static_cast<unsigned>(e - '0');
                    for (int n = 1; n < 3 && at < text.size() && text[at] >= '0' && text[at] <= '7'; ++n) {
                        code = code * 8 + static_cast<unsigned>(text[at++] - '0');
                    }
                    out += static_cast<char>(code & 0xFF);
                } else {
                    unusual();
                    out += '\\';
                    out += e;
                }
        }
    }
    if (at < text.size()) {
        ++at;
    } else {
        unusual();
    }
    return out;
}

std::string decode_ansi_c(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        if (text[at] == '$' && at + 1 < text.size() && text[at + 1] == '\'') {
            at += 2;
            out += decode_ansi_c_quote(text, at);
        } else {
            out += text[at++];
        }
    }
    return out;
}

ShellLex lex_shell_command(const std::string& command) {
    ShellLex lex;
    Shared shared(lex);
    Lexer(command, shared, 0).Run();
    return lex;
}

}  // namespace orvex
