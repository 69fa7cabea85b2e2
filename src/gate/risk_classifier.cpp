// Commands are graded by three pattern tables (forbidden, high risk,
// deletion) and a word-level reading of the line (shell_command_scan.h):
// without confinement, every place the command may change must lie inside
// the allowed roots; with its writes confined by the kernel, every place it
// names and changes. Write targets are graded by where they land.
// Paths are judged as the tool will act on them: resolved against the
// directory the tool uses and made weakly canonical, so links and ".." cannot
// smuggle a target out of the roots.
#include "gate/risk_classifier.h"

#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/utils.h"
#include "gate/git_remote_reading.h"
#include "core/glob_regex.h"
#include "gate/shell_command_scan.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

// Bounds every match so that hostile input costs bounded time and memory;
// PCRE2 keeps its backtracking frames on the heap, never on the stack.
constexpr uint32_t kMatchLimit = 5'000'000;
constexpr uint32_t kDepthLimit = 200'000;
constexpr uint32_t kHeapLimitKiB = 64 * 1024;
// A command naming more places than this is not judged path by path.
constexpr size_t kMaxJudgedPaths = 4096;

enum class MatchResult { NoMatch, Match, Error };

class Pattern {
public:
    Pattern(const char* source, uint32_t options) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> cctx(
            pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
        // "." stops at CR and LF, as in the ECMAScript grammar.
        pcre2_set_newline(cctx.get(), PCRE2_NEWLINE_ANYCRLF);
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED, options, &error, &offset,
                              cctx.get());
        if (code_ == nullptr) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(error, message, sizeof(message));
            throw std::logic_error(std::string("risk pattern does not compile: ") +
                                   reinterpret_cast<const char*>(message));
        }
        mctx_ = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(mctx_, kMatchLimit);
        pcre2_set_depth_limit(mctx_, kDepthLimit);
        pcre2_set_heap_limit(mctx_, kHeapLimitKiB);
    }
    ~Pattern() {
        pcre2_match_context_free(mctx_);
        pcre2_code_free(code_);
    }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Searches text from `from`; on a match stores the span [start, end).
    MatchResult Search(const std::string& text, size_t from, size_t* start = nullptr, size_t* end = nullptr) const {
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
            pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
        if (!data) return MatchResult::Error;
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0,
                                   data.get(), mctx_);
        if (rc == PCRE2_ERROR_NOMATCH) return MatchResult::NoMatch;
        if (rc < 0) return MatchResult::Error;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
        if (start) *start = ov[0];
        if (end) *end = ov[1];
        return MatchResult::Match;
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_context* mctx_ = nullptr;
};

fs::path path_from_utf8(const std::string& text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// "/a/b/" and "/a/b" name the same directory.
fs::path without_trailing_separator(fs::path path) {
    if (!path.empty() && path.filename().empty() && path.has_relative_path()) path = path.parent_path();
    return path;
}

using Table = std::vector<std::unique_ptr<Pattern>>;

// Command tables, searched without regard to case, each compiled once on
// first use.
constexpr const char* kForbiddenPatterns[] = {
    R"re(\b(mkfs|wipefs|fdisk|blkdiscard|hdparm)\b)re",
    R"re(\bformat\s+[A-Za-z]:)re",
    R"re(\bdd\s+.*?\b(if|of)=)re",
    R"re(\bshred\s+.*?/dev/)re",
    R"re(\b(shutdown|reboot|halt|poweroff)\b)re",
    R"re(\b\w+\s*\(\s*\)\s*\{\s*\w+\s*\|\s*\w+\s*&)re",
    R"re(\brm\b.*?-[^\n\r]*r[^\n\r]*f\s+(/|\*|/\*|~\b|\$HOME\b|%USERPROFILE%\b))re",
    R"re(\brm\b.*?-[^\n\r]*r[^\n\r]*f\s+/(etc|usr|bin|sbin|boot|lib|lib64|proc|sys|dev)\b)re",
    R"re(\bchmod\b.*?000.*?/)re",
};

constexpr const char* kHighRiskPatterns[] = {
    R"re(\b(powershell|pwsh|cmd|sh|bash|zsh|dash|ksh)(\.exe)?\b)re",
    R"re(\bgit\b.*?\bpush\b.*?(--force|--force-with-lease|\s-f\b))re",
    // "clean" removes directories with "d" anywhere in any short-flag
    // cluster after it: -fd, -dfx, --force -d.
    R"re(\bgit\b.*?\b(reset\s+--hard\b|clean\b.*?\s-[a-zA-Z]*d|filter-branch\b))re",
    R"re(\b(kill\b\s+-(9|SIGKILL)|taskkill\b.*?/[fF])\b)re",
    R"re((curl|wget|fetch)\b.*?\|\s*(ba?sh|sh|zsh|python|perl|php|powershell)\b)re",
    R"re(\b(iptables\s+-F|nft\s+flush|crontab\s+-r|history\s+-c)\b)re",
    R"re(\b(base64|openssl).*?-(d|dec).*?\|\s*(ba?sh|sh|python)\b)re",
};

constexpr const char* kDeletionPatterns[] = {
    R"re(\b(rm|del|erase|rd|rmdir|Remove-Item|ri)\b)re",
    R"re(\bfind\b.*?-delete\b)re",
    R"re(\b(rm|del)\b.*?\*\.[A-Za-z0-9_*?]+)re",
    R"re(\b(shutil\.rmtree|os\.remove|fs\.rmSync|File::Path::rmtree)\s*\()re",
    R"re(\brm\b.*?[\s"'](/[^\s"']|\b[A-Za-z]:[/\\]))re",
    R"re(\b(del|rd)\b.*?[\s"'][A-Za-z]:[/\\])re",
};

template <const auto& Sources>
const Table& table() {
    static const Table compiled = [] {
        Table patterns;
        for (const char* source : Sources) patterns.push_back(std::make_unique<Pattern>(source, PCRE2_CASELESS));
        return patterns;
    }();
    return compiled;
}

// Searches a whole table: Match when any pattern matches; Error when none
// matched but some pattern could not be decided.
MatchResult search_table(const Table& patterns, const std::string& text) {
    bool failed = false;
    for (const auto& pattern : patterns) {
        switch (pattern->Search(text, 0)) {
            case MatchResult::Match: return MatchResult::Match;
            case MatchResult::Error: failed = true; break;
            case MatchResult::NoMatch: break;
        }
    }
    return failed ? MatchResult::Error : MatchResult::NoMatch;
}

// Path extraction. The kinds are searched in this order; spans found by an
// earlier kind hide overlapping matches of later ones.
enum class CandidateKind { Absolute, Home, Variable, Climb, Relative };

struct Extractors {
    // Drive-letter and UNC forms (never places on this platform), and POSIX
    // absolute paths starting a word or right after a brace ("{~,}/x"); a
    // bare "/" counts. Glob characters end a path.
    Pattern absolute{
        R"re([A-Za-z]:[\\/](?:[^\s"'<>|?*]+(?:[\\/][^\s"'<>|?*]+)*)?|(?<![A-Za-z0-9_.\-~$:/\\])/[^\s"'<>|?*;&()`\[]*|\\\\[^\s"'<>|?*\\]+\\[^\s"'<>|?*]*)re",
        0};
    // The home directory as the shell spells it: ~, ~/x, ~user, $HOME, ${HOME}.
    Pattern home{R"re((?<![^\s"'=(:])(?:~[A-Za-z0-9_.\-]*|\$HOME\b|\$\{HOME\})(?:/[^\s"'<>|?*;&()`\[]*)?)re", 0};
    // Any other expansion stands for a place we cannot know.
    // $'...' and $"..." too: the shell decodes them ($'\x7e' is "~").
    Pattern variable{R"re(\$(?:\{|\(|[A-Za-z_0-9@*#?!\-'"])|`)re", 0};
    // "..", "../..", "../" as a word of its own.
    Pattern climb{R"re((?<![^\s"'=(])\.\.(?:/\.\.)*/?(?![^\s"';|&)<>]))re", 0};
    // A match starts where a run of name characters starts (the leftmost
    // match would anyway): a long run without a separator is tried once,
    // not once from each of its characters.
    Pattern relative{R"re((?<![A-Za-z0-9_.\-])(?:\.\.[\\/])?[A-Za-z0-9_.\-]+(?:[\\/][A-Za-z0-9_.\-]+)+)re", 0};
};

const Extractors& extractors() {
    static const Extractors instance;
    return instance;
}

struct Candidate {
    CandidateKind kind;
    std::string text;
    bool glued = false;  // continues an expansion ("$dir"/x): part of a place only the shell knows
};

