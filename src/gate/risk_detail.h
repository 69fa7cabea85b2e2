// Internal to the risk classifier (risk_classifier.h); nothing outside it
// includes this. What the files of the classifier share:
//   risk_classifier.cpp   the command tables and the verdict on a command,
//                         assembled from them and from the readings below;
//                         the tables on the commands the line's literal
//                         variables fill in
//   risk_paths.cpp        the paths a command's text names, and write
//                         targets: their resolution, the walk along the
//                         links at their end and the verdict on where they
//                         land
//   risk_directories.cpp  where the line's programs run: its changes of
//                         directory taken as bash takes them (Directories)
//   risk_places.cpp       the judging of the scan's records against the
//                         roots (PlaceJudge): without
//                         confinement, with writes confined, and what no
//                         kernel confines in either mode
//   risk_remote_refs.cpp  what the line's git commands may do to a remote's
//                         refs, with the code git runs judged as the
//                         commands it is
//   risk_git_links.cpp    links the line may lay before a push, through
//                         which its writes may reach git's state
#pragma once

#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gate/git_subcommands.h"
#include "gate/risk_classifier.h"
#include "gate/shell_command_scan.h"

namespace orvex::risk_detail {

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
        // Compiled to machine code where the library can: the interpreter
        // copies a frame for every character a lazy repeat takes, which
        // makes a megabyte-long line cost a hundred times its reading.
        // Without JIT (a platform or a policy that forbids it) the
        // interpreter serves under the same limits.
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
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

using Table = std::vector<std::unique_ptr<Pattern>>;

// Path extraction. The kinds are searched in this order; spans found by an
// earlier kind hide overlapping matches of later ones.
enum class CandidateKind { Absolute, Home, Variable, Climb, Relative };

struct Candidate {
    CandidateKind kind;
    std::string text;
    bool glued = false;  // continues an expansion ("$dir"/x): part of a place only the shell knows
};

// What a judgment found about a place: in the allowed places, out of them,
// or not known from the text (or too large to look at).
enum class Reach { Inside, Outside, Unknown };

// Shared helpers, defined in the file named beside each group.

// risk_classifier.cpp
MatchResult search_table(const Table& patterns, const std::string& text);
const Table& deletion_table();

// risk_paths.cpp
std::filesystem::path path_from_utf8(const std::string& text);
std::optional<std::vector<Candidate>> extract_candidates(const std::string& command);
std::filesystem::path absolute_base(const std::filesystem::path& base);
std::optional<std::filesystem::path> canonical_target(const std::string& text, const std::filesystem::path& base);
std::vector<std::filesystem::path> canonical_roots(const std::vector<std::string>& roots);
bool has_climb_component(const std::string& text);

// Judges the places a command changes. A place is allowed when it lies in a
// root; the engine's own state (inside the base directory, the first root,
// but outside the workspaces that follow it: the database, transcripts,
// identity files, plugins, skills) is never allowed, although the base
// directory is a root. Defined in risk_places.cpp.
class PlaceJudge {
public:
    PlaceJudge(const std::vector<std::string>& roots, const std::filesystem::path& cwd);

    bool usable() const { return !roots_.empty() && !cwd_.empty(); }
    const std::filesystem::path& cwd() const { return cwd_; }

    // `strict`: the text climbed (".."), so landing on a root itself leaves
    // the room that root gives (say "rm -r .." from a workspace in the base).
    bool Allows(const std::filesystem::path& resolved, bool strict) const;

    // Whether a directory is the base directory or holds it.
    bool HoldsState(const std::filesystem::path& dir) const { return !base_.empty() && path_within_root(base_, dir); }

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
    bool AllowsTextIn(const std::string& text, const std::filesystem::path& dir, bool relative_unknown,
                      Climb climb) const {
        const auto place = Place(text, dir, relative_unknown);
        return place && Allows(*place, climb == Climb::Strict && has_climb_component(text));
    }

    // Whether a resolved path lies in the engine's state: in the base
    // directory but in none of its workspaces (those within it). A workspace
    // that holds the base directory (the home folder) leaves the state as it
    // is.
    bool InStatePath(const std::filesystem::path& resolved) const;

    // Where a text leads from `dir`; nullopt when no place can be known.
    std::optional<std::filesystem::path> PlaceIn(const std::string& text, const std::filesystem::path& dir) const {
        return Place(text, dir, false);
    }

    // The directory a text names from `dir` (for "cd"), when it lies in the
    // allowed places (or `anywhere`): an existing directory, or one the
    // command makes on the way ("mkdir -p build && cd build") that no ".."
    // leads to.
    std::optional<std::filesystem::path> Directory(const std::string& text, const std::filesystem::path& dir,
                                                   bool anywhere = false) const;

    // The names of the symbolic links in `dir` that lead out of the allowed
    // places; nullopt when the directory holds too many entries to look at.
    // Each directory is listed once per command.
    const std::optional<std::vector<std::string>>& LinksOutside(const std::filesystem::path& dir) const;

