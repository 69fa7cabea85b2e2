#include "confinement/refused_writes.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "platform/file.h"
#include "gate/git_config.h"
#include "confinement/confined_command.h"
#include "gate/risk_classifier.h"
#include "gate/shell_lexer.h"
#include "core/text_encoding.h"
#include "core/tool_regex.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// Longer lines are no error messages; skipping them keeps the work bounded
// whatever a command prints.
constexpr size_t kMaxLineBytes = 8192;
// Distinct places looked at on the file system; a build that fails the same
// way on every file names a few places many times.
constexpr size_t kMaxPlaces = 256;
// Lines naming a refusal's error that are matched against the shapes.
constexpr size_t kMaxRefusalLines = 10000;

// How the C library (and so most programs), Python and Node spell the
// errors of a refused write, lower-cased: EACCES, EPERM, EROFS, EXDEV.
constexpr std::string_view kRefusalTexts[] = {"permission denied", "operation not permitted", "read-only file system",
                                              "cross-device link"};

bool contains_caseless(std::string_view text, std::string_view lower) {
    const auto found = std::search(text.begin(), text.end(), lower.begin(), lower.end(), [](char a, char b) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(a))) == b;
    });
    return found != text.end();
}

bool names_refusal(std::string_view line) {
    return std::any_of(std::begin(kRefusalTexts), std::end(kRefusalTexts),
                       [&](std::string_view text) { return contains_caseless(line, text); });
}

// The error texts as programs end a line with them (strerror's wording).
const std::string kErrors =
    "(?:Permission denied|Operation not permitted|Read-only file system|Invalid cross-device link)";
// What a failed action is introduced with ("cannot create", "Failed to
// create", "could not lock", ...).
const std::string kFailed = "\\b(?i:cannot|can't|could ?not|couldn't|unable to|failed to) ";
const std::string kWriteVerbs =
    "(?i:create|make|mkdir|write|lock|remove|delete|unlink|rename|move|touch|link|truncate|replace|overwrite|copy|"
    "redirect)";
// A program's name at the start of its message, with or without its folder.
const std::string kProgram = "^(?:[^\\s:]*/)?";