// Whether the text at `start` continues an expansion: "$dir"/x, ${dir}/x,
// $(pwd)/x, $dir/x.
bool follows_expansion(const std::string& command, size_t start) {
    size_t at = start;
    if (at > 0 && (command[at - 1] == '"' || command[at - 1] == '\'')) --at;
    if (at == 0) return false;
    const char before = command[at - 1];
    if (before == '}' || before == ')' || before == '`') return true;
    size_t name = at;
    while (name > 0 && (std::isalnum(static_cast<unsigned char>(command[name - 1])) || command[name - 1] == '_')) {
        --name;
    }
    return name < at && name > 0 && command[name - 1] == '$';
}

bool ends_with_dot_component(const std::string& text) {
    // "..", "x/..", "." or "x/." : the dots are a component, not punctuation.
    size_t dots = 0;
    while (dots < text.size() && text[text.size() - 1 - dots] == '.') ++dots;
    if (dots == 0 || dots > 2) return false;
    return dots == text.size() || text[text.size() - 1 - dots] == '/' || text[text.size() - 1 - dots] == '\\';
}

std::string trim_candidate(std::string text) {
    static const std::string kTrailing = ".\"'),:;]}";
    while (!text.empty() && kTrailing.find(text.back()) != std::string::npos) {
        if (text.back() == '.' && ends_with_dot_component(text)) break;
        text.pop_back();
    }
    return text;
}

using Spans = std::vector<std::pair<size_t, size_t>>;

// `spans` are disjoint and sorted, so their ends are sorted too.
bool overlaps(const Spans& spans, size_t start, size_t end) {
    auto it = std::upper_bound(spans.begin(), spans.end(), start,
                               [](size_t value, const std::pair<size_t, size_t>& span) { return value < span.second; });
    return it != spans.end() && it->first < end;
}

// Appends the kept candidates of one kind. When `record` is set, spans of
// kept matches are recorded so that later kinds skip them.
bool collect(const Pattern& pattern, CandidateKind kind, const std::string& command, Spans& spans, bool record,
             std::vector<Candidate>& out) {
    std::sort(spans.begin(), spans.end());
    const Spans earlier = spans;
    size_t from = 0;
    while (from <= command.size()) {
        size_t start = 0;
        size_t end = 0;
        const MatchResult result = pattern.Search(command, from, &start, &end);
        if (result == MatchResult::Error) return false;
        if (result == MatchResult::NoMatch) break;
        from = end > start ? end : start + 1;
        if (overlaps(earlier, start, end)) continue;
        std::string text = command.substr(start, end - start);
        if (kind == CandidateKind::Absolute || kind == CandidateKind::Home) {
            // A glob right after the match: only the directory part is a place.
            if (end < command.size() && (command[end] == '*' || command[end] == '?' || command[end] == '[')) {
                const auto slash = text.find_last_of('/');
                if (slash != std::string::npos) text.erase(slash == 0 ? 1 : slash);
            }
        }
        const bool braced_home = kind == CandidateKind::Home && text.size() >= 7 &&
                                 text.compare(text.size() - 7, 7, "${HOME}") == 0;
        if (kind != CandidateKind::Variable && kind != CandidateKind::Climb && text != "/" && !braced_home) {
            text = trim_candidate(std::move(text));
        }
        if (text.empty()) continue;
        if (start >= 3 && command.compare(start - 3, 3, "://") == 0) continue;
        if (text[0] == '/' && start > 0 && command[start - 1] == ':') continue;
        if (record) spans.emplace_back(start, end);
        out.push_back({kind, kind == CandidateKind::Variable ? std::string("$") : std::move(text),
                       kind != CandidateKind::Variable && follows_expansion(command, start)});
        if (out.size() > kMaxJudgedPaths) return false;
    }
    return true;
}

// Candidates in order; nullopt when the command could not be searched fully.
std::optional<std::vector<Candidate>> extract_candidates(const std::string& command) {
    const Extractors& ex = extractors();
    Spans spans;
    std::vector<Candidate> out;
    if (!collect(ex.absolute, CandidateKind::Absolute, command, spans, true, out) ||
        !collect(ex.home, CandidateKind::Home, command, spans, true, out) ||
        !collect(ex.variable, CandidateKind::Variable, command, spans, true, out) ||
        !collect(ex.climb, CandidateKind::Climb, command, spans, true, out) ||
        !collect(ex.relative, CandidateKind::Relative, command, spans, false, out)) {
        return std::nullopt;
    }
    return out;
}

std::string home_directory() {
    // The shell expands "~" from its environment, which it inherits from us.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    return GetHomeDirectory();
}

fs::path absolute_base(const fs::path& base) {
    if (base.empty()) return fs::current_path();
    if (base.is_absolute()) return base;
    return fs::current_path() / base;
}

