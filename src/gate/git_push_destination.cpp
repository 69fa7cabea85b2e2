// Where a push sends its refs, as git resolves the destination, and
// whether a push before another push writes refs there that the later one
// reads. (Which of the gate's git files does what: git_subcommands.h.)
#include <algorithm>

#include "core/utils.h"
#include "gate/git_remote_call.h"
#include "gate/git_remote_reading.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A URL as git rewrites it (remote.c, alias_url): the base of the
// url.<base>.<kind> setting whose value is the longest prefix of it
// replaces that prefix. Where bases tie, each counts. nullopt where such a
// setting cannot be read.
std::optional<std::vector<std::string>> rewritten(const std::string& url, const std::vector<GitConfigEntry>& entries,
                                                  const char* kind, bool* matched) {
    size_t longest = 0;
    std::vector<std::string> out;
    for (const GitConfigEntry& e : entries) {
        const auto parts = SplitGitKey(e.key);
        if (!parts || parts->section != "url" || parts->name != kind) continue;
        if (e.unknown || !e.value) return std::nullopt;
        const std::string& prefix = *e.value;
        if (prefix.empty() || url.compare(0, prefix.size(), prefix) != 0 || prefix.size() < longest) continue;
        if (prefix.size() > longest) out.clear();
        longest = prefix.size();
        out.push_back(parts->subsection + url.substr(prefix.size()));
    }
    *matched = !out.empty();
    if (out.empty()) out.push_back(url);
    return out;
}

// Every value of the keys `matches` takes, in order; nullopt where one
// cannot be read.
template <typename Matches>
std::optional<std::vector<std::string>> values_of(const std::vector<GitConfigEntry>& entries, Matches matches) {
    std::vector<std::string> out;
    for (const GitConfigEntry& e : entries) {
        const auto parts = SplitGitKey(e.key);
        if (!parts || !matches(*parts)) continue;
        if (e.unknown || !e.value) return std::nullopt;
        out.push_back(*e.value);
    }
    return out;
}

}  // namespace

// A URL git reaches through a transport of its own ("host:path", "ssh://",
// "git://", "<helper>::") is another machine's business.
bool GitUrlOnThisMachine(const std::string& url) {
    const std::string lower = AsciiLower(url);
    const auto scheme = lower.find("://");
    if (scheme != std::string::npos) return lower.compare(0, scheme, "file") == 0;
    const auto colon = url.find(':');
    return colon == std::string::npos || colon == 0 || url.find('/') < colon;
}

bool GitRemoteReader::PushesHereOrUnknown(const std::vector<GitWord>& args, const std::optional<fs::path>& dir,
                                          const GitCallContext& context) {
    Call call = StartCall(dir, context);
    size_t at = 0;
    const bool read = ReadGlobalOptions(args, call, at);
    if (read && (call.ends || at >= args.size())) return false;
    if (!read || !args[at].text) return true;
    return PushGoesHereOrUnknown(*args[at].text, {args.begin() + static_cast<long>(at) + 1, args.end()}, call);
}

bool GitRemoteReader::PushGoesHereOrUnknown(const std::string& sub, const std::vector<GitWord>& rest, Call& call) {
    if (sub == "receive-pack") return true;
    if (sub != "push" && sub != "send-pack" && sub != "http-push") return false;
    const GitSubcommandWords read = ReadGitSubcommandWords(FindGitSubcommand(sub), rest);
    if (read.unknown) return true;
    // --repo beside operands: which word git takes for the repository and
    // which for refspecs is not one this reading settles.
    const bool repo_option = std::any_of(read.options.begin(), read.options.end(), [](const GitOptionUse& use) {
        return use.is_long && use.name.size() >= 2 && GitLongMayBe(use.name, "repo");
    });
    if (repo_option && !read.operands.empty()) return true;
    std::vector<std::string> remotes;
    std::optional<std::vector<std::string>> urls;
    if (sub == "push") {
        urls = PushUrls(rest, read, call, &remotes);
    } else if (!read.operands.empty() && rest[read.operands.front()].text) {
        // send-pack and http-push take the URL as it stands.
        urls = std::vector<std::string>{*rest[read.operands.front()].text};
    }
    if (!urls) return true;
    if (std::none_of(urls->begin(), urls->end(), GitUrlOnThisMachine)) return false;
    // Into this machine, what it writes counts: refs other than branches
    // and tags, which a later push reads (refs/replace/*), or all of them.
    for (const GitOptionUse& use : read.options) {
        if (use.is_long && use.name.size() >= 2 &&
            (GitLongMayBe(use.name, "mirror") || GitLongMayBe(use.name, "all"))) {
            return true;
        }
    }
    std::vector<std::string> refspecs;
    for (size_t n = 1; n < read.operands.size(); ++n) {
        const GitWord& w = rest[read.operands[n]];
        if (!w.text) return true;
        refspecs.push_back(*w.text);
    }
    if (sub == "push") {
        fs::path unused;
        auto entries = FileEntries(call, &unused);
        if (!entries) return true;
        entries->insert(entries->end(), call.command_line.begin(), call.command_line.end());
        for (const std::string& remote : remotes) {
            const auto of_remote = [&](const char* name) {
                return values_of(*entries, [&](const GitKeyParts& k) {
                    return k.section == "remote" && k.name == name && (k.subsection == remote || k.subsection == "*");
                });
            };
            const auto stored = of_remote("push");
            const auto mirror = of_remote("mirror");
            if (!stored || !mirror) return true;
            for (const std::string& m : *mirror) {
                if (!GitFalseValue({"", m, false})) return true;
            }
            refspecs.insert(refspecs.end(), stored->begin(), stored->end());
        }
    }
    return std::any_of(refspecs.begin(), refspecs.end(), [](std::string refspec) {
        if (!refspec.empty() && refspec[0] == '+') refspec.erase(0, 1);
        const auto colon = refspec.find(':');
        std::string dst = colon == std::string::npos ? refspec : refspec.substr(colon + 1);
        dst = dst.substr(0, dst.find('*'));
        if (dst == "HEAD" || (!starts_with(dst, "refs/") && dst.find('/') == std::string::npos)) return false;
        if (!starts_with(dst, "refs/")) return starts_with(dst, "replace");
        return !(starts_with(dst, "refs/heads/") || starts_with(dst, "refs/tags/") ||
                 starts_with(dst, "refs/remotes/") || starts_with(dst, "refs/notes/"));
    });
}