struct Patterns {
    // Lines whose wording says a write failed; their quoted words, and a
    // path right after the failed action, are its places. Reads ("cannot
    // open directory", "cannot open ... for reading", find's and cat's bare
    // "'/x': Permission denied") match none of these.
    ToolRegex write_line{
        kFailed + kWriteVerbs + "\\b" +
            // "couldn't open temporary file", "could not open '...' for writing",
            // awk's "cannot open \"/x\" for output"
            "|" + kFailed + "open (?:temporary\\b|.*\\bfor (?:writing|appending|output)\\b)" +
            // git's "error: cannot open '.git/FETCH_HEAD'"
            "|^(?:error|fatal): (?:cannot|could not|unable to) open (?!.*\\bfor reading\\b)" +
            // dd of=
            "|^dd: failed to open " +
            // sed's w command
            "|^sed: couldn't open file " +
            // Python: PermissionError: [Errno 13] Permission denied: '/x'
            "|\\[Errno (?:1|13|18|30)\\] " +
            // Node: EACCES: permission denied, mkdir '/x'
            "|\\b(?:EACCES|EPERM|EROFS|EXDEV): [a-z -]+, (?:open|mkdir|mkdtemp|rename|unlink|rmdir|rm|symlink|link|"
            "copyfile|cp|write|utime|lutime|futime|truncate|ftruncate) '",
        ToolRegex::kNone};
    // ccache's "Failed to create directory /x: ...", dash's "cannot create
    // /x: ...", git's "could not lock config file /x: ...".
    ToolRegex unquoted{
        kFailed + "(?:" + kWriteVerbs + "|(?i:open))(?: [A-Za-z]+)*? \\K[/.~][^'\"\n]*?(?=: " + kErrors + ")",
        ToolRegex::kNone};
    // A redirection the shell could not open: "bash: /x: Permission denied",
    // "bash: line 1: /x: ...", "./build.sh: line 3: /x: ...". The place holds
    // no colon, so that dash's "sh: 1: cannot create /x" is read as a failed
    // action and "bash: line 1: cd: /x" (a folder it could not enter) not at all.
    ToolRegex shell{
        "^(?:(?:[^\\s:]*/)?(?:bash|sh|ksh)(?:: line \\d+)?|[^:]+: line \\d+): \\K[^:]+(?=: " + kErrors + "$)",
        ToolRegex::kNone};
    ToolRegex zsh{
        kProgram + "zsh:(?:\\d+:)? (?i:permission denied|operation not permitted|read-only file system): \\K.+$",
        ToolRegex::kNone};
    ToolRegex tee{kProgram + "tee: \\K.+(?=: " + kErrors + "$)", ToolRegex::kNone};
    // sort -o. An input sort cannot read is worded the same; one the user
    // cannot read is mostly one the engine cannot write either.
    ToolRegex sort{kProgram + "sort: open failed: \\K.+(?=: " + kErrors + "$)", ToolRegex::kNone};
    // ed: "/x: Permission denied", the place alone.
    ToolRegex bare{"^\\K(?:/|\\./|\\.\\./)[^:]*(?=: " + kErrors + "$)", ToolRegex::kNone};
    ToolRegex tar{kProgram +
                      "tar: \\K.+?(?=: Cannot (?:open|mkdir|create symlink to|hard link to|unlink|rename)\\b.*: " +
                      kErrors + "$)",
                  ToolRegex::kNone};
    // git, when it cannot add to the object store: the store's folder.
    ToolRegex git_objects{"insufficient permission for adding an object to repository database \\K\\S+",
                          ToolRegex::kNone};
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// The text without the quotes around it, when it is quoted as a whole.
std::string unquoted(std::string text) {
    static constexpr std::pair<std::string_view, std::string_view> kQuotes[] = {
        {"'", "'"}, {"`", "'"}, {"\"", "\""}, {"\xE2\x80\x98", "\xE2\x80\x99"}, {"\xE2\x80\x9C", "\xE2\x80\x9D"}};
    for (const auto& [open, close] : kQuotes) {
        if (text.size() > open.size() + close.size() && text.starts_with(open) && text.ends_with(close)) {
            return text.substr(open.size(), text.size() - open.size() - close.size());
        }
    }
    return text;
}

// The quoted places of an error line, as programs write them. GNU coreutils
// quotes a name the way a shell reads it back: 'x', "it's" (a single quote
// and nothing else special), 'it'\''s', and $'\n' pieces for control
// characters and bytes that are not text, joined into one word:
// '/x/a'$'\n''b'. Its older and localised quoting writes `x', x in
// typographic quotes, and C escapes inside (\\, \n, \'). gawk writes `x'
// without escapes, awk "x". Where a word could mean two places (a backslash
// a shell reads as itself and C escapes as an escape), or does not end
// where a place ends, the place is not read: naming a place the command
// never wrote is worse than naming none.
struct QuotedWord {
    bool quoted = false;               // a quoted word starts here
    std::optional<std::string> place;  // what it names; none when that is not certain
};

bool is_word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '\\';
}

// Where a quoted place ends in an error line: the line's end, a space, or
// the punctuation programs put after it.
bool ends_place(std::string_view text, size_t at) {
    if (at >= text.size()) return true;
    const char c = text[at];
    return std::isspace(static_cast<unsigned char>(c)) != 0 || c == ':' || c == ',' || c == ';' || c == ')';
}

// One $'...' piece from `at` (just past its opening quote) to past its
// closing one; none when it holds an escape coreutils never writes or does
// not end.
std::optional<std::string> read_dollar_quoted(std::string_view text, size_t& at) {
    bool plain = false;
    std::string out = decode_ansi_c_quote(text, at, &plain);
    if (!plain) return std::nullopt;
    return out;
}