// Weakly canonical form of an absolute path; nullopt when the file system
// cannot resolve it (too long, no access, a loop of links, ...).
std::optional<fs::path> weakly_canonical_place(const fs::path& path) {
    try {
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(path, ec);
        if (ec) return std::nullopt;
        return without_trailing_separator(std::move(resolved));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// `text` taken against `base`; nullopt when there is no current directory
// to take it against.
std::optional<fs::path> absolute_text(const std::string& text, const fs::path& base) {
    try {
        fs::path path = path_from_utf8(text);
        if (path.is_relative()) path = absolute_base(base) / path;
        return path;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Weakly canonical form of `text` taken against `base`; nullopt when the file
// system cannot resolve it (too long, no access, ...).
std::optional<fs::path> canonical_target(const std::string& text, const fs::path& base) {
    const auto path = absolute_text(text, base);
    return path ? weakly_canonical_place(*path) : std::nullopt;
}

std::vector<fs::path> canonical_roots(const std::vector<std::string>& roots) {
    std::vector<fs::path> out;
    for (const auto& root : roots) {
        if (root.empty()) continue;
        if (auto resolved = canonical_target(root, {})) {
            out.push_back(*resolved);
        } else {
            out.push_back(without_trailing_separator(path_from_utf8(root).lexically_normal()));
        }
    }
    return out;
}

bool has_climb_component(const std::string& text) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t next = text.find_first_of("/\\", pos);
        if (next == std::string::npos) next = text.size();
        if (text.compare(pos, next - pos, "..") == 0 && next - pos == 2) return true;
        pos = next + 1;
    }
    return false;
}

// What a judgment found about a place: in the allowed places, out of them,
// or not known from the text (or too large to look at).
enum class Reach { Inside, Outside, Unknown };

// Judges the places a command changes. A place is allowed when it lies in a
// root; the engine's own state (inside the base directory, the first root,
// but outside the workspaces that follow it: the database, transcripts,
// identity files, plugins, skills) is never allowed, although the base
// directory is a root.
class PlaceJudge {
public:
    PlaceJudge(const std::vector<std::string>& roots, const fs::path& cwd) {
        for (size_t i = 0; i < roots.size(); ++i) {
            if (roots[i].empty()) continue;
            const auto one = canonical_roots({roots[i]});
            if (one.empty()) continue;
            roots_.push_back(one.front());
            if (i == 0) {
                base_ = one.front();
            } else {
                workspaces_.push_back(one.front());
            }
        }
        try {
            cwd_ = cwd.empty() ? fs::current_path() : absolute_base(cwd);
        } catch (const std::exception&) {
            cwd_.clear();
        }
    }

    bool usable() const { return !roots_.empty() && !cwd_.empty(); }
    const fs::path& cwd() const { return cwd_; }

    // `strict`: the text climbed (".."), so landing on a root itself leaves
    // the room that root gives (say "rm -r .." from a workspace in the base).
    bool Allows(const fs::path& resolved, bool strict) const {
        bool inside = false;
        for (const auto& root : roots_) {
            if (path_within_root(resolved, root) && !(strict && resolved == root)) {
                inside = true;
                break;
            }
        }
        if (!inside) return false;
        return !InStatePath(resolved);
    }

    // Whether a directory is the base directory or holds it.
    bool HoldsState(const fs::path& dir) const { return !base_.empty() && path_within_root(base_, dir); }

    // Whether a text leads into the engine's own state: into the base
    // directory but into none of the workspaces.
    bool InState(const std::string& text) const {
        const auto place = Place(text, cwd_, false);
        return place && InStatePath(*place);
    }

    enum class Climb { Strict, Loose };

    // Judges a path text as the shell in the command's directory would act on it.
    bool AllowsText(const std::string& text, bool relative_unknown) const {
        return AllowsTextIn(text, cwd_, relative_unknown, Climb::Strict);
    }

    // Judges a path text as the shell in `dir` would act on it. With
    // Climb::Strict, a text that climbs may not land on a root itself.
    bool AllowsTextIn(const std::string& text, const fs::path& dir, bool relative_unknown, Climb climb) const {
        const auto place = Place(text, dir, relative_unknown);
        return place && Allows(*place, climb == Climb::Strict && has_climb_component(text));
    }

    // Whether a resolved path lies in the engine's state: in the base
    // directory but in none of its workspaces (those within it). A workspace
    // that holds the base directory (the home folder) leaves the state as it
    // is.
    bool InStatePath(const fs::path& resolved) const {
        if (base_.empty() || !path_within_root(resolved, base_)) return false;
        return std::none_of(workspaces_.begin(), workspaces_.end(), [&](const fs::path& ws) {
            return path_within_root(ws, base_) && path_within_root(resolved, ws);
        });
    }

    // Where a text leads from `dir`; nullopt when no place can be known.
    std::optional<fs::path> PlaceIn(const std::string& text, const fs::path& dir) const {
        return Place(text, dir, false);
    }

    // The directory a text names from `dir` (for "cd"), when it lies in the
    // allowed places (or `anywhere`): an existing directory, or one the
    // command makes on the way ("mkdir -p build && cd build") that no ".."
    // leads to.
    std::optional<fs::path> Directory(const std::string& text, const fs::path& dir, bool anywhere = false) const {
        const auto place = Place(text, dir, false);
        if (!place || (!anywhere && !Allows(*place, false))) return std::nullopt;
        std::error_code ec;
        const fs::file_status status = fs::status(*place, ec);
        if (fs::exists(status) ? !fs::is_directory(status) : has_climb_component(text)) return std::nullopt;
        return place;
    }

    // The names of the symbolic links in `dir` that lead out of the allowed
    // places; nullopt when the directory holds too many entries to look at.
    // Each directory is listed once per command.
    const std::optional<std::vector<std::string>>& LinksOutside(const fs::path& dir) const {
        const auto known = links_outside_.find(dir);
        if (known != links_outside_.end()) return known->second;
        std::optional<std::vector<std::string>> names = std::vector<std::string>();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        size_t listed = 0;
        // A directory that cannot be listed gives the glob nothing to match.
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            if (++listed > kMaxListedEntries) {
                names.reset();
                break;
            }
            std::error_code link_ec;
            if (it->is_symlink(link_ec) && !AllowsTextIn(it->path().string(), dir, false, Climb::Loose)) {
                names->push_back(it->path().filename().string());
            }
        }
        return links_outside_.emplace(dir, std::move(names)).first->second;
    }

    // Where the links below a directory lead, for a find that follows
    // them: Outside as soon as one leads out of the allowed places, Unknown
    // past the entries one command may have looked at.
    Reach LinksBelow(const fs::path& start) const {
        const auto known = links_below_.find(start);
        if (known != links_below_.end()) return known->second;
        Reach reach = Reach::Inside;
        std::vector<fs::path> pending{start};
        std::set<fs::path> seen;
        while (!pending.empty() && reach == Reach::Inside) {
            const fs::path dir = pending.back();
            pending.pop_back();
            if (!seen.insert(dir).second) continue;
            std::error_code ec;
            fs::directory_iterator it(dir, ec);
            // A directory that cannot be listed cannot be descended either.
            for (const fs::directory_iterator end; !ec && it != end && reach == Reach::Inside; it.increment(ec)) {
                std::error_code type_ec;
                if (++walked_ > kMaxWalkedEntries) {
                    reach = Reach::Unknown;
                } else if (it->is_symlink(type_ec)) {
                    const auto place = canonical_target(it->path().string(), dir);
                    if (!place || !Allows(*place, false)) reach = Reach::Outside;
                    if (place && fs::is_directory(*place, type_ec)) pending.push_back(*place);
                } else if (it->is_directory(type_ec)) {
                    pending.push_back(it->path());
                }
            }
        }
        return links_below_.emplace(start, reach).first->second;
    }

private:
    // A directory holding more entries than this is not searched for links.
    static constexpr size_t kMaxListedEntries = 4096;
    // At most this many entries are looked at below find -L's starts.
    static constexpr size_t kMaxWalkedEntries = 20000;

    // Where a text leads from `dir`; nullopt when no place can be known
    // (somebody else's home, a drive-letter or UNC form, a relative text
    // whose directory is unknown, a path the file system cannot resolve).
    std::optional<fs::path> Place(std::string text, const fs::path& dir, bool relative_unknown) const {
        if (!text.empty() && text[0] == '~') {
            const auto slash = text.find('/');
            if (text.substr(0, slash) != "~") return std::nullopt;  // ~user: somebody else's home
            const std::string home = home_directory();
            if (home.empty()) return std::nullopt;
            text = home + (slash == std::string::npos ? std::string() : text.substr(slash));
        }
        // Drive-letter and UNC forms name no place here.
        if (text.size() >= 2 && text[1] == ':') return std::nullopt;
        if (text.rfind("\\\\", 0) == 0) return std::nullopt;
        if (relative_unknown && (text.empty() || text[0] != '/')) return std::nullopt;
        return canonical_target(text, dir);
    }

    std::vector<fs::path> roots_;
    fs::path base_;
    std::vector<fs::path> workspaces_;
    fs::path cwd_;
    mutable std::map<fs::path, std::optional<std::vector<std::string>>> links_outside_;
    mutable std::map<fs::path, Reach> links_below_;
    mutable size_t walked_ = 0;
};

// A candidate's text with "$HOME" and "${HOME}" spelled "~".
std::string home_as_tilde(const Candidate& candidate) {
    std::string text = candidate.text;
    if (candidate.kind != CandidateKind::Home) return text;
    if (text.rfind("${HOME}", 0) == 0) {
        text.replace(0, 7, "~");
    } else if (text.rfind("$HOME", 0) == 0) {
        text.replace(0, 5, "~");
    }
    return text;
}

// Whether one path named in the command text lies in the allowed places.
// `dir_changed`: the command moves its shell elsewhere first, so relative
// paths say nothing about where they lead.
bool candidate_allowed(const Candidate& candidate, const PlaceJudge& judge, bool dir_changed) {
    if (candidate.kind == CandidateKind::Variable) return false;
    // "..": climbing to a root itself is judged strictly by AllowsText.
    return judge.AllowsText(home_as_tilde(candidate), dir_changed);
}

bool command_text_outside(const std::string& text, const PlaceJudge& judge, bool dir_changed,
                          bool variables_unknown) {
    const auto candidates = extract_candidates(text);
    if (!candidates) return true;
    for (const auto& candidate : *candidates) {
        if ((candidate.kind == CandidateKind::Variable || candidate.glued) && !variables_unknown) continue;
        if (!candidate_allowed(candidate, judge, dir_changed)) return true;
    }
    return false;
}

// The directory part of a glob: "link/*" -> "link/", "*.log" -> ".".
std::string glob_directory(const std::string& text, size_t glob_at) {
    if (glob_at == std::string::npos || glob_at > text.size()) return text;
    const auto slash = text.rfind('/', glob_at);
    if (slash == std::string::npos) return ".";
    return text.substr(0, slash + 1);
}

// Whether a glob's last part can match a symbolic link in `dir` that leads
// out of the allowed places: many programs act on where a link leads.
bool glob_reaches_outside(const std::string& text, size_t glob_at, const fs::path& dir, const PlaceJudge& judge) {
    if (glob_at == std::string::npos || glob_at > text.size()) return false;
    const auto links = judge.LinksOutside(dir);
    if (!links) return true;
    if (links->empty()) return false;
    const auto slash = text.rfind('/', glob_at);
    std::string pattern = text.substr(slash == std::string::npos ? 0 : slash + 1);
    pattern = pattern.substr(0, pattern.find('/'));
    try {
        const Pattern matcher(glob_to_regex(pattern).c_str(), 0);
        return std::any_of(links->begin(), links->end(),
                           [&](const std::string& name) { return matcher.Search(name, 0) != MatchResult::NoMatch; });
    } catch (const std::logic_error&) {
        return true;  // a glob we cannot match could match anything
    }
}

// What a judgment found about a place: in the allowed places, out of them,
// or not known from the text (or too large to look at).

bool is_relative_text(const std::string& text) { return !text.empty() && text[0] != '/' && text[0] != '~'; }

// Where the glob of one text a word stands for starts: as the word says
// for its own text, anywhere in a value taken from a variable.
size_t glob_of(const ShellWord& word, const std::string& text) {
    return word.expansion ? text.find_first_of("*?[") : word.glob_at;
}

// One text a target stands for, judged from the command's directory.
bool target_text_allowed(const std::string& full, size_t glob_at, const ShellTarget& target,
                         const PlaceJudge& judge) {
    if (full.empty()) return true;
    const std::string text = glob_directory(full, glob_at);
    if (glob_at != std::string::npos) {
        const auto dir = judge.Directory(text, judge.cwd());
        if (dir && glob_reaches_outside(full, glob_at, *dir, judge)) return false;
    }
    if (target.follows_links) {
        const auto start = judge.Directory(text, judge.cwd());
        if (start && judge.LinksBelow(*start) != Reach::Inside) return false;
    }
    if (target.when == ShellTarget::When::Always || text[0] == '~') return judge.AllowsText(text, false);

    // Overwrites: only what already exists there is at stake, except in the
    // engine's state, where a new file (a plugin, a skill) matters as much.
    if (judge.InState(text)) return false;
    std::error_code ec;
    const fs::path place = text[0] == '/' ? path_from_utf8(text) : judge.cwd() / path_from_utf8(text);
    const fs::file_status link_status = fs::symlink_status(place, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return false;
    if (!fs::exists(link_status)) return true;
    if (target.when == ShellTarget::When::IfExists) return judge.AllowsText(text, false);
    const fs::file_status status = fs::status(place, ec);
    if (!fs::is_directory(status)) return judge.AllowsText(text, false);
    // Copying into a directory overwrites the files of the copied names.
    for (const auto& source : target.sources) {
        if (source.empty() || source.find_first_of("*?[$`{") != std::string::npos) {
            return judge.AllowsText(text, false);
        }
        const fs::path inner = place / path_from_utf8(source);
        if (fs::exists(fs::symlink_status(inner, ec)) && !judge.AllowsText(inner.string(), false)) return false;
    }
    return true;
}

// Without confinement: every text a target stands for must be known and
// lie in the allowed places.
bool target_allowed(const ShellTarget& target, const ShellScan& scan, const PlaceJudge& judge) {
    const auto texts = shell_word_values(target.word, scan);
    if (!texts) return false;
    for (const auto& text : *texts) {
        // After a change of directory a relative name says nothing.
        if (target.moved && is_relative_text(text)) return false;
        if (!target_text_allowed(text, glob_of(target.word, text), target, judge)) return false;
    }
    return true;
}

// The pieces of a program's word that may name a place: the word, an
// option's value ("--output=x", "-ox"), the value of "key=value".
std::vector<std::string> place_pieces(const std::string& text) {
    std::vector<std::string> pieces{text};
    const auto eq = text.find('=');
    if (eq != std::string::npos) pieces.push_back(text.substr(eq + 1));
    if (text.size() > 2 && text[0] == '-' && text[1] != '-') pieces.push_back(text.substr(2));
    // "..\..\x": separators to PowerShell.
    if (text.find('\\') != std::string::npos) {
        const size_t count = pieces.size();
        for (size_t i = 0; i < count; ++i) {
            std::string slashed = pieces[i];
            std::replace(slashed.begin(), slashed.end(), '\\', '/');
            pieces.push_back(std::move(slashed));
        }
    }
    return pieces;
}

// Where a program runs, after the line's directory changes and its own;
// nullopt when that is not known or, unless `anywhere`, outside the allowed
// places.
class Directories {
public:
    Directories(const ShellScan& scan, const PlaceJudge& judge, bool anywhere = false)
        : scan_(scan), judge_(judge), anywhere_(anywhere) {
        at_.push_back(anywhere || judge.Allows(judge.cwd(), false) ? std::optional<fs::path>(judge.cwd())
                                                                   : std::nullopt);
    }

    std::optional<fs::path> Of(const ShellWhere& where) {
        std::optional<fs::path> dir = At(where.dirs);
        for (const auto& change : where.local) {
            if (!dir) break;
            dir = Change(*dir, change);
        }
        return dir;
    }

private:
    std::optional<fs::path> At(size_t n) {
        while (at_.size() <= n && at_.size() <= scan_.directories.size()) {
            const auto& previous = at_.back();
            at_.push_back(previous ? Change(*previous, scan_.directories[at_.size() - 1]) : std::nullopt);
        }
        return at_[std::min(n, at_.size() - 1)];
    }

    std::optional<fs::path> Change(const fs::path& from, const ShellWord& to) const {
        const auto texts = shell_word_values(to, scan_);
        if (!texts || texts->size() != 1 || texts->front().empty()) return std::nullopt;
        const std::string& text = texts->front();
        // A glob leads to whatever it matches.
        if (glob_of(to, text) != std::string::npos) return std::nullopt;
        // With CDPATH set, bash may find a bare name somewhere else first.
        const char* cdpath = std::getenv("CDPATH");
        const bool bare = text[0] != '/' && text[0] != '~' && text.rfind("./", 0) != 0 && text.rfind("../", 0) != 0;
        if (cdpath != nullptr && *cdpath != '\0' && bare) return std::nullopt;
        return judge_.Directory(text, from, anywhere_);
    }

    const ShellScan& scan_;
    const PlaceJudge& judge_;
    const bool anywhere_;
    std::vector<std::optional<fs::path>> at_;
};

bool plain_name_allowed(const std::string& piece, const fs::path& dir, const PlaceJudge& judge);

// Whether one piece of a program's word names only allowed places, taken
// from the directory the program runs in.
bool piece_allowed(std::string piece, const fs::path& dir, const PlaceJudge& judge) {
    // "./..." (go's packages below a folder) names that folder: three dots
    // are no climb.
    const auto last = piece.find_last_of('/');
    if (last != std::string::npos && piece.size() - last > 3 &&
        piece.find_first_not_of('.', last + 1) == std::string::npos) {
        piece.resize(last + 1);
    }
    const auto candidates = extract_candidates(piece);
    if (!candidates) return false;
    for (const auto& candidate : *candidates) {
        const std::string text = home_as_tilde(candidate);
        if (candidate.kind == CandidateKind::Variable) return false;
        // A drive letter or a server name is a plain name here, and
        // "https://..." is no place at all; /dev/null keeps nothing.
        if (candidate.kind == CandidateKind::Absolute &&
            ((text.size() >= 2 && text[1] == ':') || text.rfind("\\\\", 0) == 0 || is_harmless_output(text))) {
            continue;
        }
        if (!judge.AllowsTextIn(text, dir, false, PlaceJudge::Climb::Loose)) return false;
    }
    return plain_name_allowed(piece, dir, judge);
}

// A plain name (no separator) taken from `dir`: a link of that name, or
// one its glob matches, may lead anywhere.
bool plain_name_allowed(const std::string& piece, const fs::path& dir, const PlaceJudge& judge) {
    if (piece.empty() || piece[0] == '-' || piece.find('/') != std::string::npos) return true;
    const size_t glob_at = piece.find_first_of("*?[");
    if (glob_at != std::string::npos) return !glob_reaches_outside(piece, glob_at, dir, judge);
    std::error_code ec;
    const fs::path entry = dir / path_from_utf8(piece);
    if (!fs::is_symlink(fs::symlink_status(entry, ec))) return true;
    return judge.AllowsTextIn(entry.string(), dir, false, PlaceJudge::Climb::Loose);
}

bool place_allowed(const ShellPlace& place, const ShellScan& scan, Directories& directories, const PlaceJudge& judge) {
    const auto dir = directories.Of(place.where);
    if (!dir) return false;
    if (place.here) return true;
    auto texts = shell_word_values(place.word, scan);
    if (!texts) return false;
    // "build\out" is "buildout" to a POSIX shell, a path to PowerShell.
    if (place.word.escaped) texts->push_back(place.word.raw);
    for (const auto& text : *texts) {
        for (const auto& piece : place_pieces(text)) {
            if (!piece_allowed(piece, *dir, judge)) return false;
        }
    }
    return true;
}

// The top of the work tree of the repository git finds from `dir`. No
// repository yet: one made by this very command lies in `dir`.
fs::path repository_top(const fs::path& dir) {
    std::error_code ec;
    for (fs::path at = dir;; at = at.parent_path()) {
        if (fs::exists(fs::symlink_status(at / ".git", ec))) return at;
        if (at == at.parent_path()) return dir;
    }
}

// The repository a discarding git command acts on must lie in the roots and
// hold none of the engine's state.
bool git_allowed(const ShellGitUse& use, const ShellScan& scan, Directories& directories, const PlaceJudge& judge) {
    if (scan.git_environment || use.git_dir) return false;
    if (const char* env = std::getenv("GIT_DIR"); env != nullptr && *env != '\0') return false;
    if (const char* env = std::getenv("GIT_WORK_TREE"); env != nullptr && *env != '\0') return false;
    const auto dir = directories.Of(use.where);
    if (!dir) return false;
    fs::path top;
    if (use.has_work_tree) {
        const auto texts = shell_word_values(use.work_tree, scan);
        if (!texts || texts->size() != 1 || texts->front().empty()) return false;
        const auto tree = judge.Directory(texts->front(), *dir);
        if (!tree) return false;
        top = *tree;
    } else {
        top = repository_top(*dir);
    }
    return judge.Allows(top, false) && !judge.HoldsState(top);
}

// Words that delete or overwrite, searched in a command whose effect is
// decided at run time, and in the shell commands that inline code spawns.
constexpr const char* kDestructiveWords =
    R"re(\b(?:rm|rmdir|unlink|shred|srm|del|erase|rd|ri|remove-item|trash|trash-put|mv|move|cp|copy|install|dd|)re"
    R"re(rsync|ln|link|tee|truncate|sed|perl|ruby|python\w*|py|pypy\w*|node|nodejs|deno|bun|php|awk|gawk|mawk|)re"
    R"re(nawk|lua|chmod|chown|chgrp|chattr|setfacl|find|xargs|git|tar|zip|unzip|gzip|gunzip|bzip2|bunzip2|xz|)re"
    R"re(unxz|zstd|7z|split|csplit|sort|patch|sqlite3|mysql|psql|cmake|make|touch|mkdir|mktemp|mkfifo|mknod|)re"
    R"re(crontab|ed|ex|vi|vim|nvim|nano|emacs|wget|curl|scp|sftp|rclone|kill|pkill|killall|exec|eval|source|)re"
    R"re(delete|remove|clean|reset|restore|checkout|stash|wipe|purge|prune|overwrite|format|mkfs)\b|>|-delete\b)re";

// Inline code that deletes, renames, truncates, writes or changes the
// permissions of files, starts other programs, or calls what it cannot be
// seen to call (a function found by name at run time, an open mode built on
// the spot).
constexpr const char* kCodeChangesFiles =
    R"re(\b(?:remove\w*|unlink\w*|rm\w*|rename\w*|replace|move\w*|mv|truncate\w*|write\w*|append\w*|)re"
    R"re(chmod\w*|lchmod|fchmod|chown\w*|lchown|fchown|symlink\w*|link\w*|hardlink\w*|ln_\w*|copy\w*|cp\w*|)re"
    R"re(utime\w*|touch|delete\w*|put_contents|fputs|fwrite|mkdtemp|sqlite3?|connect|remove_tree|mkpath|)re"
    R"re(make_path|fileutils|ctypes|syscall|subprocess|child_process|passthru|proc_open|open3|)re"
    R"re(createwritestream|sysopen|qx|getattr|setattr|__import__|eval|compile|importlib|globals|locals|vars|)re"
    R"re(__dict__|__builtins__|send|public_send|instance_eval|method|call_user_func\w*|function|reflect|)re"
    R"re(runin\w*)\b|\w*(?:exec|spawn|system|popen)\w*|`|%x[\[({<]|\]\s*\(|&\{|&\$|->\$|\$\w+\s*\()re"
    R"re(|\b\w*open\w*\s*\([^\n;]*,|\bopen\s*\(?\s*(?:my\s+)?[\w$]+\s*,\s*['"]\s*(?:>|\+|\|))re"
    R"re(|\bO_(?:WRONLY|RDWR|TRUNC|CREAT|APPEND)\b|\bprintf?\b[^;\n]*>|\|\s*getline|\|&)re";

