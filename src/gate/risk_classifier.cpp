// Commands are graded by three pattern tables (forbidden, high risk,
// deletion) and a word-level reading of the line (shell_command_scan.h):
// without confinement, every place the command may change must lie inside
// the allowed roots; with its writes confined by the kernel, every place it
// names and changes. Write targets are graded by where they land.
// Paths are judged as the tool will act on them: resolved against the
// directory the tool uses and made weakly canonical, so links and ".." cannot
// smuggle a target out of the roots.
//
// This file holds the tables and assembles a command's verdict; what it
// reads lives beside it (risk_detail.h): the paths a command names and
// write targets in risk_paths.cpp, the judging of the scan's records
// against the roots in risk_places.cpp, what git may do to a remote's refs
// in risk_remote_refs.cpp.
#include "gate/risk_classifier.h"

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/glob_regex.h"
#include "core/utils.h"
#include "gate/risk_detail.h"
#include "gate/shell_command_scan.h"

namespace orvex {

namespace fs = std::filesystem;

namespace risk_detail {

namespace {

// Command tables, searched without regard to case, each compiled once on
// first use. A row "X.*?Y.*?Z" is written "(?m)^(?>.*?X)(?>.*?Y).*?Z": tried
// once per line from its first X, keeping the earliest Y after it (a later
// X or Y only leaves less of the line, and "." stops at line ends), it
// matches exactly where the plain form does, in time linear in the line
// rather than in its square (a long line of ordinary commands otherwise
// runs a row into its match limit, which asks).
constexpr const char* kForbiddenPatterns[] = {
    R"re(\b(mkfs|wipefs|fdisk|blkdiscard|hdparm)\b)re",
    R"re(\bformat\s+[A-Za-z]:)re",
    R"re((?m)^(?>.*?\bdd\s+).*?\b(if|of)=)re",
    R"re((?m)^(?>.*?\bshred\s+).*?/dev/)re",
    R"re(\b(shutdown|reboot|halt|poweroff)\b)re",
    R"re(\b\w+\s*\(\s*\)\s*\{\s*\w+\s*\|\s*\w+\s*&)re",
    R"re((?m)^(?>.*?\brm\b)(?>.*?-)(?>.*?r).*?f\s+(/|\*|/\*|~\b|\$HOME\b|%USERPROFILE%\b))re",
    R"re((?m)^(?>.*?\brm\b)(?>.*?-)(?>.*?r).*?f\s+/(etc|usr|bin|sbin|boot|lib|lib64|proc|sys|dev)\b)re",
    R"re((?m)^(?>.*?\bchmod\b)(?>.*?000).*?/)re",
};

constexpr const char* kHighRiskPatterns[] = {
    R"re(\b(powershell|pwsh|cmd|sh|bash|zsh|dash|ksh)(\.exe)?\b)re",
    R"re((?m)^(?>.*?\bgit\b)(?>.*?\bpush\b).*?(--force|--force-with-lease|\s-f\b))re",
    // "clean" removes directories with "d" anywhere in any short-flag
    // cluster after it: -fd, -dfx, --force -d.
    R"re((?m)^(?>.*?\bgit\b)(?:.*?\b(reset\s+--hard\b|filter-branch\b)|(?>.*?\bclean\b).*?\s-[a-zA-Z]*d))re",
    R"re((?m)\bkill\b\s+-(9|SIGKILL)\b|^(?>.*?\btaskkill\b).*?/[fF]\b)re",
    R"re((?m)^(?>.*?(curl|wget|fetch)\b).*?\|\s*(ba?sh|sh|zsh|python|perl|php|powershell)\b)re",
    R"re(\b(iptables\s+-F|nft\s+flush|crontab\s+-r|history\s+-c)\b)re",
    R"re((?m)^(?>.*?\b(base64|openssl))(?>.*?-(d|dec)).*?\|\s*(ba?sh|sh|python)\b)re",
};

constexpr const char* kDeletionPatterns[] = {
    R"re(\b(rm|del|erase|rd|rmdir|Remove-Item|ri)\b)re",
    R"re((?m)^(?>.*?\bfind\b).*?-delete\b)re",
    R"re((?m)^(?>.*?\b(rm|del)\b).*?\*\.[A-Za-z0-9_*?]+)re",
    R"re(\b(shutil\.rmtree|os\.remove|fs\.rmSync|File::Path::rmtree)\s*\()re",
    R"re((?m)^(?>.*?\brm\b).*?[\s"'](/[^\s"']|\b[A-Za-z]:[/\\]))re",
    R"re((?m)^(?>.*?\b(del|rd)\b).*?[\s"'][A-Za-z]:[/\\])re",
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

}  // namespace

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

// Text handed to a program the reader does not know keeps the deletion
// table's check (risk_places.cpp).
const Table& deletion_table() {
    return table<kDeletionPatterns>();
}