// A shell-quoted word from `at` (a ' or " or $'): its pieces joined, and
// `at` past it.
std::optional<std::string> read_shell_word(std::string_view text, size_t& at) {
    std::string out;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '\'' || c == '"') {
            const size_t close = text.find(c, at + 1);
            if (close == std::string_view::npos) return std::nullopt;
            const std::string_view piece = text.substr(at + 1, close - at - 1);
            // In single quotes a shell reads 'a\\b' as a\\b, C escapes as
            // a\b ('it\'s' is C escapes' it's): two readings. In double quotes
            // a shell reads these specially; coreutils never writes them there.
            if (piece.find_first_of(c == '\'' ? "\\" : "\\$`") != std::string_view::npos) return std::nullopt;
            out += piece;
            at = close + 1;
        } else if (c == '$' && at + 1 < text.size() && text[at + 1] == '\'') {
            at += 2;
            auto piece = read_dollar_quoted(text, at);
            if (!piece) return std::nullopt;
            out += *piece;
        } else if (c == '\\' && at + 1 < text.size() && text[at + 1] == '\'') {
            out += '\'';
            at += 2;
        } else {
            break;
        }
    }
    if (!ends_place(text, at)) return std::nullopt;
    return out;
}

// A word between `open` and `close` (backquote and quote, typographic
// quotes), taken as written; none where an escape or a close inside the
// place may have cut it.
std::optional<std::string> read_plain_quoted(std::string_view text, size_t& at, std::string_view open,
                                             std::string_view close) {
    const size_t start = at + open.size();
    const size_t end = text.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view piece = text.substr(start, end - start);
    at = end + close.size();
    if (piece.find('\\') != std::string_view::npos || !ends_place(text, at)) return std::nullopt;
    return std::string(piece);
}

// The quoted word that starts at `at`, if one does; `at` past it.
QuotedWord read_quoted(std::string_view text, size_t& at) {
    static constexpr std::string_view kLeftSingle = "\xE2\x80\x98", kRightSingle = "\xE2\x80\x99",
                                      kLeftDouble = "\xE2\x80\x9C", kRightDouble = "\xE2\x80\x9D";
    const std::string_view rest = text.substr(at);
    QuotedWord word;
    // The apostrophe of "can't" opens nothing.
    const bool word_before = at > 0 && is_word_char(text[at - 1]);
    if (!word_before && (rest.starts_with('\'') || rest.starts_with('"') || rest.starts_with("$'"))) {
        word.quoted = true;
        word.place = read_shell_word(text, at);
    } else if (rest.starts_with('`')) {
        word.quoted = true;
        word.place = read_plain_quoted(text, at, "`", "'");
    } else if (rest.starts_with(kLeftSingle)) {
        word.quoted = true;
        word.place = read_plain_quoted(text, at, kLeftSingle, kRightSingle);
    } else if (rest.starts_with(kLeftDouble)) {
        word.quoted = true;
        word.place = read_plain_quoted(text, at, kLeftDouble, kRightDouble);
    }
    return word;
}

bool starts_shell_quoted(std::string_view text) {
    return text.starts_with('\'') || text.starts_with('"') || text.starts_with("$'");
}

// A place that tee or sort wrote whole: shell-quoted when it starts with a
// quote, then read as one word; as written otherwise.
std::optional<std::string> shell_quoted_whole(const std::string& text) {
    if (!starts_shell_quoted(text)) return text;
    size_t at = 0;
    auto place = read_shell_word(text, at);
    if (!place || at != text.size()) return std::nullopt;
    return place;
}

// npm reports a failed call as a block: "npm error code EACCES", "npm error
// syscall mkdir", "npm error path /x" (older npm: "npm ERR!").
class NpmBlock {
public:
    // The place of a refused write this line completes, if any.
    std::optional<std::string> Read(std::string_view line) {
        std::string_view rest;
        if (line.starts_with("npm error ")) {
            rest = line.substr(10);
        } else if (line.starts_with("npm ERR! ")) {
            rest = line.substr(9);
        } else {
            return std::nullopt;
        }
        if (rest.starts_with("code ")) {
            const std::string_view code = rest.substr(5);
            refused_ = code == "EACCES" || code == "EPERM" || code == "EROFS" || code == "EXDEV";
            syscall_.clear();
        } else if (rest.starts_with("syscall ")) {
            syscall_ = std::string(rest.substr(8));
        } else if (rest.starts_with("path ") && refused_ && writes()) {
            return std::string(rest.substr(5));
        }
        return std::nullopt;
    }

private:
    bool writes() const {
        static constexpr std::string_view kWriting[] = {"open",  "mkdir",   "mkdtemp", "rename",   "unlink",   "rmdir",
                                                        "rm",    "symlink", "link",    "copyfile", "cp",       "write",
                                                        "utime", "futime",  "lutime",  "truncate", "ftruncate"};
        return syscall_.empty() || std::find(std::begin(kWriting), std::end(kWriting), syscall_) != std::end(kWriting);
    }