// Inline code that builds a path instead of spelling it: from the
// environment or the home directory, from character codes or encodings,
// by climbing or joining, from input, listings or evaluation, or by gluing
// strings together.
constexpr const char* kCodeBuildsPlaces =
    R"re(env|home|user|profile|appdata|tmp|temp|cwd|pwd|chdir|pardir|dirname|parent|abspath|realpath|resolve|)re"
    R"re(absolute|__file__|__dir|argv|stdin|input|readline|getline|\bchr\b|fromcharcode|fromcodepoint|\bpack\b|)re"
    R"re(decode|unhexlify|fromhex|b64|base64|atob|buffer|bytes|codecs|rot13|reverse|\[\s*:\s*:\s*-1\s*\]|)re"
    R"re(translate|['")\]]\s*\.\s*replace|split|join|\bsep\b|separator|format|sprintf|%[sdcr]|eval|exec|)re"
    R"re(compile|__import__|getattr|importlib|globals|locals|\bread\w*\s*\(|\bload\w*\s*\(|file_get_contents|)re"
    R"re(slurp|glob|listdir|readdir|walk|scandir|iterdir|expanduser|expandvars|getpw|<\w*>|<\$|\$\{|)re"
    R"re(\$[A-Za-z_]|@\{|\bf['"]|\\[xuUNo0-7]|['"]\s*[+*%]|[+*]\s*['"]|['"]\s*\.\s*[\w$'"(]|['"]\s+['"]|)re"
    R"re(\.\.|~)re";

