// The table of git's subcommands checked against the installed git itself:
// each option `git <cmd> -h` prints takes a separate value, a value only
// attached ("--stat[=<n>]", "-w[<w>]") or none, and the table reads it so
// (a valued option it did not know would misplace every operand after
// it); and every name the table holds is a command git ships.
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gate/git_subcommands.h"
#include "support/child_capture.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

enum class Kind { None, Attached, Separate, Unreadable };

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::None:
            return "no value";
        case Kind::Attached:
            return "a value only attached";
        case Kind::Separate:
            return "a value, attached or the next word";
        case Kind::Unreadable:
            return "a usage line this test cannot read";
    }
    return "";
}

// Rows whose -h git 2.39 cannot check, and why; none of them is run.
const std::map<std::string, const char*> kNotCheckable = {
    {"bisect", "its usage lists no options"},
    {"check-ref-format", "parses its words by hand; the usage lists no options"},
    {"credential", "parses its words by hand"},
    {"diff", "diff options are parsed by diff.c and revision.c, which -h does not list"},
    {"diff-files", "diff options are parsed by diff.c, which -h does not list"},
    {"diff-index", "diff options are parsed by diff.c, which -h does not list"},
    {"diff-tree", "diff options are parsed by diff.c, which -h does not list"},
    {"fast-import", "takes only --name=value, parsed by hand"},
    {"fetch-pack", "parses its words by hand"},
    {"filter-branch", "a shell script that does not stop at -h"},
    {"get-tar-commit-id", "takes no options"},
    {"http-fetch", "parses its words by hand"},
    {"http-push", "parses its words by hand"},
    {"index-pack", "parses its words by hand"},
    {"mailsplit", "parses its words by hand"},
    {"merge-index", "parses its words by hand"},
    {"mergetool", "a shell script that does not stop at -h"},
    {"pack-redundant", "parses its words by hand"},
    {"rev-list", "its usage is written by hand (\"--max-count=<n>\" takes the next word too)"},
    {"rev-parse", "parses its words by hand"},
    {"send-email", "shipped apart (Debian's git-email), often not installed"},
    {"submodule", "a shell script that parses by hand"},
    {"unpack-file", "takes no options"},
    {"unpack-objects", "parses its words by hand"},
    {"upload-archive", "takes no options"},
    {"var", "parses its words by hand"},
    {"bisect--helper", "a helper, its own row may do everything"},
    {"fsmonitor--daemon", "a helper with actions and no usage options"},
    {"merge-one-file", "a shell script run by merge-index"},
    {"merge-ours", "a strategy git runs, parses by hand"},
    {"merge-recursive", "a strategy git runs, parses by hand"},
    {"merge-recursive-ours", "a strategy git runs, parses by hand"},
    {"merge-recursive-theirs", "a strategy git runs, parses by hand"},
    {"merge-subtree", "a strategy git runs, parses by hand"},
    {"remote-ext", "a remote helper, its words are a URL"},
    {"remote-fd", "a remote helper, its words are a URL"},
    {"submodule--helper", "a helper, its own row may do everything"},
    {"upload-archive--writer", "a helper git runs"},
    {"web--browse", "a shell script that does not stop at -h"},
};

// Subcommands whose options are their actions' options (git remote add -h).
const std::map<std::string, std::vector<std::string>> kActions = {
    {"bundle", {"create", "verify", "list-heads", "unbundle"}},
    {"commit-graph", {"write", "verify"}},
    {"hook", {"run"}},
    {"maintenance", {"run", "start", "register", "unregister", "stop"}},
    {"multi-pack-index", {"write", "verify", "expire", "repack"}},
    {"notes", {"add", "copy", "append", "edit", "show", "merge", "remove", "prune", "get-ref", "list"}},
    {"reflog", {"expire", "delete", "exists"}},
    {"remote",
     {"add", "rename", "remove", "set-head", "set-branches", "get-url", "set-url", "show", "prune", "update"}},
    {"sparse-checkout", {"set", "init", "disable"}},
    {"stash", {"push", "save", "apply", "pop", "drop", "branch", "store", "show"}},
    {"worktree", {"add", "list", "lock", "move", "prune", "remove", "repair", "unlock"}},
};

struct UsageOption {
    std::string name;  // a letter, or a long name without dashes
    bool is_long = false;
    Kind kind = Kind::None;
};

