// The ordinary forms of git before a push, and their reading. Each option
// named here is one git takes as the form reads it: the check against git
// (git_ordinary_work_test.cpp) runs every one of them.
#include "gate/git_ordinary_work.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include "core/utils.h"
#include "gate/git_remote_reading.h"

namespace orvex {

namespace {

using V = GitOrdinaryValue;
using O = GitOrdinaryOperands;
using Options = std::vector<GitOrdinaryOption>;

// Options by name (space-separated) that take the same kind of value (none
// unless told), with a value for the check against git.
Options flags(const std::string& names, V value = V::None, const char* example = "") {
    // Splits the names on whitespace, so flags("q quiet") gives two options, "q" and "quiet", each
    // with the same value kind and example; a single-letter name is later matched only as a short
    // option and a longer one only as a long option.
    Options out;
    std::istringstream in(names);
    for (std::string name; in >> name;) out.push_back({name, value, example});
    return out;
}

// Takes the first list by value so it can append to it and return it, leaving both arguments
// untouched; calls nest to merge three or four lists.
Options joined(Options a, const Options& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What diff output the log family and diff share, none of which writes.
Options diff_output() {
    // Shared by show_options and the diff form. The Attached entries take a value only when it is
    // written after "=", as in "--stat=20".
    return joined(flags("shortstat numstat name-only name-status p patch no-color"),
                  {{"stat", V::Attached, "20"}, {"color", V::Attached, "never"}, {"word-diff", V::Attached, "plain"}});
}

// show walks no history: the log family's options but --graph.
Options show_options() {
    // "n" and "max-count" take a separate text value ("-n 3", "--max-count 3"). The log form
    // builds on this list and adds only "graph".
    return joined(joined(diff_output(), flags("n max-count", V::Text, "3")),
                  joined(flags("oneline all reverse first-parent merges no-merges abbrev-commit s"),
                         {{"decorate", V::Attached, "short"},
                          {"author", V::Text, "t"},
                          {"since", V::Text, "2000-01-01"},
                          {"until", V::Text, "2100-01-01"},
                          {"pretty", V::Attached, "oneline"},
                          {"date", V::Text, "iso"},
                          {"grep", V::Text, "c"}}));
}

// Both spellings of quiet, joined into most forms below.
const Options kQuiet = flags("q quiet");

// Each form lists its subcommand, its action (empty when the subcommand is read alone), its
// options, how its operands are read, two flags, and the writes string. ReadGitOrdinaryWork marks
// a form as only reading only when that last string is empty, except for branch and tag, which it
// judges by their options.
std::vector<GitOrdinaryForm> make_forms() {
    // Shared by bare "stash", which takes no operands, and "stash push", which takes paths.
    const Options stash_push =
        joined(kQuiet, joined(flags("u include-untracked k keep-index"), flags("m message", V::Text, "x")));
    return {
        // Listings.
        {"status", "",
         joined(flags("s short b branch long v verbose z show-stash ahead-behind no-ahead-behind"),
                {{"porcelain", V::Attached, "v1"}, {"ignored", V::Attached, "traditional"}}),
         O::Places, false, false, ""},
        {"log", "", joined(show_options(), flags("graph")), O::Places, false, true, ""},
        {"show", "", show_options(), O::Places, false, false, ""},
        {"diff", "", joined(diff_output(), flags("cached staged quiet exit-code check")), O::Places, false, false, ""},
        {"shortlog", "", flags("s n e summary numbered email"), O::Places, false, false, ""},
        // The branch HEAD names, read (symbolic-ref with HEAD alone).
        {"symbolic-ref", "", joined(kQuiet, {{"short", V::None, ""}}), O::HeadOnly, false, false, ""},
        {"rev-parse", "",
         joined(flags("abbrev-ref show-toplevel verify q is-inside-work-tree show-prefix"),
                {{"short", V::Attached, "7"}}),
         O::Places, false, false, ""},
        {"describe", "", joined(flags("tags always long"), {{"abbrev", V::Attached, "7"}}), O::Places, false, false,
         ""},
        {"ls-files", "", flags("o others m modified c cached d deleted z exclude-standard error-unmatch"), O::Places,
         false, false, ""},
        {"grep", "", joined(flags("n i l w E F count c cached"), {{"e", V::Text, "a"}}), O::Places, false, false, ""},
        {"reflog", "", {{"n", V::Text, "3"}}, O::Places, false, true, ""},
        {"reflog", "show", {{"n", V::Text, "3"}}, O::Places, false, true, ""},
        {"remote", "", flags("v verbose"), O::None, false, false, ""},
        // A remote added with its name and URL alone: what it stores
        // (the URL and the refspec into refs/remotes/<name>/).
        {"remote", "add", {}, O::NewName, false, false, "config"},
        {"remote", "get-url", flags("push all"), O::Places, false, false, ""},
        {"config", "",
         joined(flags("get get-all get-regexp l list global local show-origin z null bool"),
                joined(flags("f file", V::Place, "extra.cfg"), {{"type", V::Text, "bool"}, {"default", V::Text, "x"}})),
         O::ConfigRead, false, false, ""},
        // The work tree and the index.
        {"add", "", flags("A all u update N intent-to-add v verbose n dry-run f force"), O::Places, false, false, ""},
        {"rm", "", joined(kQuiet, flags("cached r f force n dry-run")), O::Places, false, false, ""},
        {"mv", "", flags("f force k n dry-run v verbose"), O::Places, false, false, ""},
        {"restore", "", joined(kQuiet, joined(flags("staged S worktree W"), flags("source s", V::Text, "HEAD"))),
         O::Places, false, false, ""},
        // Commits on the branch HEAD names.
        {"commit", "",
         joined(joined(kQuiet, joined(flags("a all amend no-edit v verbose s signoff allow-empty n no-verify"),
                                      flags("m message", V::Text, "x"))),
                joined(flags("F file", V::Place, "msg.txt"),
                       {{"author", V::Text, "o <o@o>"}, {"date", V::Text, "2000-01-01T00:00:00"}})),
         O::Places, true, false, "refs/heads/"},
        {"merge", "", joined(kQuiet, joined(flags("no-ff ff ff-only no-edit"), flags("m message", V::Text, "x"))),
         O::Places, true, false, "refs/heads/"},
        {"rebase", "",
         joined(kQuiet, joined(flags("autostash no-autostash f force-rebase"), {{"onto", V::Text, "main"}})), O::Places,
         true, false, "refs/heads/"},
        {"cherry-pick", "", flags("x s signoff ff"), O::Places, true, false, "refs/heads/"},
        {"revert", "", flags("no-edit s signoff"), O::Places, true, false, "refs/heads/"},
        {"reset", "", joined(kQuiet, flags("soft mixed hard keep merge")), O::Places, true, false, "refs/heads/"},
        // Branches and tags.
        {"switch", "", joined(kQuiet, flags("c create C force-create", V::Text, "topic")), O::Places, false, false,
         "refs/heads/ HEAD"},
        {"checkout", "", joined(kQuiet, flags("b B", V::Text, "topic")), O::Places, false, false, "refs/heads/ HEAD"},
        {"branch", "",
         joined(
             kQuiet,
             joined(flags("a all r remotes v verbose l list show-current no-track d delete"),
                    {{"contains", V::Text, "HEAD"}, {"sort", V::Text, "refname"}, {"format", V::Text, "%(refname)"}})),
         O::NewName, false, false, "refs/heads/"},
        {"tag", "",
         joined(joined(flags("a annotate l list"), flags("m message", V::Text, "x")),
                joined(flags("contains points-at", V::Text, "HEAD"), {{"sort", V::Text, "refname"}})),
         O::NewName, false, false, "refs/tags/"},
        // The stash.
        {"stash", "", stash_push, O::None, false, false, "refs/stash"},
        {"stash", "push", stash_push, O::Places, false, false, "refs/stash"},
        {"stash", "pop", joined(kQuiet, {{"index", V::None, ""}}), O::Places, false, false, "refs/stash"},
        {"stash", "apply", joined(kQuiet, {{"index", V::None, ""}}), O::Places, false, false, ""},
        {"stash", "drop", kQuiet, O::Places, false, false, "refs/stash"},
        {"stash", "list", {}, O::None, false, false, ""},
        {"stash", "show", joined(flags("p patch"), {{"stat", V::Attached, "20"}}), O::Places, false, false, ""},
        {"worktree", "list", flags("porcelain"), O::None, false, false, ""},
        // Other repositories.
        {"fetch", "", joined(kQuiet, flags("all prune p tags no-tags v verbose")), O::RemoteTracking, false, false,
         "refs/remotes/ refs/tags/"},
        {"pull", "", joined(kQuiet, flags("rebase r no-rebase ff-only ff no-ff v verbose autostash no-edit")),
         O::RemoteTracking, true, false, "refs/heads/ refs/remotes/ refs/tags/"},
        {"submodule", "update", kQuiet, O::Places, false, false, "modules/"},
        {"submodule", "status", kQuiet, O::Places, false, false, ""},
        // Repositories made elsewhere: what they store is read as the
        // repository the line makes (git_state_writes.cpp).
        {"clone", "",
         joined(joined(kQuiet, flags("bare n no-checkout single-branch no-tags")),
                joined(joined(flags("b branch", V::Text, "main"), flags("o origin", V::Text, "up")),
                       {{"depth", V::Text, "1"}})),
         O::Places, false, false, ""},
        {"init", "", joined(kQuiet, joined(flags("b initial-branch", V::Text, "main"), flags("bare"))), O::Places,
         false, false, ""},
    };
}

// Whether the word after an option's word was taken as its value: no
// option and no operand stands there.
bool took_next(const GitSubcommandWords& read, const GitOptionUse& use, size_t words) {
    // `use.word` is the index of the option's own word in the words after the subcommand. The
    // following word counts as taken when the word reader recorded it as neither an option nor an
    // operand. With "--color never", for example, "never" is consumed as the value.
    const size_t next = use.word + 1;
    if (next >= words) return false;
    const bool option =
        std::any_of(read.options.begin(), read.options.end(), [&](const GitOptionUse& o) { return o.word == next; });
    return !option && std::find(read.operands.begin(), read.operands.end(), next) == read.operands.end();
}

// A name a branch or tag is made under: one the shell and git read as it
// stands, or one only the shell completes that starts with such a name and
// stays one word ("v$(date +%Y%m%d)", "v$v"). git refuses names that leave
// refs/heads/ or refs/tags/, so what follows cannot reach another ref.
bool new_name_readable(const GitWord& word) {
    // A known text is judged whole. An unknown one is judged by its literal start, so "v$v" (start
    // "v") passes, while "$v" (empty start) and "-$x" (leading dash) are refused. So is a word the
    // shell may split or one that holds an option.
    if (word.text) return GitBranchNameReadable(*word.text);
    const std::string& start = word.literal_start;
    return !word.may_split && word.option.empty() && !start.empty() && start[0] != '-' && start[0] != '+' &&
           start[0] != '.' && start.find_first_of(" \t\n*?[\\:~^'\"$`@") == std::string::npos &&
           start.find("..") == std::string::npos;
}

// Returns a pointer into the form's option list. The list lives in the static vector of
// GitOrdinaryForms, so the pointer stays valid. "-s" matches "s" but not "short", and "--short"
// matches "short" only.
const GitOrdinaryOption* find_option(const GitOrdinaryForm& form, const GitOptionUse& use) {
    for (const GitOrdinaryOption& option : form.options) {
        const bool long_name = option.name.size() > 1;
        if (use.is_long == long_name && use.name == option.name) return &option;
    }
    return nullptr;
}

// Matches by option name alone, whether the option was given short or long.
bool named(const GitSubcommandWords& read, const char* names) {
    return std::any_of(read.options.begin(), read.options.end(),
                       [&](const GitOptionUse& o) { return listed(names, o.name); });
}

}  // namespace

// Built once, on first use. The vector is never changed afterwards, so the form pointers that
// GitOrdinaryUse keeps stay valid.
const std::vector<GitOrdinaryForm>& GitOrdinaryForms() {
    static const std::vector<GitOrdinaryForm> forms = make_forms();
    return forms;
}

// nullopt means the line is not one of the ordinary forms as read here: an unknown subcommand, an
// unreadable word, an option not listed, a value where none belongs, or operands of the wrong
// shape.
std::optional<GitOrdinaryUse> ReadGitOrdinaryWork(const std::string& sub, const std::vector<GitWord>& rest) {
    const GitSubcommand* known = FindGitSubcommand(sub);
    if (!known) return std::nullopt;
    const auto& forms = GitOrdinaryForms();
    const GitSubcommandWords read = ReadGitSubcommandWords(known, rest);
    if (read.unknown) return std::nullopt;
    // A subcommand with actions (stash pop, remote add) reads its first
    // operand as the action.
    const bool actions = std::any_of(forms.begin(), forms.end(),
                                     [&](const GitOrdinaryForm& f) { return sub == f.sub && *f.action != '\0'; });
    std::string action;
    size_t first = 0;
    if (actions && !read.operands.empty()) {
        const auto& text = rest[read.operands.front()].text;
        // An action only the shell knows cannot pick a form.
        if (!text) return std::nullopt;
        action = *text;
        first = 1;
    }
    const auto form = std::find_if(forms.begin(), forms.end(),
                                   [&](const GitOrdinaryForm& f) { return sub == f.sub && action == f.action; });
    if (form == forms.end()) return std::nullopt;
    GitOrdinaryUse use;
    use.form = &*form;
    for (const GitOptionUse& given : read.options) {
        // A counting form accepts a short digit option such as "-3" without listing it.
        if (form->counts && !given.is_long && std::isdigit(static_cast<unsigned char>(given.name[0]))) continue;
        const GitOrdinaryOption* option = find_option(*form, given);
        if (!option) return std::nullopt;
        // None must come without a value, and Text and Place must have one. Place values, the
        // files of "config -f" and "commit -F", join the places the line touches.
        switch (option->value) {
            case GitOrdinaryValue::None:
                if (given.valued) return std::nullopt;
                break;
            case GitOrdinaryValue::Text:
            case GitOrdinaryValue::Place:
                if (!given.valued) return std::nullopt;
                if (option->value == GitOrdinaryValue::Place) use.places.push_back(given.value);
                break;
            // For an attached option, a value written with "=" is recorded as a place. If there is
            // no "=" but the reader still consumed the next word as the value, the line is
            // refused, since git would read that word as a separate word.
            case GitOrdinaryValue::Attached: {
                if (!given.valued) break;
                const auto& word = rest[given.word].text;
                if (word && word->find('=') != std::string::npos) {
                    use.places.push_back(given.value);
                } else if (took_next(read, given, rest.size())) {
                    // git takes no value here: the next word is a word of its own.
                    return std::nullopt;
                }
                break;
            }
        }
    }
    // Skips the action, so every index in `operands` below refers to an operand proper.
    const std::vector<size_t> operands(read.operands.begin() + static_cast<long>(first), read.operands.end());
    // What writes nothing but the index's refreshed stat data: the forms
    // that are meant to write nothing and touch neither the work tree nor
    // the index nor another repository, and branch and tag listings.
    const std::string form_name = sub + (action.empty() ? "" : " " + action);
    // "branch topic" creates a branch and does not count as reading, while "branch", "branch -v"
    // and "branch -l 'x*'" do. Any -d or --delete makes it count as not reading.
    if (form->operands == GitOrdinaryOperands::NewName && (sub == "branch" || sub == "tag")) {
        use.reads =
            !named(read, "d delete") &&
            (operands.empty() || named(read, "l list a all r remotes show-current contains points-at v verbose"));
    } else {
        // "stash apply" is checked by its full name, apart from the list.
        use.reads =
            *form->writes == '\0' && !listed("add rm mv restore clone init", form_name) && form_name != "stash apply";
    }
    // The operand's text, or nullopt when only the shell knows it. Places keep such entries as
    // they are.
    const auto text = [&](size_t n) {
        return rest[operands[n]].text;
    };
    switch (form->operands) {
        case GitOrdinaryOperands::None:
            // "remote" takes no operand beside its listing options.
            if (!operands.empty()) return std::nullopt;
            break;
        case GitOrdinaryOperands::Places:
            for (size_t n = 0; n < operands.size(); ++n) use.places.push_back(text(n));
            break;
        // When creating, the operands are a name and an optional start point. For example, "branch
        // topic main" records the index of "topic" in `rest` as `new_name` and records "main" as a
        // place, while a third operand refuses the line. "remote add origin <url>" is read the
        // same way. When listing or deleting, every operand is a place.
        case GitOrdinaryOperands::NewName:
            if (!named(read, "l list a all r remotes show-current contains points-at d delete")) {
                if (operands.size() > 2) return std::nullopt;
                if (!operands.empty() && !new_name_readable(rest[operands[0]])) return std::nullopt;
                if (!operands.empty()) use.new_name = operands[0];
                if (operands.size() == 2) use.places.push_back(text(1));
            } else {
                for (size_t n = 0; n < operands.size(); ++n) use.places.push_back(text(n));
            }
            break;
        // The first operand, the remote, is recorded as a place. Each later refspec with a colon
        // must either have an empty destination or one under refs/remotes/. So
        // "main:refs/remotes/origin/main" passes, "main:main" is refused, and a word with no colon
        // is not checked.
        case GitOrdinaryOperands::RemoteTracking:
            for (size_t n = 0; n < operands.size(); ++n) {
                const auto word = text(n);
                if (!word) return std::nullopt;
                if (n == 0) {
                    use.places.push_back(word);
                    continue;
                }
                const auto colon = word->find(':');
                if (colon == std::string::npos) continue;
                const std::string dst = word->substr(colon + 1);
                if (!dst.empty() && !starts_with(dst, "refs/remotes/")) return std::nullopt;
            }
            break;
        case GitOrdinaryOperands::HeadOnly:
            // Only the exact word HEAD, as in "symbolic-ref HEAD"; an unknown word is refused.
            if (operands.size() != 1 || text(0) != std::optional<std::string>("HEAD")) return std::nullopt;
            break;
        case GitOrdinaryOperands::ConfigRead:
            // Without a get or list option, exactly one operand is accepted, so "config user.name"
            // passes and "config user.name x" is refused.
            if (!named(read, "get get-all get-regexp l list") && operands.size() != 1) return std::nullopt;
            break;
    }
    return use;
}

bool GitOrdinarySetting(const std::string& key) {
    // Compares in lower case, so "User.Name" matches the "user." prefix. Keys are checked either
    // by one of the listed prefixes or by exact name.
    const std::string k = AsciiLower(key);
    for (const char* prefix : {"user.", "color.", "advice.", "pager."}) {
        if (starts_with(k, prefix)) return true;
    }
    return k == "core.pager" || k == "core.quotepath" || k == "init.defaultbranch" || k == "pull.rebase" ||
           k == "pull.ff" || k == "commit.gpgsign";
}

}  // namespace orvex