    bool refused_ = false;
    std::string syscall_;
};

// Reads a command's standard error line by line, with one matcher per
// pattern for the whole text.
class RefusalReader {
public:
    RefusalReader()
        : write_line_(patterns().write_line),
          unquoted_(patterns().unquoted),
          shell_(patterns().shell),
          zsh_(patterns().zsh),
          tee_(patterns().tee),
          sort_(patterns().sort),
          bare_(patterns().bare),
          tar_(patterns().tar),
          git_objects_(patterns().git_objects) {}

    // False once enough has been read.
    bool Read(std::string_view line) {
        if (line.size() > kMaxLineBytes) return true;
        if (auto place = npm_.Read(line)) {
            add(std::move(*place));
        } else if (contains_caseless(line, "insufficient permission")) {
            if (auto place = find(git_objects_, line)) add(std::move(*place));
        } else if (names_refusal(line)) {
            read_refusal(line);
        }
        return places_.size() < kMaxPlaces && refusals_ < kMaxRefusalLines;
    }

    std::vector<std::string> Places() && { return std::move(places_); }

private:
    // A line that names a refused write's error: its places, if its shape
    // says a write failed.
    void read_refusal(std::string_view line) {
        ++refusals_;
        for (ToolRegex::Matcher* whole : {&shell_, &zsh_, &tar_, &bare_}) {
            if (auto place = find(*whole, line)) return add(unquoted(std::move(*place)));
        }
        // tee and sort quote a place the way the shell would, and only when
        // it needs it.
        for (ToolRegex::Matcher* whole : {&tee_, &sort_}) {
            if (auto place = find(*whole, line)) {
                if (auto read = shell_quoted_whole(*place)) add(std::move(*read), starts_shell_quoted(*place));
                return;
            }
        }
        if (!find(write_line_, line)) return;
        size_t at = 0;
        while (at < line.size()) {
            const size_t start = at;
            const QuotedWord word = read_quoted(line, at);
            if (!word.quoted) {
                at = start + 1;
                continue;
            }
            // A place read wrongly would make the rest of the line wrong too.
            if (!word.place) return;
            add(std::move(*word.place), true);
        }
        if (auto place = find(unquoted_, line)) add(std::move(*place));
    }

    static std::optional<std::string> find(ToolRegex::Matcher& matcher, std::string_view line) {
        const auto span = matcher.Find(line);
        if (!span || span->length == 0) return std::nullopt;
        return std::string(line.substr(span->offset, span->length));
    }

    // A place read from quotes is taken whole: a space or a line break at
    // its end is part of its name.
    void add(std::string place, bool quoted = false) {
        while (!quoted && !place.empty() && std::isspace(static_cast<unsigned char>(place.back()))) {
            place.pop_back();
        }
        if (place.empty() || places_.size() >= kMaxPlaces) return;
        if (seen_.insert(place).second) places_.push_back(std::move(place));
    }

    ToolRegex::Matcher write_line_, unquoted_, shell_, zsh_, tee_, sort_, bare_, tar_, git_objects_;
    NpmBlock npm_;
    std::vector<std::string> places_;
    std::set<std::string> seen_;
    size_t refusals_ = 0;
};

// Whether git names `place` against the top of its repository, which may
// lie above the working directory: its own files (".git/...").
bool names_git_file(const std::string& place) {
    const fs::path named(place);
    return named.is_relative() && !named.empty() && *named.begin() == ".git";
}

// The top of the repository git uses in `working_dir`; empty when none.
fs::path repository_top(const fs::path& working_dir) {
    const auto repo = FindCommandRepository(working_dir);
    return repo && !repo->git_dir.empty() ? repo->top : fs::path();
}

std::vector<fs::path> resolved_all(const std::vector<std::string>& dirs) {
    std::vector<fs::path> out;
    for (const auto& dir : dirs) {
        fs::path resolved = resolve_tool_target_path(dir);
        if (!resolved.empty()) out.push_back(std::move(resolved));
    }
    return out;
}