// Inline code that starts other programs.
constexpr const char* kCodeSpawns =
    R"re(\b(?:subprocess|child_process|passthru|proc_open|open3|qx)\b|\w*(?:exec|spawn|system|popen)\w*|`|)re"
    R"re(%x[\[({<]|\|\s*getline|\|&)re";

// Inline code that changes permissions, owners, times, access lists or
// extended attributes (os.chmod, os.setxattr, shutil.chown, Path.touch,
// perl's utime, fs.lutimesSync, File.chown, ...) or calls what it cannot be
// seen to call. Code that starts programs (chmod and its kin among them) is
// judged alike.
constexpr const char* kCodeChangesAttributes =
    R"re(\b(?:[lf]?ch(?:mod|own|grp|flags|attr|con)\w*|\w*utimes?\w*|\w*utimens\w*|touch\w*|\w*xattr\w*|)re"
    R"re(setfacl|chacl|setcap|copymode|copystat|acl_\w+|posix1e|getattr|__import__|importlib|eval|globals|)re"
    R"re(__dict__|__builtins__|instance_eval|call_user_func\w*|reflect)\b|\b(?:public_)?send\s*\(|)re"
    R"re(\bmethod\s*\(|\bnew\s+function\b|\]\s*\(|&\{|&\$|->\$|\$\w+\s*\()re";

struct TextPatterns {
    Pattern destructive{kDestructiveWords, PCRE2_CASELESS};
    Pattern changes_files{kCodeChangesFiles, PCRE2_CASELESS};
    Pattern changes_attributes{kCodeChangesAttributes, PCRE2_CASELESS};
    Pattern builds_places{kCodeBuildsPlaces, PCRE2_CASELESS};
    Pattern spawns{kCodeSpawns, PCRE2_CASELESS};
};

const TextPatterns& text_patterns() {
    static const TextPatterns instance;
    return instance;
}

// A search that cannot be decided counts as found.
bool found(const Pattern& pattern, const std::string& text) {
    return pattern.Search(text, 0) != MatchResult::NoMatch;
}

// A text whose effect only shows at run time: unknown when it names any
// place outside the allowed ones (variables included) or any word that
// deletes or overwrites.
bool unknown_text_asks(const std::string& text, const PlaceJudge& judge, bool dir_changed) {
    return found(text_patterns().destructive, text) || command_text_outside(text, judge, dir_changed, true);
}