namespace {

// What no kernel confines: a remote's refs, changed on the other side of a
// socket (risk_remote_refs.cpp), and the tables' own rows. Both are read
// alike with confinement and without.

// Texts of one command judged by the tables at most, beyond which each
// word's values stand side by side in one text.
constexpr size_t kMaxFollowedTexts = 64;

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

// The files the line sources must be regular files when it runs: a FIFO,
// a device or a link to one hands the shell text the reading never sees,
// and so does a name that does not exist yet where the line makes links or
// special files.
bool sources_unread(const ShellScan& scan, const PlaceJudge& judge) {
    if (scan.sourced.empty()) return false;
    // A file the line writes (or may write: a program whose writes it does
    // not know) holds text the reading never sees, whatever it is when the
    // gate looks.
    const auto last_name = [](const std::string& text) {
        return text.substr(text.find_last_of('/') + 1);
    };
    std::set<std::string> written;
    bool written_unknown = scan.unnamed_writers > 0;
    for (const auto* records : {&scan.targets, &scan.changes, &scan.named_writes}) {
        for (const ShellTarget& record : *records) {
            written.insert(last_name(record.word.text));
        }
    }
    for (const ShellPlace& place : scan.sourced) {
        if (written_unknown || written.count(last_name(place.word.text))) return true;
    }
    Directories directories(scan, judge, true);
    for (const ShellPlace& place : scan.sourced) {
        const auto texts = shell_word_values(place.word, scan);
        const auto dir = directories.Of(place.where);
        if (!texts || !dir) return true;
        for (std::string text : *texts) {
            if (text.rfind("~/", 0) == 0) text = InheritedHomeDirectory() + text.substr(1);
            if (text.empty() || text[0] == '~') return true;
            const fs::path path = text[0] == '/' ? path_from_utf8(text) : *dir / path_from_utf8(text);
            std::error_code ec;
            const fs::file_status status = fs::status(path, ec);
            if (fs::exists(status)
                    ? !fs::is_regular_file(status)
                    : scan.makes_links || !scan.code.empty() || fs::is_symlink(fs::symlink_status(path, ec))) {
                return true;
            }
        }
    }
    return false;
}

// At most this many entries are listed, and this many matches judged, for
// the globs of one command's names.
constexpr size_t kMaxGlobEntries = 4096;
constexpr size_t kMaxGlobMatches = 256;

// What a glob over a path matches from `dir`, as bash expands it (no
// dotglob: a name starting with "." only where the pattern's part does);
// nullopt past the entries one command may list.
std::optional<std::vector<fs::path>> glob_matches(const std::string& pattern, const fs::path& dir) {
    std::vector<fs::path> current{pattern[0] == '/' ? fs::path("/") : dir};
    size_t listed = 0;
    for (size_t from = 0; from <= pattern.size();) {
        size_t end = pattern.find('/', from);
        if (end == std::string::npos) end = pattern.size();
        const std::string part = pattern.substr(from, end - from);
        from = end + 1;
        if (part.empty()) continue;
        std::vector<fs::path> next;
        std::error_code ec;
        if (part.find_first_of("*?[") == std::string::npos) {
            for (const fs::path& base : current) {
                if (fs::exists(fs::symlink_status(base / part, ec))) next.push_back(base / part);
            }
        } else {
            try {
                const Pattern matcher(glob_to_regex(part).c_str(), 0);
                for (const fs::path& base : current) {
                    fs::directory_iterator it(base, ec);
                    for (const fs::directory_iterator stop; !ec && it != stop; it.increment(ec)) {
                        if (++listed > kMaxGlobEntries) return std::nullopt;
                        const std::string name = it->path().filename().string();
                        if (name[0] == '.' && part[0] != '.') continue;
                        if (matcher.Search(name, 0) != MatchResult::NoMatch) next.push_back(it->path());
                    }
                }
            } catch (const std::logic_error&) {
                return std::nullopt;
            }
        }
        if (next.size() > kMaxGlobMatches) return std::nullopt;
        current = std::move(next);
    }
    return current;
}

// Globs that name the program a command runs: each must match, and every
// match (the first is the program, the others its first words) be a
// program of the roots other than git; otherwise the name is unread.
bool glob_names_unread(const ShellScan& scan, const PlaceJudge& judge) {
    if (scan.glob_names.empty()) return false;
    if (!judge.usable()) return true;
    Directories directories(scan, judge, true);
    for (const ShellPlace& place : scan.glob_names) {
        const auto dir = directories.Of(place.where);
        if (!dir) return true;
        const auto matches = glob_matches(place.word.text, *dir);
        if (!matches || matches->empty()) return true;
        for (const fs::path& match : *matches) {
            const auto real = canonical_target(match.string(), *dir);
            if (!real || !judge.Allows(*real, false)) return true;
            if (match.filename() == "git" || real->filename() == "git") return true;
        }
    }
    return false;
}

}  // namespace

}  // namespace risk_detail

using namespace risk_detail;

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
    // What the reading did not read asks alike in both modes (the kernel
    // confines writes, not the network): a line past one of the reading's
    // caps, and a command whose name it cannot read that may be git.
    if (scan.truncated || scan.unread_name || sources_unread(scan, judge) || glob_names_unread(scan, judge)) {
        return kRiskHigh;
    }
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

}  // namespace orvex
