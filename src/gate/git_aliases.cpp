// The aliases of a git command, expanded once for every rule that reads
// them: git looks an alias up after its builtins, and where the files and
// the command line define one several times the last definition wins; here
// every definition counts, each read as git splits it.
// (Which of the gate's git files does what: git_subcommands.h.)
#include "gate/git_remote_call.h"
#include "gate/git_remote_reading.h"

#include "core/utils.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

// Aliases that expand to aliases: git stops at loops, this reading at a
// depth no real configuration reaches.
constexpr int kMaxAliasDepth = 8;
// Aliases one reader expands at most: every definition counts, so a few
// aliases defined many times could otherwise multiply without end.
constexpr size_t kMaxAliasExpansions = 256;

}  // namespace

std::optional<std::vector<GitRemoteReader::AliasUse>> GitRemoteReader::Aliases(const std::string& sub,
                                                                               const std::vector<GitWord>& rest,
                                                                               const Call& call, int depth,
                                                                               fs::path* top) {
    if (call.command_line_unknown) return std::nullopt;
    auto entries = FileEntries(call, top);
    if (!entries) return std::nullopt;
    entries->insert(entries->end(), call.command_line.begin(), call.command_line.end());
    const std::string key = "alias." + AsciiLower(sub);
    std::vector<AliasUse> out;
    for (const GitConfigEntry& entry : *entries) {
        if (AsciiLower(entry.key) != key) continue;
        // git refuses an empty alias; one only the shell knows may be anything.
        if (entry.unknown || !entry.value || entry.value->empty() || depth >= kMaxAliasDepth ||
            ++expansions_ > kMaxAliasExpansions) {
            return std::nullopt;
        }
        AliasUse use;
        if ((*entry.value)[0] == '!') {
            // Shell code, run from the top of the work tree with the
            // arguments after it.
            use.shell = true;
            use.code = entry.value->substr(1);
        } else {
            const auto words = SplitGitAlias(*entry.value);
            if (!words) return std::nullopt;
            for (const std::string& word : *words) use.words.push_back({word, false, "", ""});
            use.words.insert(use.words.end(), rest.begin(), rest.end());
        }
        out.push_back(std::move(use));
    }
    return out;
}

}  // namespace orvex