// The option lines of parse-options' usage: four spaces, then
// "-x, --long <v>", "--long[=<v>]", "-x[<v>]", "--[no-]long" or "-NUM",
// then two spaces or the end of the line before the help text.
std::vector<UsageOption> ParseUsage(const std::string& text) {
    std::vector<UsageOption> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("    -", 0) != 0) continue;
        std::string usage = line.substr(4);
        usage = usage.substr(0, usage.find("  "));
        if (usage == "-NUM") {
            for (char c = '0'; c <= '9'; ++c) out.push_back({std::string(1, c), false, Kind::None});
            continue;
        }
        const auto kind_of = [](const std::string& arg) {
            if (arg.empty()) return Kind::None;
            if (arg[0] == '[') return Kind::Attached;
            if (arg[0] == ' ') return Kind::Separate;
            return Kind::Unreadable;
        };
        std::string rest = usage;
        std::string letter;
        if (usage.size() >= 2 && usage[1] != '-') {
            letter = usage.substr(1, 1);
            rest = usage.substr(2);
            if (rest.rfind(", ", 0) == 0) rest = rest.substr(2);
        }
        std::string long_name;
        if (rest.rfind("--", 0) == 0) {
            rest = rest.substr(2);
            if (rest.rfind("[no-]", 0) == 0) rest = rest.substr(5);
            size_t end = 0;
            while (end < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[end])) || rest[end] == '-')) {
                ++end;
            }
            long_name = rest.substr(0, end);
            rest = rest.substr(end);
        }
        const Kind kind = kind_of(rest);
        // git 2.39 prints reflog's "--single-worktree" with the byte 1 as its letter.
        if (!letter.empty() && std::isalnum(static_cast<unsigned char>(letter[0]))) {
            out.push_back({letter, false, kind});
        }
        if (!long_name.empty()) out.push_back({long_name, true, kind});
    }
    return out;
}

bool Listed(const char* list, const std::string& name) {
    return (std::string(" ") + list + " ").find(" " + name + " ") != std::string::npos;
}

Kind TableKind(const GitSubcommand& row, const UsageOption& option) {
    if (option.is_long) {
        if (Listed(row.optional_long, option.name)) return Kind::Attached;
        if (Listed(row.flag_long, option.name)) return Kind::None;
        if (Listed(row.valued_long, option.name)) return Kind::Separate;
        return Kind::None;
    }
    const char c = option.name[0];
    if (std::string(row.valued_short).find(c) != std::string::npos) return Kind::Separate;
    if (row.code_short == c) return row.code_optional ? Kind::Attached : Kind::Separate;
    if (std::string(row.optional_short).find(c) != std::string::npos) return Kind::Attached;
    if (std::string(row.flag_short).find(c) != std::string::npos) return Kind::None;
    return Kind::Unreadable;  // a letter the row does not list: its reading stops there
}

// A long flag whose name starts a valued one ("force", "force-create") is
// read as that one's abbreviation unless the row names it a flag.
bool StartsAValuedName(const GitSubcommand& row, const std::string& name) {
    std::istringstream names(row.valued_long);
    std::string valued;
    while (names >> valued) {
        if (valued != name && valued.rfind(name, 0) == 0) return true;
    }
    return false;
}

bool GitInstalled() {
    return test::RunAndCapture({"git", "--version"}).exit_code == 0;
}

#define REQUIRE_GIT()                                                                                  \
    do {                                                                                               \
        if (!GitInstalled()) {                                                                         \
            const char* ci = std::getenv("CI");                                                        \
            if (ci != nullptr && std::string(ci) == "true") FAIL() << "git is not installed under CI"; \
            GTEST_SKIP() << "git is not installed";                                                    \
        }                                                                                              \
    } while (false)

