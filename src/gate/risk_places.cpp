// The judging of the scan's records (shell_command_scan.h) against the
// roots: where each place a command deletes, overwrites or changes leads,
// where its programs run, the repository a discarding git command acts on
// and the paths inline code names. Without confinement every such place
// must lie in the roots; with writes confined, every place the command
// names; in both modes, what no kernel confines (permissions, owners,
// times and attributes, and text handed to programs the reader does not
// know).
#include "gate/risk_detail.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/glob_regex.h"
#include "core/utils.h"
#include "gate/git_config.h"
#include "gate/shell_command_scan.h"

namespace orvex::risk_detail {

namespace fs = std::filesystem;

PlaceJudge::PlaceJudge(const std::vector<std::string>& roots, const fs::path& cwd) {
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

bool PlaceJudge::Allows(const fs::path& resolved, bool strict) const {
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

bool PlaceJudge::InStatePath(const fs::path& resolved) const {
    if (base_.empty() || !path_within_root(resolved, base_)) return false;
    return std::none_of(workspaces_.begin(), workspaces_.end(), [&](const fs::path& ws) {
        return path_within_root(ws, base_) && path_within_root(resolved, ws);
    });
}

std::optional<fs::path> PlaceJudge::Directory(const std::string& text, const fs::path& dir, bool anywhere) const {
    const auto place = Place(text, dir, false);
    if (!place || (!anywhere && !Allows(*place, false))) return std::nullopt;
    std::error_code ec;
    const fs::file_status status = fs::status(*place, ec);
    if (fs::exists(status) ? !fs::is_directory(status) : has_climb_component(text)) return std::nullopt;
    return place;
}

const std::optional<std::vector<std::string>>& PlaceJudge::LinksOutside(const fs::path& dir) const {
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

Reach PlaceJudge::LinksBelow(const fs::path& start) const {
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

std::optional<fs::path> PlaceJudge::Place(std::string text, const fs::path& dir, bool relative_unknown) const {
    if (!text.empty() && text[0] == '~') {
        const auto slash = text.find('/');
        if (text.substr(0, slash) != "~") return std::nullopt;  // ~user: somebody else's home
        // The shell expands "~" from the environment it inherits from us.
        const std::string home = InheritedHomeDirectory();
        if (home.empty()) return std::nullopt;
        text = home + (slash == std::string::npos ? std::string() : text.substr(slash));
    }
    // Drive-letter and UNC forms name no place here.
    if (text.size() >= 2 && text[1] == ':') return std::nullopt;
    if (text.rfind("\\\\", 0) == 0) return std::nullopt;
    if (relative_unknown && (text.empty() || text[0] != '/')) return std::nullopt;
    return canonical_target(text, dir);
}

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

bool is_relative_text(const std::string& text) { return !text.empty() && text[0] != '/' && text[0] != '~'; }

// Where the glob of one text a word stands for starts: as the word says
// for its own text, anywhere in a value taken from a variable.
size_t glob_of(const ShellWord& word, const std::string& text) {
    return word.expansion ? text.find_first_of("*?[") : word.glob_at;
}

namespace {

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

}  // namespace

namespace {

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

// The work trees a discarding git command run in `dir` acts on, in the
// repository git's setup finds there (the finder every git rule shares):
// an invalid ".git" is walked past as git walks past it. No repository
// yet: one the line makes lies in `dir`. nullopt where git's choice cannot
// be read. In a folder not there yet where the line clones or inits and
// does all its work-tree writes, laying no link, all is the line's own:
// only the places the line may still be in, should a change into it fail.
std::optional<std::vector<fs::path>> discarded_work_trees(const fs::path& dir, const ShellScan& scan,
                                                          Directories& directories, const PlaceJudge& judge) {
    const GitEnvironment env;
    const auto repository = FindCommandRepository(dir, env);
    std::error_code ec;
    if (!repository && fs::symlink_status(dir, ec).type() == fs::file_type::not_found && !scan.makes_links &&
        scan.link_copies.empty() &&
        std::any_of(scan.repositories.begin(), scan.repositories.end(),
                    [&](const ShellWhere& made) { return directories.Of(made) == dir; }) &&
        std::all_of(scan.git.begin(), scan.git.end(),
                    [&](const ShellGitUse& use) { return directories.Of(use.where) == dir; })) {
        std::vector<fs::path> trees;
        for (size_t n = 0; n <= scan.directories.size(); ++n) {
            const auto at = directories.Of(ShellWhere{n, {}});
            if (at && !fs::exists(*at, ec)) continue;
            const auto more = at ? discarded_work_trees(*at, scan, directories, judge) : std::nullopt;
            if (!more) return std::nullopt;
            trees.insert(trees.end(), more->begin(), more->end());
        }
        return trees;
    }
    if (!repository) return std::nullopt;
    if (repository->git_dir.empty()) return std::vector<fs::path>{dir};
    return GitWorkTreesOf(*repository, dir, env.Get("GIT_DIR").has_value(), env);
}

// Whether the line deletes, moves or overwrites a place named ".git":
// git may then find another repository than the one there now.
bool moves_a_git_folder(const ShellScan& scan) {
    for (const auto& target : scan.targets) {
        const auto texts = shell_word_values(target.word, scan);
        if (!texts) return true;
        for (const auto& text : *texts) {
            for (const auto& part : path_from_utf8(text)) {
                if (AsciiLower(part.string()) == ".git") return true;
            }
        }
    }
    return false;
}

// The repository a discarding git command acts on must lie in the roots and
// hold none of the engine's state.
bool git_allowed(const ShellGitUse& use, const ShellScan& scan, Directories& directories, const PlaceJudge& judge) {
    if (scan.git_environment || use.git_dir) return false;
    const auto dir = directories.Of(use.where);
    if (!dir) return false;
    std::vector<fs::path> trees;
    if (use.has_work_tree) {
        const auto texts = shell_word_values(use.work_tree, scan);
        if (!texts || texts->size() != 1 || texts->front().empty()) return false;
        const auto tree = judge.Directory(texts->front(), *dir);
        if (!tree) return false;
        trees.push_back(*tree);
    } else {
        if (moves_a_git_folder(scan)) return false;
        const auto found = discarded_work_trees(*dir, scan, directories, judge);
        if (!found) return false;
        for (const fs::path& tree : *found) {
            const auto place = judge.PlaceIn(tree.string(), *dir);
            if (!place) return false;
            trees.push_back(*place);
        }
    }
    return std::all_of(trees.begin(), trees.end(),
                       [&](const fs::path& top) { return judge.Allows(top, false) && !judge.HoldsState(top); });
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

}  // namespace

TextPatterns::TextPatterns()
    : destructive{kDestructiveWords, PCRE2_CASELESS},
      changes_files{kCodeChangesFiles, PCRE2_CASELESS},
      changes_attributes{kCodeChangesAttributes, PCRE2_CASELESS},
      builds_places{kCodeBuildsPlaces, PCRE2_CASELESS},
      spawns{kCodeSpawns, PCRE2_CASELESS} {}

const TextPatterns& text_patterns() {
    static const TextPatterns instance;
    return instance;
}

// A search that cannot be decided counts as found.
bool found(const Pattern& pattern, const std::string& text) {
    return pattern.Search(text, 0) != MatchResult::NoMatch;
}

namespace {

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

}  // namespace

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

namespace {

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
    } else {
        // What git's setup cannot be read to choose asks.
        const auto found = discarded_work_trees(*dir, scan, directories, judge);
        if (!found) return true;
        for (const fs::path& tree : *found) trees.push_back(tree.string());
    }
    for (const auto& tree : trees) {
        const auto top = tree.empty() ? std::nullopt : judge.PlaceIn(tree, *dir);
        if (top && (!judge.Allows(*top, false) || judge.HoldsState(*top))) return true;
    }
    return false;
}

// Whether inline code that changes files (`attributes`: permissions,
// owners, times or attributes) names a place outside the allowed ones: a
// path, or a quoted name that is a link leading out. With writes confined,
// paths it builds run confined. No kernel confines attributes: code that
// changes them and builds its paths, runs where that is not known or names
// a place that cannot be read may reach outside.
bool code_changes_outside(const InlineCode& code, Directories& directories, const PlaceJudge& judge, bool attributes) {
    const TextPatterns& p = text_patterns();
    const bool changes = attributes ? found(p.changes_attributes, code.text) || found(p.spawns, code.text)
                                    : found(p.changes_files, code.text);
    if (!changes) return false;
    if (attributes && found(p.builds_places, code.text)) return true;
    const auto dir = directories.Of(code.where);
    if (attributes && !dir) return true;
    const auto candidates = extract_candidates(code.text);
    if (!candidates) return true;
    for (const auto& candidate : *candidates) {
        const std::string text = home_as_tilde(candidate);
        const bool unread =
            candidate.kind == CandidateKind::Variable || candidate.glued || (!dir && is_relative_text(text));
        const auto place = unread ? std::nullopt : judge.PlaceIn(text, dir ? *dir : judge.cwd());
        if (place ? !judge.Allows(*place, has_climb_component(text)) : attributes) return true;
    }
    return dir && any_quoted(code.text, [&](const std::string& piece) {
               return !plain_name_allowed(piece, *dir, judge);
           });
}

}  // namespace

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
        if (code_changes_outside(code, directories, judge, false)) return true;
    }
    return false;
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
        if (code_changes_outside(code, directories, judge, true)) return true;
    }
    return false;
}

namespace {

// Commands that change permissions, owners, times or attributes, as words
// of a text some program may run (flock -c, su -c, ...); touch only with a
// date or a reference.
constexpr const char* kAttributeCommands =
    R"re(\b(?:chmod|chown|chgrp|chcon|chattr|chacl|setfacl|setfattr|setcap)\b|)re"
    R"re(\btouch\b[^\n;|&]*?\s-(?:-d|-r|[a-z]*[drt]))re";

}  // namespace

// With writes confined: whether text handed to a program the reader does
// not know would delete (by the deletion table) or change permissions,
// owners, times or attributes outside the allowed places, or in places
// only the shell knows (the root check). The program may pass the text to
// a running service, or run it, beyond what the kernel confines.
bool handed_text_reaches_outside(const ShellScan& scan, const PlaceJudge& judge) {
    static const Pattern attribute_commands(kAttributeCommands, PCRE2_CASELESS);
    for (const auto& text : scan.handed) {
        if (search_table(deletion_table(), text) == MatchResult::NoMatch && !found(attribute_commands, text)) {
            continue;
        }
        if (!judge.usable() || command_text_outside(text, judge, scan.changes_directory, true)) return true;
    }
    return false;
}

}  // namespace orvex::risk_detail