// Where a push sends its refs, as git resolves it (remote.c): the
// repository its words name (the first operand, else --repo) or, where
// none is named, the default remote (branch.<current>.pushRemote, then
// remote.pushDefault, then branch.<current>.remote, then "origin"); that
// remote's pushurls with url.<base>.insteadOf applied, else its urls with
// url.<base>.pushInsteadOf applied where one matches, else insteadOf; a
// name no remote configures is a URL or a path itself. Settings come from
// the files git reads, what the line stores, its environment and -c.
// Where the current branch is not certain, every branch's settings count;
// nullopt where a word or a setting that decides it cannot be read.
std::optional<std::vector<std::string>> GitRemoteReader::PushUrls(const std::vector<GitWord>& rest,
                                                                  const GitSubcommandWords& read, Call& call,
                                                                  std::vector<std::string>* names) {
    std::optional<std::string> named;
    if (!read.operands.empty()) {
        named = rest[read.operands.front()].text;
        if (!named) return std::nullopt;
    } else {
        for (const GitOptionUse& use : read.options) {
            if (!use.is_long || use.name.size() < 2 || !GitLongMayBe(use.name, "repo")) continue;
            if (!use.value) return std::nullopt;
            named = use.value;
        }
    }
    if (call.command_line_unknown) return std::nullopt;
    fs::path top;
    GitRepository repository;
    auto entries = FileEntries(call, &top, false, &repository);
    if (!entries) return std::nullopt;
    entries->insert(entries->end(), call.command_line.begin(), call.command_line.end());

    // The remotes it may push to, each with whether git takes a name no
    // remote configures as a URL (a name the words or a setting give; not
    // the "origin" git falls back on, where it finds no destination).
    std::vector<std::pair<std::string, bool>> remotes;
    if (named) {
        remotes.emplace_back(*named, true);
    } else {
        std::optional<std::string> branch;
        if (!call.context.head_unsure && !call.git_dir && !call.context.repository_made && call.dir) {
            branch = ReadCurrentBranch(*call.dir);
        }
        // Every value a level gives counts (a file included on a condition
        // may give one); the first level that gives any decides.
        const auto of_branch = [&](const char* name) {
            return values_of(*entries, [&](const GitKeyParts& k) {
                return k.section == "branch" && k.name == name && (!branch || k.subsection == *branch);
            });
        };
        const auto push_remote = of_branch("pushremote");
        const auto tracked = of_branch("remote");
        if (!push_remote || !tracked) return std::nullopt;
        std::vector<std::string> defaults;
        for (const GitConfigEntry& e : *entries) {
            if (AsciiLower(e.key) != "remote.pushdefault") continue;
            if (e.unknown || !e.value) return std::nullopt;
            defaults.push_back(*e.value);
        }
        for (const std::string& r : *push_remote) remotes.emplace_back(r, true);
        // Where the branch is not known, a branch without a pushRemote
        // goes on to the levels below.
        if (push_remote->empty() || !branch) {
            for (const std::string& r : defaults) remotes.emplace_back(r, true);
            if (defaults.empty()) {
                for (const std::string& r : *tracked) remotes.emplace_back(r, true);
                if (tracked->empty() || !branch) remotes.emplace_back("origin", false);
            }
        }
    }

    std::vector<std::string> out;
    for (const auto& candidate : remotes) {
        const std::string& remote = candidate.first;
        const bool given = candidate.second;
        if (names) names->push_back(remote);
        const auto of_remote = [&](const char* name) {
            return values_of(*entries, [&](const GitKeyParts& k) {
                return k.section == "remote" && k.name == name && (k.subsection == remote || k.subsection == "*");
            });
        };
        const auto pushurls = of_remote("pushurl");
        auto urls = of_remote("url");
        if (!pushurls || !urls) return std::nullopt;
        if (pushurls->empty() && urls->empty()) {
            // The legacy remotes/ and branches/ files of the repository.
            if (!repository.git_dir.empty() && remote.find('/') == std::string::npos && remote != "." &&
                remote != "..") {
                const auto legacy = ReadLegacyRemotes(repository);
                if (!legacy) return std::nullopt;
                for (const GitLegacyRemote& l : *legacy) {
                    if (l.name == remote) urls->insert(urls->end(), l.urls.begin(), l.urls.end());
                }
            }
            if (urls->empty() && given) urls->push_back(remote);
        }
        for (const std::string& url : *pushurls) {
            bool matched = false;
            const auto each = rewritten(url, *entries, "insteadof", &matched);
            if (!each) return std::nullopt;
            out.insert(out.end(), each->begin(), each->end());
        }
        if (!pushurls->empty()) continue;
        for (const std::string& url : *urls) {
            bool matched = false;
            auto each = rewritten(url, *entries, "pushinsteadof", &matched);
            if (each && !matched) each = rewritten(url, *entries, "insteadof", &matched);
            if (!each) return std::nullopt;
            out.insert(out.end(), each->begin(), each->end());
        }
    }
    return out;
}

}  // namespace orvex