// The deepest of `dirs` that holds `place`; empty when none does.
fs::path deepest_holding(const fs::path& place, const std::vector<fs::path>& dirs) {
    fs::path best;
    for (const auto& dir : dirs) {
        if (path_within_root(place, dir) && (best.empty() || path_within_root(dir, best))) best = dir;
    }
    return best;
}

// Whether the confinement lets the command write `place`: beneath a
// writable folder, and not in a place kept out of it unless a writable
// folder lies deeper still. A writable folder that holds a kept place
// lends no rights to the folders on the way down to it, so nothing is
// made or removed directly in them.
bool confinement_allows(const fs::path& place, const std::vector<fs::path>& writable,
                        const std::vector<fs::path>& kept_out) {
    const fs::path root = deepest_holding(place, writable);
    if (root.empty()) return false;
    const fs::path kept = deepest_holding(place, kept_out);
    if (!kept.empty() && (root == kept || !path_within_root(root, kept))) return false;
    const fs::path parent = place.parent_path();
    return std::none_of(kept_out.begin(), kept_out.end(), [&](const fs::path& out) {
        return out != root && path_within_root(out, root) && path_within_root(parent, root) &&
               path_within_root(out, parent);
    });
}

std::string path_text(const fs::path& path) {
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

bool in_pseudo_files(const fs::path& path) {
    return path_within_root(path, "/proc") || path_within_root(path, "/sys");
}

// Whether following `place` (absolute) link by link, as the kernel would,
// passes through /proc or /sys. Its resolved name alone cannot tell:
// /proc/<pid>/fd/1, also behind a link the command made in the workspace,
// resolves to whatever that process has open, the host's log or its
// terminal.
bool reached_through_pseudo_files(const fs::path& place) {
    // As many links as the kernel follows in one path.
    constexpr int kMaxLinks = 40;
    const fs::path relative_place = place.relative_path();
    std::vector<fs::path> rest(relative_place.begin(), relative_place.end());
    std::reverse(rest.begin(), rest.end());
    fs::path done = "/";
    int links = 0;
    while (!rest.empty()) {
        const fs::path part = std::move(rest.back());
        rest.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            done = done.parent_path();
            continue;
        }
        const fs::path next = done / part;
        if (in_pseudo_files(next)) return true;
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(next, ec))) {
            done = next;
            continue;
        }
        const fs::path target = fs::read_symlink(next, ec);
        if (ec || ++links > kMaxLinks) return false;
        if (target.is_absolute()) done = "/";
        const fs::path relative = target.relative_path();
        for (auto it = std::make_reverse_iterator(relative.end()); it != std::make_reverse_iterator(relative.begin());
             ++it) {
            rest.push_back(*it);
        }
    }
    return false;
}

// Terminals by name, whether they exist here or not, and every device that
// does: confinement lets a command write only /dev/null, /dev/zero and
// /dev/full, which are no refusal either.
bool is_device(const fs::path& place) {
    const fs::path path = place.has_filename() ? place : place.parent_path();
    if (path == "/dev/tty" || path == "/dev/console" || path_within_root(path, "/dev/pts")) return true;
    if (path.parent_path() == "/dev" && path.filename().string().starts_with("tty")) return true;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return fs::is_character_file(status) || fs::is_block_file(status);
}

// The engine's state: in a kept-out folder and in no writable folder
// inside it. The gate asks for a command that writes there anyway.
bool in_engine_state(const fs::path& place, const std::vector<fs::path>& writable,
                     const std::vector<fs::path>& kept_out) {
    const fs::path kept = deepest_holding(place, kept_out);
    if (kept.empty()) return false;
    const fs::path root = deepest_holding(place, writable);
    return root.empty() || root == kept || !path_within_root(root, kept);
}

// What no file name holds and what would split the note's line; the
// confinement refused no such place.
bool names_no_file(std::string_view place) {
    return place.find_first_of(std::string_view("\r\n\0", 3)) != place.npos;
}

std::string hex_escape(const char* prefix, uint32_t value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
    return out;
}

