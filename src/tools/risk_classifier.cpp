// Commands are graded by three pattern tables (forbidden, high risk,
// deletion); a deletion is allowed only when every path the command names
// lies inside the allowed roots. Write targets are graded by where they land.
// Paths are judged as the tool will act on them: resolved against the
// directory the tool uses and made weakly canonical, so links and ".." cannot
// smuggle a target out of the roots.
#include "tools/risk_classifier.h"

#include <pcre2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/utils.h"
#include "tools/shell_command_scan.h"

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
    Pattern relative{R"re((?:\.\.[\\/])?[A-Za-z0-9_.\-]+(?:[\\/][A-Za-z0-9_.\-]+)+)re", 0};
};

const Extractors& extractors() {
    static const Extractors instance;
    return instance;
}

struct Candidate {
    CandidateKind kind;
    std::string text;
};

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
        out.push_back({kind, kind == CandidateKind::Variable ? std::string("$") : std::move(text)});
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

// Weakly canonical form of `text` taken against `base`; nullopt when the file
// system cannot resolve it (too long, no access, ...).
std::optional<fs::path> canonical_target(const std::string& text, const fs::path& base) {
    try {
        fs::path path = path_from_utf8(text);
        if (path.is_relative()) path = absolute_base(base) / path;
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(path, ec);
        if (ec) return std::nullopt;
        return without_trailing_separator(std::move(resolved));
    } catch (const std::exception&) {
        return std::nullopt;
    }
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

// Judges the places a command changes. A place is allowed when it lies in a
// root; the engine's own state (inside the base directory, the first root,
// but outside the workspaces that follow it: the database, transcripts,
// identity files) is never allowed, although the base directory is a root.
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
        if (base_.empty() || !path_within_root(resolved, base_)) return true;
        for (const auto& ws : workspaces_) {
            if (path_within_root(resolved, ws)) return true;
        }
        return false;
    }

    // Judges a path text as the shell in `cwd` would act on it.
    bool AllowsText(std::string text, bool relative_unknown) const {
        if (!text.empty() && text[0] == '~') {
            const auto slash = text.find('/');
            if (text.substr(0, slash) != "~") return false;  // ~user: somebody else's home
            const std::string home = home_directory();
            if (home.empty()) return false;
            text = home + (slash == std::string::npos ? std::string() : text.substr(slash));
        }
        // Drive-letter and UNC forms name no place here.
        if (text.size() >= 2 && text[1] == ':') return false;
        if (text.rfind("\\\\", 0) == 0) return false;
        if (relative_unknown && (text.empty() || text[0] != '/')) return false;
        const auto resolved = canonical_target(text, cwd_);
        return resolved && Allows(*resolved, has_climb_component(text));
    }

private:
    std::vector<fs::path> roots_;
    fs::path base_;
    std::vector<fs::path> workspaces_;
    fs::path cwd_;
};

// Whether one path named in the command text lies in the allowed places.
// `dir_changed`: the command moves its shell elsewhere first, so relative
// paths say nothing about where they lead.
bool candidate_allowed(const Candidate& candidate, const PlaceJudge& judge, bool dir_changed) {
    std::string text = candidate.text;
    switch (candidate.kind) {
        case CandidateKind::Variable: return false;
        case CandidateKind::Home:
            if (text.rfind("${HOME}", 0) == 0) {
                text.replace(0, 7, "~");
            } else if (text.rfind("$HOME", 0) == 0) {
                text.replace(0, 5, "~");
            }
            break;
        default: break;
    }
    // "..": climbing to a root itself is judged strictly by AllowsText.
    return judge.AllowsText(text, dir_changed);
}

bool command_text_outside(const std::string& text, const PlaceJudge& judge, bool dir_changed,
                          bool variables_unknown) {
    const auto candidates = extract_candidates(text);
    if (!candidates) return true;
    for (const auto& candidate : *candidates) {
        if (candidate.kind == CandidateKind::Variable && !variables_unknown) continue;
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

bool target_allowed(const ShellTarget& target, const PlaceJudge& judge) {
    if (target.unknown) return false;
    if (target.text.empty()) return true;
    const std::string text = glob_directory(target.text, target.glob_at);
    if (target.when == ShellTarget::When::Always || text[0] == '~') return judge.AllowsText(text, false);

    // Overwrites: only what already exists there is at stake.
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

// Verdict of the places the command deletes or overwrites.
bool any_place_outside(const std::string& command, const std::vector<std::string>& roots, const fs::path& cwd,
                       bool deletion_matched) {
    const ShellScan scan = scan_shell_command(command);
    if (scan.unknown || scan.truncated) return true;
    if (!deletion_matched && scan.targets.empty() && scan.code.empty()) return false;
    const PlaceJudge judge(roots, cwd);
    if (!judge.usable()) return true;
    if (deletion_matched && command_text_outside(command, judge, scan.changes_directory, true)) return true;
    size_t judged = 0;
    for (const auto& target : scan.targets) {
        if (++judged > kMaxJudgedPaths || !target_allowed(target, judge)) return true;
    }
    for (const auto& code : scan.code) {
        if (command_text_outside(code.text, judge, scan.changes_directory, code.expanded)) return true;
    }
    return false;
}

}  // namespace

fs::path resolve_tool_target_path(const std::string& path_text, const fs::path& base_dir) {
    if (path_text.empty()) return {};
    if (auto resolved = canonical_target(path_text, base_dir)) return *resolved;
    fs::path path = path_from_utf8(path_text);
    if (path.is_relative()) {
        std::error_code ec;
        const fs::path base = base_dir.empty() ? fs::current_path(ec) : base_dir;
        path = base / path;
    }
    return path.lexically_normal();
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
    // A pattern that cannot be decided (match limit, engine error) never lets
    // the command through as harmless.
    const MatchResult forbidden = search_table(table<kForbiddenPatterns>(), command);
    if (forbidden == MatchResult::Match) return kRiskForbidden;
    if (forbidden == MatchResult::Error) return kRiskHigh;
    if (search_table(table<kHighRiskPatterns>(), command) != MatchResult::NoMatch) return kRiskHigh;
    const MatchResult deletion = search_table(table<kDeletionPatterns>(), command);
    if (deletion == MatchResult::Error) return kRiskHigh;
    // Besides the deletion table, every place the command's words delete or
    // overwrite (rm and its kin, mv, cp, tee, redirections, sed -i, ...) and
    // every path named in inline interpreter code must lie in the roots.
    return any_place_outside(command, roots, cwd, deletion == MatchResult::Match) ? kRiskHigh : kRiskAllowed;
}

int classify_path_risk(const std::string& path, const std::vector<std::string>& roots) {
    fs::path base;
    if (!roots.empty() && !roots.front().empty()) base = path_from_utf8(roots.front());
    return classify_path_risk(path, roots, base);
}

int classify_path_risk(const std::string& path, const std::vector<std::string>& roots, const fs::path& base_dir) {
    if (path.empty()) return kRiskHigh;
    const auto resolved = canonical_target(path, base_dir);
    if (resolved) {
        for (const auto& root : canonical_roots(roots)) {
            if (path_within_root(*resolved, root)) return kRiskAllowed;
        }
    }
    fs::path judged = resolved ? *resolved : path_from_utf8(path);
    if (judged.is_relative()) {
        std::error_code ec;
        judged = (base_dir.empty() ? fs::current_path(ec) : base_dir) / judged;
    }
    return is_protected_system_path(judged) ? kRiskForbidden : kRiskHigh;
}

}  // namespace orvex
