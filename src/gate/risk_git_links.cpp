// Links a line may lay before a push. git's own state is judged where the
// line's writes lead when the gate looks; a link laid by the line itself
// moves them. A git form that writes the work tree from a tree (a checkout,
// a merge, a pull, a clone, ...) may make any path a link, and so may ln:
// every named write after one, before the push, may land in git's state.
// A copy or a move that keeps links as links carries over those its
// sources hold: it counts where a source holds a link when the gate looks,
// or cannot be read.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/utils.h"
#include "gate/git_plain_layout.h"
#include "gate/git_subcommands.h"
#include "gate/risk_detail.h"
#include "platform/directory.h"

namespace orvex::risk_detail {

namespace fs = std::filesystem;

namespace {

// Entries looked at below the sources of one line's copies: past them,
// what a source holds is not known.
constexpr size_t kMaxWalkedEntries = 20000;

class LinkReading {
public:
    LinkReading(const ShellScan& scan, Directories& directories, const PlaceJudge& judge)
        : scan_(scan), directories_(directories), judge_(judge) {}

    // Whether a source of a copy may carry a link: one is there, or what
    // is there cannot be read.
    bool Carries(const ShellTarget& source) {
        const auto texts = shell_word_values(source.word, scan_);
        if (!texts) return true;
        for (const std::string& full : *texts) {
            if (full.empty()) continue;
            const std::string text = glob_directory(full, glob_of(source.word, full));
            const auto path = PathOf(source, text);
            if (!path) return true;
            const auto [known, fresh] = carries_.try_emplace(*path, false);
            if (fresh) known->second = Look(*path, source, text);
            if (known->second) return true;
        }
        return false;
    }

private:
    // Where a source text leads, its last name not followed.
    std::optional<std::string> PathOf(const ShellTarget& source, std::string text) {
        if (text.rfind("~/", 0) == 0) text = InheritedHomeDirectory() + text.substr(1);
        if (text[0] == '~') return std::nullopt;
        if (text[0] == '/') return text;
        std::optional<fs::path> dir = judge_.cwd();
        if (source.moved || !source.where.local.empty()) {
            dir = source.where_known ? directories_.Of(source.where) : std::nullopt;
        }
        if (!dir) return std::nullopt;
        return (*dir / path_from_utf8(text)).string();
    }

    bool Look(const std::string& path, const ShellTarget& source, const std::string& text) {
        const auto kind = EntryKindAt(path);
        // Nothing there yet: harmless only where the line itself makes it
        // by name (mkdir, a redirection), as what it is.
        if (!kind) return !MadeBefore(source, text);
        if (*kind == EntryKind::File) return false;
        if (*kind != EntryKind::Directory) return true;
        return GitFolderHoldsLink(path, budget_);
    }

    bool MadeBefore(const ShellTarget& source, const std::string& text) const {
        for (const auto* records : {&scan_.targets, &scan_.changes}) {
            for (const ShellTarget& made : *records) {
                if (made.step >= source.step || made.where.dirs != source.where.dirs) continue;
                const auto values = shell_word_values(made.word, scan_);
                if (values && std::find(values->begin(), values->end(), text) != values->end()) return true;
            }
        }
        return false;
    }