    // Where the links below a directory lead, for a find that follows
    // them: Outside as soon as one leads out of the allowed places, Unknown
    // past the entries one command may have looked at.
    Reach LinksBelow(const std::filesystem::path& start) const;

private:
    // A directory holding more entries than this is not searched for links.
    static constexpr size_t kMaxListedEntries = 4096;
    // At most this many entries are looked at below find -L's starts.
    static constexpr size_t kMaxWalkedEntries = 20000;

    // Where a text leads from `dir`; nullopt when no place can be known
    // (somebody else's home, a drive-letter or UNC form, a relative text
    // whose directory is unknown, a path the file system cannot resolve).
    std::optional<std::filesystem::path> Place(std::string text, const std::filesystem::path& dir,
                                               bool relative_unknown) const;

    std::vector<std::filesystem::path> roots_;
    std::filesystem::path base_;
    std::vector<std::filesystem::path> workspaces_;
    std::filesystem::path cwd_;
    mutable std::map<std::filesystem::path, std::optional<std::vector<std::string>>> links_outside_;
    mutable std::map<std::filesystem::path, Reach> links_below_;
    mutable size_t walked_ = 0;
};

// Where a program runs, after the line's directory changes and its own;
// nullopt when that is not known or, unless `anywhere`, outside the allowed
// places. The line's cd, pushd and popd are taken as bash takes them
// (logical unless -P, CDPATH followed); a program's own changes (env -C,
// git -C) are the kernel's, physical. Defined in risk_directories.cpp.
class Directories {
public:
    Directories(const ShellScan& scan, const PlaceJudge& judge, bool anywhere = false);

    std::optional<std::filesystem::path> Of(const ShellWhere& where);
    // The path the kernel walks, links and all, to get there: where a
    // link on the way changes, so does the place.
    std::optional<std::filesystem::path> WayTo(const ShellWhere& where);

private:
    // Where the line is after its first n changes: the directory the
    // kernel resolves names from, and the shell's $PWD.
    struct Place {
        std::optional<std::filesystem::path> physical;
        std::optional<std::filesystem::path> logical;
        std::optional<std::filesystem::path> way;
    };

    std::optional<std::filesystem::path> At(size_t n);
    Place Step(size_t index);
    std::optional<std::filesystem::path> Physical(const std::filesystem::path& from, const std::string& text) const;
    std::optional<std::filesystem::path> Logical(const std::filesystem::path& pwd, const std::string& text) const;

    const ShellScan& scan_;
    const PlaceJudge& judge_;
    const bool anywhere_;
    std::vector<Place> at_;
};

// The patterns that read text whose effect shows only at run time, and
// inline code, each compiled once (risk_places.cpp).
struct TextPatterns {
    TextPatterns();
    Pattern destructive;
    Pattern changes_files;
    Pattern changes_attributes;
    Pattern builds_places;
    Pattern spawns;
};

// risk_places.cpp
bool command_text_outside(const std::string& text, const PlaceJudge& judge, bool dir_changed, bool variables_unknown);
std::string glob_directory(const std::string& text, size_t glob_at);
bool is_relative_text(const std::string& text);
size_t glob_of(const ShellWord& word, const std::string& text);
const TextPatterns& text_patterns();
bool found(const Pattern& pattern, const std::string& text);
bool any_place_outside(const std::string& command, const ShellScan& scan, const PlaceJudge& judge,
                       bool deletion_matched);
bool names_change_outside(const ShellScan& scan, const PlaceJudge& judge);
bool attributes_change_outside(const ShellScan& scan, const PlaceJudge& judge);
bool handed_text_reaches_outside(const ShellScan& scan, const PlaceJudge& judge);

// risk_git_links.cpp
// What a git command is to the links rule: a form that may write the work
// tree from a tree (a checkout, a merge, a pull, a clone, a reset --hard,
// ...), so any path may become a link; a form that writes a path its
// words name. An alias or a program git finds may be both.
inline constexpr unsigned kGitLaysLinks = 1u << 0;
inline constexpr unsigned kGitWritesNamed = 1u << 1;
unsigned git_link_role(const std::vector<GitWord>& args);
// For each of the line's git commands, whether a write before it may have
// gone through a link the line laid: a named write after a form that
// lays links (`roles`, one per git command) or after ln, or a copy or
// move whose source holds a link when the gate looks, or cannot be read.
std::vector<bool> writes_through_links(const ShellScan& scan, const std::vector<unsigned>& roles,
                                       Directories& directories, const PlaceJudge& judge);

// risk_remote_refs.cpp
int remote_refs_verdict(const ShellScan& scan, const PlaceJudge& judge, const std::vector<std::string>& roots,
                        CommandConfinement confinement);

}  // namespace orvex::risk_detail