// Whether `bad` holds for any quoted text of inline code (or the code
// cannot be searched through).
template <typename F>
bool any_quoted(const std::string& code, F bad) {
    static const Pattern quoted(R"re('([^'\n]*)'|"([^"\n]*)")re", 0);
    size_t from = 0;
    size_t start = 0;
    size_t end = 0;
    size_t judged = 0;
    while (from < code.size()) {
        const MatchResult match = quoted.Search(code, from, &start, &end);
        if (match == MatchResult::Error) return true;
        if (match == MatchResult::NoMatch) break;
        if (++judged > kMaxJudgedPaths || bad(code.substr(start + 1, end - start - 2))) return true;
        from = end;
    }
    return false;
}

bool code_allowed(const InlineCode& code, Directories& directories, const PlaceJudge& judge, bool dir_changed) {
    if (command_text_outside(code.text, judge, dir_changed, code.expanded)) return false;
    const TextPatterns& p = text_patterns();
    const bool changes_files = found(p.changes_files, code.text);
    if (changes_files) {
        if (found(p.builds_places, code.text)) return false;
        // Every quoted name must lead into the allowed places from where the
        // code runs: a plain name may be a link that leads anywhere.
        const auto dir = directories.Of(code.where);
        if (!dir) return false;
        if (any_quoted(code.text, [&](const std::string& piece) { return !piece_allowed(piece, *dir, judge); })) {
            return false;
        }
    }
    // The programs it starts are shell commands of their own.
    if (found(p.spawns, code.text) && unknown_text_asks(code.text, judge, dir_changed)) return false;
    return true;
}

// Without confinement: whether any place the command deletes, overwrites or
// hands to programs that may change them lies outside the allowed places,
// or could, as far as its text tells.
bool any_place_outside(const std::string& command, const ShellScan& scan, const PlaceJudge& judge,
                       bool deletion_matched) {
    if (scan.unknown || scan.truncated) return true;
    if (!deletion_matched && !scan.runtime && scan.targets.empty() && scan.code.empty() && scan.places.empty() &&
        scan.git.empty()) {
        return false;
    }
    if (!judge.usable()) return true;
    // Variables are judged word by word below, where the line sets them.
    if (deletion_matched && command_text_outside(command, judge, scan.changes_directory, false)) return true;
    // What runs is decided later: nothing in the text may reach outside.
    if (scan.runtime && unknown_text_asks(command, judge, scan.changes_directory)) return true;
    size_t judged = 0;
    for (const auto& target : scan.targets) {
        if (++judged > kMaxJudgedPaths || !target_allowed(target, scan, judge)) return true;
    }
    Directories directories(scan, judge);
    for (const auto& place : scan.places) {
        if (++judged > kMaxJudgedPaths || !place_allowed(place, scan, directories, judge)) return true;
    }
    for (const auto& use : scan.git) {
        if (!git_allowed(use, scan, directories, judge)) return true;
    }
    for (const auto& code : scan.code) {
        if (!code_allowed(code, directories, judge, scan.changes_directory)) return true;
    }
    return false;
}

// With writes confined: whether a text a target or change stands for is a
// place outside the allowed ones. A text the reader cannot follow is
// Unknown.
Reach named_reach(const std::string& full, const ShellTarget& target, Directories& directories,
                  const PlaceJudge& judge) {
    std::optional<fs::path> dir = judge.cwd();
    if (target.moved && is_relative_text(full)) dir = target.where_known ? directories.Of(target.where) : std::nullopt;
    if (!dir) return Reach::Unknown;
    const size_t glob_at = glob_of(target.word, full);
    const std::string text = glob_directory(full, glob_at);
    const auto place = judge.PlaceIn(text, *dir);
    if (!place) return Reach::Unknown;
    if (!judge.Allows(*place, has_climb_component(text))) return Reach::Outside;
    if (glob_at != std::string::npos && glob_reaches_outside(full, glob_at, *place, judge)) return Reach::Outside;
    if (target.follows_links && judge.LinksBelow(*place) == Reach::Outside) return Reach::Outside;
    return Reach::Inside;
}

bool named_target_outside(const ShellTarget& target, const ShellScan& scan, Directories& directories,
                          const PlaceJudge& judge) {
    const auto texts = shell_word_values(target.word, scan);
    if (!texts) return false;
    for (const auto& text : *texts) {
        if (text.empty()) continue;
        if (named_reach(text, target, directories, judge) == Reach::Outside) return true;
    }
    return false;
}

// With writes confined: whether a discarding git command acts on a work
// tree it names, or finds from where it runs, outside the allowed places.
bool git_discards_outside(const ShellGitUse& use, const ShellScan& scan, Directories& directories,
                          const PlaceJudge& judge) {
    const auto dir = directories.Of(use.where);
    if (!dir) return false;
    std::vector<std::string> trees;
    if (use.has_work_tree) {
        const auto texts = shell_word_values(use.work_tree, scan);
        if (!texts) return false;
        trees = *texts;
    } else if (const auto set = scan.values.find("GIT_WORK_TREE"); set != scan.values.end()) {
        trees = set->second;
    } else if (scan.git_environment) {
        return false;  // where it works is set in a way the text does not show
    } else if (const char* env = std::getenv("GIT_WORK_TREE"); env != nullptr && *env != '\0') {
        trees = {env};
    } else {
        const char* git_dir = std::getenv("GIT_DIR");
        // With the repository elsewhere, the work tree is where git runs.
        trees = {(use.git_dir || (git_dir != nullptr && *git_dir != '\0') ? *dir : repository_top(*dir)).string()};
    }
    for (const auto& tree : trees) {
        const auto top = tree.empty() ? std::nullopt : judge.PlaceIn(tree, *dir);
        if (top && (!judge.Allows(*top, false) || judge.HoldsState(*top))) return true;
    }
    return false;
}

// With writes confined: whether inline code that changes files names a
// place outside the allowed ones (a path, or a quoted name that is a link
// leading out). Paths it builds run confined.
bool code_changes_outside(const InlineCode& code, Directories& directories, const PlaceJudge& judge) {
    if (!found(text_patterns().changes_files, code.text)) return false;
    const auto dir = directories.Of(code.where);
    const auto candidates = extract_candidates(code.text);
    if (!candidates) return true;
    for (const auto& candidate : *candidates) {
        const std::string text = home_as_tilde(candidate);
        if (candidate.kind == CandidateKind::Variable || candidate.glued || (!dir && is_relative_text(text))) continue;
        const auto place = judge.PlaceIn(text, dir ? *dir : judge.cwd());
        if (place && !judge.Allows(*place, has_climb_component(text))) return true;
    }
    return dir && any_quoted(code.text, [&](const std::string& piece) {
               return !plain_name_allowed(piece, *dir, judge);
           });
}

// With writes confined to the workspaces: whether the command deletes,
// overwrites, changes or creates a place it names outside the allowed
// ones, or discards work outside them. What it does not name runs confined.
bool names_change_outside(const ShellScan& scan, const PlaceJudge& judge) {
    if (scan.truncated) return true;
    Directories directories(scan, judge, true);
    size_t judged = 0;
    for (const auto* records : {&scan.targets, &scan.changes}) {
        for (const auto& target : *records) {
            if (++judged > kMaxJudgedPaths || named_target_outside(target, scan, directories, judge)) return true;
        }
    }
    for (const auto& use : scan.git) {
        if (git_discards_outside(use, scan, directories, judge)) return true;
    }
    for (const auto& code : scan.code) {
        if (code_changes_outside(code, directories, judge)) return true;
    }
    return false;
}

// Whether inline code that changes permissions, owners, times or
// attributes may do so outside the allowed places: it builds its paths, or
// names a place outside (a path, or a quoted name that is a link leading
// out), or where it runs is not known.
bool code_changes_attributes_outside(const InlineCode& code, Directories& directories, const PlaceJudge& judge) {
    const TextPatterns& p = text_patterns();
    if (!found(p.changes_attributes, code.text) && !found(p.spawns, code.text)) return false;
    if (found(p.builds_places, code.text)) return true;
    const auto dir = directories.Of(code.where);
    if (!dir) return true;
    const auto candidates = extract_candidates(code.text);
    if (!candidates) return true;
    for (const auto& candidate : *candidates) {
        if (candidate.kind == CandidateKind::Variable || candidate.glued) return true;
        const std::string text = home_as_tilde(candidate);
        const auto place = judge.PlaceIn(text, *dir);
        if (!place || !judge.Allows(*place, has_climb_component(text))) return true;
    }
    return any_quoted(code.text, [&](const std::string& piece) { return !plain_name_allowed(piece, *dir, judge); });
}

// Confined or not: whether the command changes the permissions, owners,
// times or attributes of a place outside the allowed ones, or of one it
// does not show. The kernel confines writes, not these.
bool attributes_change_outside(const ShellScan& scan, const PlaceJudge& judge) {
    if (scan.attributes.empty() && scan.code.empty()) return false;
    if (scan.truncated || !judge.usable()) return true;
    Directories directories(scan, judge, true);
    for (const auto& record : scan.attributes) {
        const auto texts = shell_word_values(record.word, scan);
        if (!texts) return true;
        for (const auto& text : *texts) {
            if (!text.empty() && named_reach(text, record, directories, judge) != Reach::Inside) return true;
        }
    }
    for (const auto& code : scan.code) {
        if (code_changes_attributes_outside(code, directories, judge)) return true;
    }
    return false;
}

// Commands that change permissions, owners, times or attributes, as words
// of a text some program may run (flock -c, su -c, ...); touch only with a
// date or a reference.
constexpr const char* kAttributeCommands =
    R"re(\b(?:chmod|chown|chgrp|chcon|chattr|chacl|setfacl|setfattr|setcap)\b|)re"
    R"re(\btouch\b[^\n;|&]*?\s-(?:-d|-r|[a-z]*[drt]))re";

// With writes confined: whether text handed to a program the reader does
// not know would delete (by the deletion table) or change permissions,
// owners, times or attributes outside the allowed places, or in places
// only the shell knows (the root check). The program may pass the text to
// a running service, or run it, beyond what the kernel confines.
bool handed_text_reaches_outside(const ShellScan& scan, const PlaceJudge& judge) {
    static const Pattern attribute_commands(kAttributeCommands, PCRE2_CASELESS);
    for (const auto& text : scan.handed) {
        if (search_table(table<kDeletionPatterns>(), text) == MatchResult::NoMatch &&
            !found(attribute_commands, text)) {
            continue;
        }
        if (!judge.usable() || command_text_outside(text, judge, scan.changes_directory, true)) return true;
    }
    return false;
}

// What no kernel confines: a remote's refs, changed on the other side of a
// socket, and the tables' own rows. Both are read alike with confinement
// and without.

// Texts of one command judged by the tables at most, beyond which each
// word's values stand side by side in one text.
constexpr size_t kMaxFollowedTexts = 64;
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

// The texts a command stands for once the line's literal values are put in
// its words (a word only the shell knows stays as written).
std::vector<std::string> followed_texts(const std::vector<ShellWord>& words, const ShellScan& scan) {
    std::vector<std::vector<std::string>> choices;
    size_t combinations = 1;
    for (const ShellWord& w : words) {
        auto values = shell_word_values(w, scan);
        choices.push_back(values && !values->empty() ? std::move(*values) : std::vector<std::string>{w.text});
        combinations = std::min(combinations * choices.back().size(), kMaxFollowedTexts + 1);
    }
    if (combinations > kMaxFollowedTexts) {
        std::string text;
        for (const auto& values : choices) {
            for (const auto& value : values) text += value + " ";
        }
        return {text};
    }
    std::vector<std::string> texts{""};
    for (const auto& values : choices) {
        std::vector<std::string> next;
        for (const auto& prefix : texts) {
            for (const auto& value : values) next.push_back(prefix + value + " ");
        }
        texts = std::move(next);
    }
    return texts;
}

// The tables on the commands whose words the line's literal variables fill
// in ("f=--force; git push $f"): forbidden, high risk, and without
// confinement the deletion table with its root check.
int followed_rows_verdict(const ShellScan& scan, const PlaceJudge& judge, CommandConfinement confinement) {
    int verdict = kRiskAllowed;
    for (const auto& words : scan.followed) {
        for (const std::string& text : followed_texts(words, scan)) {
            const MatchResult forbidden = search_table(table<kForbiddenPatterns>(), text);
            if (forbidden == MatchResult::Match) return kRiskForbidden;
            if (forbidden == MatchResult::Error ||
                search_table(table<kHighRiskPatterns>(), text) != MatchResult::NoMatch) {
                verdict = kRiskHigh;
            } else if (confinement == CommandConfinement::None) {
                const MatchResult deletion = search_table(table<kDeletionPatterns>(), text);
                if (deletion == MatchResult::Error ||
                    (deletion == MatchResult::Match &&
                     (!judge.usable() || command_text_outside(text, judge, scan.changes_directory, false)))) {
                    verdict = kRiskHigh;
                }
            }
        }
    }
    return verdict;
}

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

// Whether the shell may split what a word expands to: an expansion
// outside double quotes.
bool expands_unquoted(const std::string& raw) {
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\\' && quote != '\'') {
            ++i;
        } else if (quote == 0 && (c == '\'' || c == '"')) {
            quote = c;
        } else if (c == quote) {
            quote = 0;
        } else if (quote == 0 && (c == '$' || c == '`')) {
            return true;
        }
    }
    return false;
}