    const ShellScan& scan_;
    Directories& directories_;
    const PlaceJudge& judge_;
    size_t budget_ = kMaxWalkedEntries;
    std::map<std::string, bool> carries_;
};

}  // namespace

unsigned git_link_role(const std::vector<GitWord>& args) {
    constexpr unsigned kAny = kGitLaysLinks | kGitWritesNamed;
    const GitGlobalOptions global = ReadGitGlobalOptions(args);
    if (global.ends || global.command >= args.size()) return 0;
    if (global.unknown || !args[global.command].text) return kAny;
    const std::string& sub = *args[global.command].text;
    const GitSubcommand* known = FindGitSubcommand(sub);
    // An alias or a program git finds may be any form.
    if (known == nullptr) return kAny;
    const std::vector<GitWord> rest(args.begin() + static_cast<long>(global.command) + 1, args.end());
    const GitSubcommandWords read = ReadGitSubcommandWords(known, rest);
    if (read.unknown) return kAny;
    const auto any_option = [&](const char* longs, const char* shorts) {
        return !GitOptionValues(read, longs, shorts).empty();
    };
    const auto action = [&]() -> std::optional<std::string> {
        if (read.operands.empty()) return std::string();
        return rest[read.operands.front()].text;
    };
    // A form that names the paths it writes (mv's destination, restore's,
    // checkout's and stash's paths, the folder clone and init make, -C's,
    // an output file) writes through a link a form before it laid, as any
    // named write does. add only reads what it names, and refuses a path
    // beyond a link.
    const bool paths = std::any_of(rest.begin(), rest.end(), [](const GitWord& w) { return w.text == "--"; });
    const bool elsewhere = std::any_of(global.options.begin(), global.options.end(), [](const GitGlobalOption& o) {
        return o.kind == GitGlobalOption::Kind::Directory || o.kind == GitGlobalOption::Kind::GitDir;
    });
    const bool named =
        (listed("mv rm restore", sub) && !read.operands.empty()) ||
        (listed("checkout stash", sub) &&
         (paths || (read.operands.size() > 1 && (sub == "checkout" || action() == std::string("push"))))) ||
        (listed("clone init", sub) && (elsewhere || read.operands.size() > (sub == "clone" ? 1u : 0u))) ||
        any_option(known->file_long, known->file_short);
    const unsigned writes = named ? kGitWritesNamed : 0;
    if (sub == "clone") return writes | kGitLaysLinks;
    // Made and switched to where HEAD is: the work tree stays as it is.
    if (sub == "checkout" || sub == "switch") {
        const bool creates = sub == "checkout" ? any_option("", "bB") : any_option("create force-create", "cC");
        return writes | (creates && read.operands.empty() ? 0 : kGitLaysLinks);
    }
    if (sub == "reset") return writes | (any_option("hard merge keep", "") ? kGitLaysLinks : 0);
    if (sub == "stash") {
        const auto name = action();
        return writes | (!name || !listed("list show drop clear create store", *name) ? kGitLaysLinks : 0);
    }
    if (sub == "submodule") {
        const auto name = action();
        return writes | (!name || !(name->empty() || listed("status summary", *name)) ? kGitLaysLinks : 0);
    }
    // Deleting what the work tree holds makes no link.
    if (sub == "rm" || sub == "clean") return writes;
    return writes | (GitMay(sub, kGitWritesWorkTree) ? kGitLaysLinks : 0);
}

std::vector<bool> writes_through_links(const ShellScan& scan, const std::vector<unsigned>& roles,
                                       Directories& directories, const PlaceJudge& judge) {
    std::vector<bool> out(scan.git_calls.size(), false);
    // Where the line's named writes, and what may make a path a link, lie
    // in its order.
    std::vector<size_t> writes;
    for (const auto* records : {&scan.targets, &scan.changes, &scan.named_writes, &scan.attributes}) {
        for (const ShellTarget& record : *records) {
            if (!is_harmless_output(record.word.text) || record.word.unknown()) writes.push_back(record.step);
        }
    }
    std::vector<size_t> makers;
    for (size_t i = 0; i < scan.git_calls.size() && i < roles.size(); ++i) {
        if (roles[i] & kGitLaysLinks) makers.push_back(scan.git_calls[i].step);
        if (roles[i] & kGitWritesNamed) writes.push_back(scan.git_calls[i].step);
    }
    // The copies, where they lie and whether a source may carry a link.
    std::vector<std::pair<size_t, bool>> copies;
    LinkReading reading(scan, directories, judge);
    for (const ShellTarget& record : scan.link_copies) {
        if (record.makes_link) makers.push_back(record.step);
        if (!record.makes_link) copies.emplace_back(record.step, reading.Carries(record));
    }
    for (size_t i = 0; i < scan.git_calls.size(); ++i) {
        const ShellGitCall& call = scan.git_calls[i];
        // What runs before it: what was read before it, or, where it may
        // run after later commands, the whole line; and where commands
        // before it may run again after others, in any order among them.
        const bool ordered = call.in_order || !scan.reorders;
        const size_t before = ordered ? call.step : std::numeric_limits<size_t>::max();
        out[i] = std::any_of(makers.begin(), makers.end(),
                             [&](size_t maker) {
                                 return maker < before && std::any_of(writes.begin(), writes.end(), [&](size_t write) {
                                            return write < before && (scan.reorders || write > maker);
                                        });
                             }) ||
                 std::any_of(copies.begin(), copies.end(),
                             [&](const auto& copy) { return copy.first < before && copy.second; });
    }
    return out;
}

}  // namespace orvex::risk_detail