// How one character of a place, or one byte that starts none, is shown;
// sets `length` to the bytes it takes.
std::string shown_piece(std::string_view text, size_t& length) {
    length = 0;
    const char32_t code = DecodeUtf8At(text, length);
    if (code == kInvalidUtf8) {
        length = 1;
        return hex_escape("\\x", static_cast<unsigned char>(text[0]), 2);
    }
    if (code == '\'' || code == '\\') return std::string("\\") + static_cast<char>(code);
    if (!IsDisplayControl(code)) return std::string(text.substr(0, length));
    if (code < 0x80) return hex_escape("\\x", code, 2);
    return hex_escape("\\u", code, 4);
}

}  // namespace

std::vector<std::string> ReportedWritePlaces(std::string_view standard_error) {
    RefusalReader reader;
    for (size_t start = 0; start < standard_error.size();) {
        size_t end = standard_error.find('\n', start);
        if (end == std::string_view::npos) end = standard_error.size();
        std::string_view line = standard_error.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!reader.Read(line)) break;
        start = end + 1;
    }
    return std::move(reader).Places();
}

std::vector<std::string> FindRefusedWrites(std::string_view standard_error, const ConfinedCommand& confined,
                                           const std::string& working_dir) {
    std::vector<std::string> refused;
    const std::vector<std::string> named = ReportedWritePlaces(standard_error);
    if (named.empty()) return refused;
    const fs::path cwd = resolve_tool_target_path(working_dir);
    const fs::path cwd_as_given = fs::path(working_dir).is_absolute() ? fs::path(working_dir).lexically_normal() : cwd;
    const std::vector<fs::path> writable = resolved_all(confined.writable_dirs);
    const std::vector<fs::path> kept_out = resolved_all(confined.kept_out_dirs);
    // Looked up once, for the first of git's own files.
    std::optional<fs::path> git_top;
    std::set<std::string> seen;
    for (const auto& place : named) {
        if (names_no_file(place)) continue;
        fs::path base = cwd;
        fs::path base_as_given = cwd_as_given;
        if (names_git_file(place)) {
            if (!git_top) git_top = repository_top(cwd);
            if (!git_top->empty()) base = base_as_given = *git_top;
        }
        const fs::path where = resolve_tool_target_path(place, base);
        if (where.empty() || confinement_allows(where, writable, kept_out)) continue;
        // As the command wrote it, made absolute against the working
        // directory as the model gave it, with no link followed and nothing
        // taken out: the name the model knows, and the one whose links lead
        // through /proc where any do.
        const fs::path named_place = base_as_given / fs::path(place);
        const fs::path written = named_place.lexically_normal();
        if (reached_through_pseudo_files(named_place) || in_pseudo_files(where)) continue;
        if (is_device(written) || is_device(where) || in_engine_state(where, writable, kept_out)) continue;
        // A place this user cannot write anyway was not kept from the command
        // by its confinement.
        if (!WritableByThisProcess(where)) continue;
        std::string text = path_text(written);
        if (seen.insert(text).second) refused.push_back(std::move(text));
    }
    return refused;
}

std::string QuotedPlace(std::string_view place) {
    std::string shown = "'";
    bool cut = false;
    for (size_t at = 0, length = 0; at < place.size(); at += length) {
        const std::string piece = shown_piece(place.substr(at), length);
        if (shown.size() - 1 + piece.size() > kMaxShownPlaceBytes) {
            cut = true;
            break;
        }
        shown += piece;
    }
    shown += cut ? "'..." : "'";
    return shown;
}

std::string RefusedWritesNote(const std::vector<std::string>& places) {
    if (places.empty()) return {};
    std::string note = kRefusedWritesNoteHead;
    const size_t named = std::min(places.size(), kMaxNamedRefusedPlaces);
    for (size_t i = 0; i < named; ++i) {
        if (i > 0) note += ", ";
        note += QuotedPlace(places[i]);
    }
    if (places.size() > named) note += " and " + std::to_string(places.size() - named) + " more";
    note +=
        ". The command ran confined: the kernel refuses its writes outside the workspace and its temporary folder "
        "($TMPDIR), and what it did inside them stays done. The `unconfined` parameter of the Bash and PowerShell "
        "tools runs a command without this confinement, after the user approves it.";
    return note;
}

}  // namespace orvex