// A word only the shell knows, as git may receive it.
GitWord unread_git_word(const ShellWord& word) {
    GitWord out{std::nullopt, word.brace || expands_unquoted(word.raw), ""};
    const size_t eq = word.text.find('=');
    if (!word.brace && word.text.rfind("--", 0) == 0 && eq < word.text.find_first_of("$`")) {
        out.option = word.text.substr(0, eq);
    }
    return out;
}

// The argument lists git may receive from `words`: every combination of
// their readings while there are few, past that a word with several counts
// as one only the shell knows.
std::vector<std::vector<GitWord>> git_arguments(const std::vector<ShellWord>& words, const ShellScan& scan,
                                                bool more_args) {
    std::vector<std::vector<GitWord>> lists{{}};
    for (const ShellWord& w : words) {
        const auto readings = word_readings(w, scan);
        if (!readings || lists.size() * readings->size() > kMaxGitReadings) {
            const GitWord unread = readings ? GitWord{std::nullopt, true, ""} : unread_git_word(w);
            for (auto& list : lists) list.push_back(unread);
            continue;
        }
        std::vector<std::vector<GitWord>> next;
        for (const auto& list : lists) {
            for (const auto& reading : *readings) {
                next.push_back(list);
                for (const std::string& text : reading) next.back().push_back({text, false, ""});
            }
        }
        lists = std::move(next);
    }
    if (more_args) {
        for (auto& list : lists) list.push_back({std::nullopt, true, ""});
    }
    return lists;
}

bool names_git(const std::string& text) {
    const auto slash = text.find_last_of('/');
    return text.substr(slash == std::string::npos ? 0 : slash + 1) == "git";
}

// git's argument lists for one recorded command. A name only the shell
// knows may be git: its words are read as git's after a word "git", or
// from a word naming a command that sends refs.
std::vector<std::vector<GitWord>> git_command_lines(const ShellGitCall& call, const ShellScan& scan) {
    if (const auto names = word_readings(call.program, scan)) {
        // g="git push"; $g ...: the words after the name come first.
        std::vector<std::vector<GitWord>> lines;
        const auto args = git_arguments(call.args, scan, call.more_args);
        for (const auto& name : *names) {
            if (name.empty() || !names_git(name.front())) continue;
            for (const auto& list : args) {
                if (lines.size() >= kMaxGitReadings) break;
                lines.emplace_back();
                for (size_t i = 1; i < name.size(); ++i) lines.back().push_back({name[i], false, ""});
                lines.back().insert(lines.back().end(), list.begin(), list.end());
            }
        }
        return lines;
    }
    for (size_t i = 0; i < call.args.size(); ++i) {
        const auto values = shell_word_values(call.args[i], scan);
        if (!values) continue;
        for (const std::string& value : *values) {
            const bool sends = value == "push" || value == "send-pack" || value == "http-push";
            if (!names_git(value) && !sends) continue;
            const std::vector<ShellWord> rest(call.args.begin() + static_cast<long>(i) + (sends ? 0 : 1),
                                              call.args.end());
            return git_arguments(rest, scan, call.more_args);
        }
    }
    return {};
}

