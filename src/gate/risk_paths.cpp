// The paths a command's text names, found by pattern, and write targets:
// resolved as the tool will act on them (weakly canonical, the links at
// their end followed), and graded by where they land.
#include "gate/risk_classifier.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/utils.h"
#include "gate/risk_detail.h"

namespace orvex {

namespace fs = std::filesystem;

namespace risk_detail {

fs::path path_from_utf8(const std::string& text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

namespace {

// "/a/b/" and "/a/b" name the same directory.
fs::path without_trailing_separator(fs::path path) {
    if (!path.empty() && path.filename().empty() && path.has_relative_path()) path = path.parent_path();
    return path;
}

// Path extraction: the patterns of each CandidateKind (risk_detail.h).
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

}  // namespace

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

fs::path absolute_base(const fs::path& base) {
    if (base.empty()) return fs::current_path();
    if (base.is_absolute()) return base;
    return fs::current_path() / base;
}

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace risk_detail

using namespace risk_detail;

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