TEST(GitOptionKindsTest, EveryOptionGitListsIsReadAsGitReadsIt) {
    REQUIRE_GIT();
    test::TempDir tmp;
    const std::string repo = (tmp.path() / "repo").string();
    ASSERT_EQ(test::RunAndCapture({"git", "init", "-q", repo}).exit_code, 0);
    // Usage goes to standard output or error, by subcommand.
    const auto usage = [&](const std::string& sub, const std::string& action) {
        std::vector<std::string> args{"bash", "-c", "cd \"$0\" && git \"$@\" -h </dev/null 2>&1", repo, sub};
        if (!action.empty()) args.push_back(action);
        return test::RunAndCapture(args).output;
    };
    for (const GitSubcommand& row : GitSubcommandTable()) {
        if (kNotCheckable.count(row.name) != 0) continue;
        SCOPED_TRACE(std::string("git ") + row.name + " -h");
        std::vector<std::string> actions{""};
        if (const auto found = kActions.find(row.name); found != kActions.end()) {
            actions.insert(actions.end(), found->second.begin(), found->second.end());
        }
        std::map<std::pair<bool, std::string>, Kind> kinds;
        for (const std::string& action : actions) {
            const std::string text = usage(row.name, action);
            for (const UsageOption& option : ParseUsage(text)) {
                const auto [at, fresh] = kinds.emplace(std::make_pair(option.is_long, option.name), option.kind);
                EXPECT_TRUE(fresh || at->second == option.kind)
                    << (option.is_long ? "--" : "-") << option.name << " has two kinds across the actions";
            }
        }
        EXPECT_FALSE(kinds.empty()) << "git printed no options: list the row as not checkable, with why";
        for (const auto& [key, kind] : kinds) {
            const UsageOption option{key.second, key.first, kind};
            const std::string spelled = (option.is_long ? "--" : "-") + option.name;
            EXPECT_NE(kind, Kind::Unreadable) << spelled;
            const Kind table = TableKind(row, option);
            if (option.is_long && kind == Kind::None) {
                EXPECT_EQ(table, Kind::None) << spelled << ": git takes no value";
                if (StartsAValuedName(row, option.name)) {
                    EXPECT_TRUE(Listed(row.flag_long, option.name))
                        << spelled << " starts a valued option's name: list it among the flags";
                }
                continue;
            }
            EXPECT_EQ(table, kind) << spelled << ": git takes " << KindName(kind) << ", the table " << KindName(table);
        }
    }
}

// The log family's revision and diff options, which git parses by hand and
// -h does not list: an option the row says takes the next word does (the
// word after it is no revision), and every other option and letter the
// row lists does not.
TEST(GitOptionKindsTest, TheLogFamilysOptionsTakeTheNextWordAsTheRowSays) {
    REQUIRE_GIT();
    test::TempDir tmp;
    const std::string repo = (tmp.path() / "repo").string();
    ASSERT_EQ(test::RunAndCapture({"git", "init", "-q", repo}).exit_code, 0);
    ASSERT_EQ(test::RunAndCapture({"git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q",
                                   "--allow-empty", "-m", "x"})
                  .exit_code,
              0);
    for (const char* sub : {"log", "diff"}) {
        const GitSubcommand* row = FindGitSubcommand(sub);
        ASSERT_NE(row, nullptr);
        // "zzprobe" is no revision: git names it so unless an option took it.
        const auto takes_next = [&](const std::string& option) {
            const std::string out =
                test::RunAndCapture(
                    {"bash", "-c", "cd \"$0\" && rm -f zzprobe && git \"$@\" zzprobe -- 2>&1", repo, sub, option})
                    .output;
            if (out.rfind("usage:", 0) == 0) return std::optional<bool>();
            return std::optional<bool>(out.find("bad revision 'zzprobe'") == std::string::npos);
        };
        const auto check = [&](const std::string& option, bool valued) {
            const auto taken = takes_next(option);
            if (taken) {
                EXPECT_EQ(*taken, valued) << "git " << sub << " " << option;
            }
        };
        for (const char* list : {row->valued_long, row->optional_long, row->flag_long}) {
            std::istringstream names(list);
            std::string name;
            while (names >> name) check("--" + name, list == row->valued_long);
        }
        for (const char* list : {row->valued_short, row->optional_short, row->flag_short}) {
            for (const char* c = list; *c != '\0'; ++c) check(std::string("-") + *c, list == row->valued_short);
        }
    }
}

// Every command git lists is in the table or may do everything (absent);
// every name the table holds is one git ships, as a command or a helper.
TEST(GitOptionKindsTest, EveryTableNameIsACommandGitShips) {
    REQUIRE_GIT();
    const auto names = [](const char* kinds) {
        std::set<std::string> out;
        std::istringstream words(test::RunAndCapture({"git", std::string("--list-cmds=") + kinds}).output);
        std::string name;
        while (words >> name) out.insert(name);
        return out;
    };
    const std::set<std::string> commands = names("main,others,nohelpers");
    const std::set<std::string> with_helpers = names("main");
    ASSERT_FALSE(commands.empty());
    for (const std::string& name : commands) {
        if (FindGitSubcommand(name) == nullptr) {
            EXPECT_EQ(GitEffects(name), kGitMayDoEverything) << name;
        }
    }
    // Shipped in another package, or only by newer gits than Debian 12's.
    const std::set<std::string> shipped_apart{"send-email"};
    for (const GitSubcommand& row : GitSubcommandTable()) {
        const bool ships = commands.count(row.name) != 0 || with_helpers.count(row.name) != 0;
        EXPECT_TRUE(ships || shipped_apart.count(row.name) != 0)
            << row.name << ": git does not list it; a row for a name git lacks is read as git's own";
    }
}

}  // namespace
}  // namespace orvex