// What the line hands every git command besides its words.
GitLine git_line(const ShellScan& scan) {
    // Variables that move the files git reads its configuration from.
    static const std::set<std::string> kMoveFiles = {
        "HOME",    "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM",
        "GIT_DIR", "GIT_COMMON_DIR",  "GIT_CONFIG"};
    GitLine line;
    line.variables = scan.values;
    if (scan.variables_unseen) line.environment_unknown = line.files_unknown = true;
    for (const std::string& name : scan.assigned) {
        if (kMoveFiles.count(name)) line.files_unknown = true;
        if (name.rfind("GIT_CONFIG_", 0) == 0 && (name == "GIT_CONFIG_PARAMETERS" || !scan.values.count(name))) {
            line.environment_unknown = true;
        }
    }
    for (const std::string& name : scan.assigned) {
        const auto values = scan.values.find(name);
        const bool known = values != scan.values.end();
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
        // Protocols git may use besides those it trusts: ext runs its URLs.
        if (name == "GIT_ALLOW_PROTOCOL") {
            line.allows_ext = line.allows_ext || !known ||
                              std::any_of(values->second.begin(), values->second.end(), [](const std::string& v) {
                                  return (":" + AsciiLower(v) + ":").find(":ext:") != std::string::npos;
                              });
        }
        if (name == "GIT_PROTOCOL_FROM_USER") {
            line.allows_ext = line.allows_ext || !known ||
                              std::any_of(values->second.begin(), values->second.end(),
                                          [](const std::string& v) { return v != "0"; });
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

// Whether the line writes a configuration file git was judged by (or
// writes where the reading cannot tell): git then reads what the files
// hold after the writes, not what they hold now.
bool writes_git_files(const ShellScan& scan, const std::set<fs::path>& consulted, Directories& directories,
                      const PlaceJudge& judge) {
    std::vector<fs::path> files;
    for (const fs::path& file : consulted) {
        if (auto resolved = canonical_target(file.string(), {})) files.push_back(*resolved);
    }
    for (const auto* records : {&scan.targets, &scan.changes}) {
        for (const ShellTarget& target : *records) {
            const auto texts = shell_word_values(target.word, scan);
            if (!texts) return true;
            for (const std::string& text : *texts) {
                if (text.empty()) continue;
                std::optional<fs::path> dir = judge.cwd();
                if (target.moved && is_relative_text(text)) {
                    dir = target.where_known ? directories.Of(target.where) : std::nullopt;
                }
                const auto place =
                    dir ? judge.PlaceIn(glob_directory(text, glob_of(target.word, text)), *dir) : std::nullopt;
                if (!place) return true;
                for (const fs::path& file : files) {
                    if (path_within_root(file, *place)) return true;
                }
            }
        }
    }
    return std::any_of(scan.code.begin(), scan.code.end(), [](const InlineCode& code) {
        return found(text_patterns().changes_files, code.text) &&
               (code.text.find("config") != std::string::npos || code.text.find(".git") != std::string::npos);
    });
}

// Whether any word of a git command is one the shell expands.
bool expands_words(const ShellGitCall& call) {
    return call.program.unknown() ||
           std::any_of(call.args.begin(), call.args.end(), [](const ShellWord& w) { return w.unknown(); });
}

// What the line's git commands may do to a remote's refs (git_remote_reading.h),
// with "!" aliases and the other code git runs judged as the commands they are.
int remote_refs_verdict(const ShellScan& scan, const PlaceJudge& judge, const std::vector<std::string>& roots,
                        CommandConfinement confinement) {
    // Past the records read one by one a push may go unread.
    if (scan.truncated) return kRiskHigh;
    GitLine line = git_line(scan);
    if (line.allows_ext) return kRiskHigh;
    if (scan.git_calls.empty()) return kRiskAllowed;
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
    std::vector<std::pair<const ShellGitCall*, std::vector<std::vector<GitWord>>>> commands;
    for (const ShellGitCall& call : scan.git_calls) {
        commands.emplace_back(&call, git_command_lines(call, scan));
        for (const auto& args : commands.back().second) reader.NoteStores(args);
    }
    std::vector<bool> makes_repository;
    for (const auto& command : commands) {
        makes_repository.push_back(std::any_of(command.second.begin(), command.second.end(),
                                               [&](const auto& args) { return reader.MakesRepository(args); }));
    }
    Directories directories(scan, judge, true);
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
        context.files_written = (ordered ? call.writers_before : scan.unnamed_writers) > 0;
        for (size_t j = 0; j < commands.size(); ++j) {
            if (j != i && makes_repository[j] && (j < i || !ordered)) context.repository_made = true;
        }
        const auto dir = directories.Of(call.where);
        for (const auto& args : commands[i].second) {
            verdict = std::max(verdict, reader.Judge(args, dir, context));
            if (verdict == kRiskForbidden) return verdict;
        }
    }
    if (verdict == kRiskAllowed && !reader.Consulted().empty() &&
        writes_git_files(scan, reader.Consulted(), directories, judge)) {
        verdict = kRiskHigh;
    }
    return verdict;
}

// The text taken against `base` (the current directory when empty), made
// lexically normal only: for a path the file system cannot resolve.
fs::path lexical_target(const std::string& text, const fs::path& base) {
    fs::path path = path_from_utf8(text);
    if (path.is_relative()) {
        std::error_code ec;
        path = (base.empty() ? fs::current_path(ec) : base) / path;
    }
    return path.lexically_normal();
}

bool is_link(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

// Where an absolute write target ends: its weakly canonical form or, where
// only a link at its end keeps the file system from resolving it (a loop of
// links), its folder's form and that link's name, so that the walk along
// the links can tell the loop.
std::optional<fs::path> end_of_way(const fs::path& path) {
    if (auto whole = weakly_canonical_place(path)) return whole;
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto folder = weakly_canonical_place(path.parent_path());
    if (!folder || !is_link(*folder / name)) return std::nullopt;
    return *folder / name;
}

// Follows the links at the end of a resolved target to the place a write
// through them would make, as the kernel would: the weakly canonical form
// already followed every link that leads somewhere, so a link still at the
// end leads to nothing yet (or round in a loop). Its folder was reached
// with no link, so a relative text (".." too) is taken against it as
// written.
void follow_links_at_end(ResolvedToolTarget& target) {
    std::set<fs::path> seen;
    while (target.resolved && is_link(target.path)) {
        const bool met_again = !seen.insert(target.path).second;
        if (met_again || target.links.size() == kMaxFollowedLinks) {
            target.walk = met_again ? LinkWalk::Loop : LinkWalk::TooLong;
            target.path = target.links.front().at;
            target.resolved = false;
            return;
        }
        std::error_code ec;
        const fs::path text = fs::read_symlink(target.path, ec);
        // Gone or changed since it was seen: judged as a path the file
        // system could not resolve, and the tool finds out what is there.
        if (ec || text.empty()) {
            target.resolved = false;
            return;
        }
        target.links.push_back({target.path, text.string()});
        const fs::path next = text.is_absolute() ? text : target.path.parent_path() / text;
        if (auto place = end_of_way(next)) {
            target.path = *place;
        } else {
            target.path = next.lexically_normal();
            target.resolved = false;
        }
    }
}

}  // namespace

ResolvedToolTarget resolve_tool_target(const std::string& path_text, const fs::path& base_dir) {
    if (path_text.empty()) return {};
    const auto absolute = absolute_text(path_text, base_dir);
    if (auto place = absolute ? end_of_way(*absolute) : std::nullopt) {
        ResolvedToolTarget target{*place, true, {}, LinkWalk::Reached};
        follow_links_at_end(target);
        return target;
    }
    return {lexical_target(path_text, base_dir), false, {}, LinkWalk::Reached};
}

fs::path resolve_tool_target_path(const std::string& path_text, const fs::path& base_dir) {
    if (path_text.empty()) return {};
    if (auto resolved = canonical_target(path_text, base_dir)) return *resolved;
    return lexical_target(path_text, base_dir);
}

std::string link_walk_error(const ResolvedToolTarget& target, const std::string& path_text) {
    switch (target.walk) {
        case LinkWalk::Reached: return {};
        case LinkWalk::Loop: return "Path leads through a loop of links: " + path_text;
        case LinkWalk::TooLong: return "Path leads through too many links: " + path_text;
    }
    return {};
}

bool path_within_root(const fs::path& path, const fs::path& root) {
    if (root.empty() || path.empty()) return false;
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        // A trailing separator of the root is an empty last component.
        if (r->empty() && std::next(r) == root.end()) break;
        if (p == path.end() || *p != *r) return false;
        ++p;
    }
    return true;
}

bool is_protected_system_path(const fs::path& path) {
    const fs::path normal = path.lexically_normal();
    if (!normal.has_root_directory()) return false;
    auto it = normal.begin();
    if (normal.has_root_name()) ++it;
    ++it;  // the root directory
    if (it == normal.end()) return false;
    const std::string top = it->string();
    static const char* const kProtected[] = {"etc", "usr", "bin", "sbin", "boot", "proc", "sys", "dev"};
    for (const char* name : kProtected) {
        if (top == name) return true;
    }
    return top.rfind("lib", 0) == 0;
}

std::vector<std::string> extract_command_paths(const std::string& command) {
    std::vector<std::string> paths;
    if (auto candidates = extract_candidates(command)) {
        for (auto& candidate : *candidates) paths.push_back(std::move(candidate.text));
    }
    return paths;
}

bool command_paths_outside_roots(const std::string& command, const std::vector<std::string>& roots,
                                 const fs::path& cwd) {
    const PlaceJudge judge(roots, cwd);
    return !judge.usable() || command_text_outside(command, judge, false, true);
}

int classify_command_risk(const std::string& command, const std::vector<std::string>& roots) {
    fs::path base;
    if (!roots.empty() && !roots.front().empty()) base = path_from_utf8(roots.front());
    return classify_command_risk(command, roots, base);
}

int classify_command_risk(const std::string& command, const std::vector<std::string>& roots, const fs::path& cwd) {
    return classify_command_risk(command, roots, cwd, CommandConfinement::None);
}

int classify_command_risk(const std::string& command, const std::vector<std::string>& roots, const fs::path& cwd,
                          CommandConfinement confinement) {
    // A pattern that cannot be decided (match limit, engine error) never lets
    // the command through as harmless.
    const MatchResult forbidden = search_table(table<kForbiddenPatterns>(), command);
    if (forbidden == MatchResult::Match) return kRiskForbidden;
    if (forbidden == MatchResult::Error) return kRiskHigh;
    const ShellScan scan = scan_shell_command(command);
    const PlaceJudge judge(roots, cwd);
    // Read alike with confinement and without: the tables once the line's
    // literal variables are put in, and what git does to a remote's refs.
    const int rows = followed_rows_verdict(scan, judge, confinement);
    if (rows == kRiskForbidden) return rows;
    const int read = std::max(rows, remote_refs_verdict(scan, judge, roots, confinement));
    if (read != kRiskAllowed) return read;
    if (search_table(table<kHighRiskPatterns>(), command) != MatchResult::NoMatch) return kRiskHigh;
    const MatchResult deletion = search_table(table<kDeletionPatterns>(), command);
    if (deletion == MatchResult::Error && confinement == CommandConfinement::None) return kRiskHigh;
    if (attributes_change_outside(scan, judge)) return kRiskHigh;
    // Besides the deletion table, every place the command's words delete or
    // overwrite (rm and its kin, mv, cp, tee, redirections, sed -i, ...) and
    // every path named in inline interpreter code must lie in the roots.
    const auto fails_closed = [&] {
        return deletion == MatchResult::Error || any_place_outside(command, scan, judge, deletion == MatchResult::Match);
    };
    if (confinement == CommandConfinement::None) return fails_closed() ? kRiskHigh : kRiskAllowed;
    // Where no root is known, or the command hands work to a running
    // service the kernel does not confine, the reading fails closed as
    // without confinement.
    if ((!judge.usable() || scan.hands_to_service) && fails_closed()) return kRiskHigh;
    return names_change_outside(scan, judge) || handed_text_reaches_outside(scan, judge) ? kRiskHigh : kRiskAllowed;
}

int classify_path_risk(const std::string& path, const std::vector<std::string>& roots) {
    fs::path base;
    if (!roots.empty() && !roots.front().empty()) base = path_from_utf8(roots.front());
    return classify_path_risk(path, roots, base);
}

int classify_path_risk(const std::string& path, const std::vector<std::string>& roots, const fs::path& base_dir) {
    return classify_resolved_target_risk(resolve_tool_target(path, base_dir), roots);
}

int classify_resolved_target_risk(const ResolvedToolTarget& target, const std::vector<std::string>& roots) {
    if (target.path.empty()) return kRiskHigh;
    // The same rule as for commands: the engine's own state asks although
    // the base directory is a root. A path the file system could not
    // resolve is never let through unasked.
    if (target.resolved && PlaceJudge(roots, {}).Allows(target.path, false)) return kRiskAllowed;
    return is_protected_system_path(target.path) ? kRiskForbidden : kRiskHigh;
}

}  // namespace orvex
