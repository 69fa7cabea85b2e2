// Where a push sends its refs, as git resolves the destination, and
// whether a push before another push writes refs there that the later one
// reads. (Which of the gate's git files does what: git_subcommands.h.)
#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/utils.h"
#include "gate/git_ordinary_work.h"
#include "gate/git_remote_call.h"
#include "gate/git_remote_reading.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

// The settings of the remotes and the URL rewrites of a configuration,
// read in one pass, so that a push that may go to any of thousands of
// remotes costs one pass over them, not one per remote. As git reads them
// (remote.c): a subsection is a remote's name as it stands ("*" names a
// remote called "*"; git has no wildcard there), and one that starts with
// "/" configures nothing, since git takes such a name as a path.
class RemoteSettings {
public:
    struct Remote {
        std::vector<std::string> pushurls, urls, push, mirror;
        bool unknown = false;  // a value only the shell knows, or none where one is needed
    };

    explicit RemoteSettings(const std::vector<GitConfigEntry>& entries) {
        for (const GitConfigEntry& e : entries) {
            const auto parts = SplitGitKey(e.key);
            if (!parts) continue;
            if (parts->section == "url" && (parts->name == "insteadof" || parts->name == "pushinsteadof")) {
                Rewrites& r = parts->name == "insteadof" ? instead_of_ : push_instead_of_;
                if (e.unknown || !e.value) {
                    r.unknown = true;
                    continue;
                }
                r.bases[*e.value].push_back(parts->subsection);
                r.lengths.insert(e.value->size());
                continue;
            }
            if (parts->section != "remote" || (!parts->subsection.empty() && parts->subsection[0] == '/')) continue;
            std::vector<std::string> Remote::*field = nullptr;
            if (parts->name == "pushurl") field = &Remote::pushurls;
            if (parts->name == "url") field = &Remote::urls;
            if (parts->name == "push") field = &Remote::push;
            if (parts->name == "mirror") field = &Remote::mirror;
            if (!field) continue;
            Remote& remote = remotes_[parts->subsection];
            if (e.unknown || !e.value) {
                remote.unknown = true;
            } else {
                (remote.*field).push_back(*e.value);
            }
        }
    }

    const Remote& Of(const std::string& name) const {
        static const Remote kNone;
        if (!name.empty() && name[0] == '/') return kNone;
        const auto found = remotes_.find(name);
        return found == remotes_.end() ? kNone : found->second;
    }

    // A URL as git rewrites it (alias_url): the base of the
    // url.<base>.<kind> setting whose value is the longest prefix of it
    // replaces that prefix; an empty value is a prefix of every URL. Where
    // bases tie, each counts. nullopt where such a setting cannot be read.
    std::optional<std::vector<std::string>> Rewritten(const std::string& url, bool push, bool* matched) const {
        const Rewrites& r = push ? push_instead_of_ : instead_of_;
        if (r.unknown) return std::nullopt;
        std::vector<std::string> out;
        // Each length some prefix has, longest first: one look-up each.
        for (auto length = r.lengths.rbegin(); length != r.lengths.rend() && out.empty(); ++length) {
            if (*length > url.size()) continue;
            const auto found = r.bases.find(url.substr(0, *length));
            if (found == r.bases.end()) continue;
            for (const std::string& base : found->second) out.push_back(base + url.substr(*length));
        }
        *matched = !out.empty();
        if (out.empty()) out.push_back(url);
        return out;
    }

private:
    struct Rewrites {
        std::unordered_map<std::string, std::vector<std::string>> bases;  // by prefix
        std::set<size_t> lengths;
        bool unknown = false;
    };
    std::unordered_map<std::string, Remote> remotes_;
    Rewrites instead_of_;
    Rewrites push_instead_of_;
};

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
    std::vector<std::string> merges;
    if (sub == "push") {
        urls = PushUrls(rest, read, call, &remotes, &merges);
    } else if (!read.operands.empty() && rest[read.operands.front()].text) {
        // send-pack and http-push take the URL as it stands.
        urls = std::vector<std::string>{*rest[read.operands.front()].text};
    }
    if (!urls) return true;
    if (std::none_of(urls->begin(), urls->end(), GitUrlOnThisMachine)) return false;
    // Into this machine, what it writes counts: refs other than branches
    // and tags, which a later push reads (refs/replace/*), or all of them.
    for (const GitOptionUse& use : read.options) {
        if (use.is_long && use.name.size() >= 2 && GitLongMayBe(use.name, "mirror all")) return true;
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
        const RemoteSettings settings(*entries);
        const bool named_refspecs = !refspecs.empty();
        for (const std::string& remote : remotes) {
            const RemoteSettings::Remote& of = settings.Of(remote);
            if (of.unknown) return true;
            for (const std::string& m : of.mirror) {
                if (!GitFalseValue({"", m, false})) return true;
            }
            if (!named_refspecs) refspecs.insert(refspecs.end(), of.push.begin(), of.push.end());
        }
        // Without refspecs, push.default may send the branch to its
        // upstream's ref ("" where that is not known).
        if (refspecs.empty()) {
            for (const std::string& merge : merges) {
                if (merge.empty()) return true;
                refspecs.push_back("HEAD:" + merge);
            }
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

void GitRemoteReader::NoteBranch(const std::string& sub, const std::vector<GitWord>& rest, const Call& call) {
    if (sub != "branch" && sub != "switch" && sub != "checkout") return;
    // A form off the list makes a later push ask on its own.
    if (!ReadGitOrdinaryWork(sub, rest)) return;
    const GitSubcommandWords read = ReadGitSubcommandWords(FindGitSubcommand(sub), rest);
    if (read.unknown) return;
    MadeBranch made;
    made.command_line = call.command_line;
    // Operands before "--" (checkout takes paths after it).
    std::vector<std::optional<std::string>> operands;
    for (const size_t n : read.operands) {
        if (std::any_of(rest.begin(), rest.begin() + static_cast<long>(n),
                        [](const GitWord& w) { return w.text == std::optional<std::string>("--"); })) {
            break;
        }
        operands.push_back(rest[n].text);
    }
    const bool dashes = operands.size() != read.operands.size();
    bool created = false;
    for (const GitOptionUse& o : read.options) {
        if (o.is_long ? o.name == "quiet" : o.name == "q") continue;
        const bool creates =
            sub == "switch" ? (o.is_long ? GitLongMayBe(o.name, "create force-create") : o.name == "c" || o.name == "C")
                            : sub == "checkout" && !o.is_long && (o.name == "b" || o.name == "B");
        // Listing, deleting or --no-track stores no upstream.
        if (!creates) return;
        created = true;
        made.name = o.value;
    }
    if (sub == "branch") {
        if (operands.empty()) return;
        made.name = operands[0];
        made.start = operands.size() > 1 ? operands[1] : std::optional<std::string>("HEAD");
    } else if (created) {
        made.start = operands.empty() ? std::optional<std::string>("HEAD") : operands[0];
    } else {
        // switch NAME, checkout NAME: where no branch NAME is, git makes it
        // from a remote's.
        if (operands.size() != 1 || dashes) return;
        made.name = made.start = operands[0];
        made.guessed = true;
    }
    made_branches_.push_back(std::move(made));
}

// The upstreams git stores for the branches ordinary forms of the line
// make (branch.c, setup_tracking), as remote and merge ref ("" where the
// ref is not known): under branch.autoSetupMerge (true unless set false),
// a start point that is a remote's remote-tracking ref tracks that remote
// (the remote whose fetch refspec writes it, its source the merge ref);
// switch or checkout of a name no branch has yet makes it from a remote's
// branch of that name; other values of the setting (always, inherit) may
// track the local repository (".") or the start's own upstream. Only the
// branches `branch` names count (all, where it is not known). nullopt
// where a name or a setting that decides it cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> GitRemoteReader::MadeUpstreams(
    const std::vector<GitConfigEntry>& entries, const std::optional<std::string>& branch) const {
    std::vector<std::pair<std::string, std::string>> out;
    if (made_branches_.empty()) return out;
    // What decides it, read in one pass: branch.autoSetupMerge (true, false
    // or another value that tracks), the fetch refspecs (remote, source,
    // destination) and the remotes branches track. nullopt where a value
    // cannot be read.
    struct Reading {
        std::optional<std::string> merge_setting;
        bool unknown = false;
        std::vector<std::array<std::string, 3>> fetches;
        std::vector<std::string> tracked;
    };
    const auto read = [](const std::vector<GitConfigEntry>& from, Reading& r) {
        for (const GitConfigEntry& e : from) {
            const auto parts = SplitGitKey(e.key);
            const bool setting = AsciiLower(e.key) == "branch.autosetupmerge";
            const bool fetch = parts && parts->section == "remote" && parts->name == "fetch" &&
                               !(!parts->subsection.empty() && parts->subsection[0] == '/');
            const bool tracks = parts && parts->section == "branch" && parts->name == "remote";
            if (!setting && !fetch && !tracks) continue;
            if (e.unknown || (!e.value && !setting)) {
                r.unknown = true;
                continue;
            }
            if (setting) {
                r.merge_setting = GitFalseValue(e) ? "false" : AsciiLower(e.value.value_or("true"));
            } else if (tracks) {
                r.tracked.push_back(*e.value);
            } else {
                std::string refspec = *e.value;
                if (!refspec.empty() && refspec[0] == '+') refspec.erase(0, 1);
                const auto colon = refspec.find(':');
                if (refspec.empty() || refspec[0] == '^' || colon == std::string::npos) continue;
                r.fetches.push_back({parts->subsection, refspec.substr(0, colon), refspec.substr(colon + 1)});
            }
        }
    };
    Reading files;
    read(entries, files);
    bool other = false;
    for (const MadeBranch& made : made_branches_) {
        if (branch && (!made.name || *made.name != *branch)) continue;
        if (!made.name || !made.start || files.unknown) return std::nullopt;
        Reading own;
        read(made.command_line, own);
        if (own.unknown) return std::nullopt;
        const std::string setting = own.merge_setting.value_or(files.merge_setting.value_or("true"));
        if (setting == "false") continue;
        const std::string& start = *made.start;
        std::vector<std::string> candidates;
        if (made.guessed) {
            candidates.push_back("refs/heads/" + start);
        } else if (starts_with(start, "refs/")) {
            candidates.push_back(start);
        } else {
            candidates = {"refs/" + start, "refs/remotes/" + start, "refs/remotes/" + start + "/HEAD"};
        }
        for (const Reading* r : {&files, &own}) {
            for (const auto& [remote, src, dst] : r->fetches) {
                // A guessed branch matches the source side, a start point the destination.
                const std::string& side = made.guessed ? src : dst;
                const std::string& other_side = made.guessed ? dst : src;
                const auto star = side.find('*');
                for (const std::string& c : candidates) {
                    if (star == std::string::npos) {
                        if (c == side) out.emplace_back(remote, made.guessed ? c : other_side);
                        continue;
                    }
                    const std::string pre = side.substr(0, star);
                    const std::string suf = side.substr(star + 1);
                    if (c.size() < pre.size() + suf.size() || c.compare(0, pre.size(), pre) != 0 ||
                        c.compare(c.size() - suf.size(), suf.size(), suf) != 0) {
                        continue;
                    }
                    std::string merge = other_side;
                    if (const auto at = merge.find('*'); at != std::string::npos) {
                        merge.replace(at, 1, c.substr(pre.size(), c.size() - pre.size() - suf.size()));
                    }
                    out.emplace_back(remote, made.guessed ? c : merge);
                }
            }
        }
        // always, inherit: the local repository, or the start's own upstream.
        if (!(setting == "true" || setting == "yes" || setting == "on" || setting == "1")) {
            other = true;
            for (const std::string& remote : own.tracked) out.emplace_back(remote, "");
        }
    }
    if (other) {
        out.emplace_back(".", "");
        for (const std::string& remote : files.tracked) out.emplace_back(remote, "");
    }
    return out;
}

// Where a push sends its refs, as git resolves it (remote.c): the
// repository its words name (the first operand, else --repo) or, where
// none is named, the default remote (branch.<current>.pushRemote, then
// remote.pushDefault, then branch.<current>.remote, then "origin"); that
// remote's pushurls with url.<base>.insteadOf applied, else its urls with
// url.<base>.pushInsteadOf applied where one matches, else insteadOf; a
// name no remote configures is a URL or a path itself. Settings come from
// the files git reads, what the line stores, its environment and -c, and
// the upstreams of the branches the line makes. Where the current branch
// is not certain, every branch's settings count; nullopt where a word or a
// setting that decides it cannot be read. `merges` gets the upstream refs
// of the branches that count ("" where one is not known).
std::optional<std::vector<std::string>> GitRemoteReader::PushUrls(const std::vector<GitWord>& rest,
                                                                  const GitSubcommandWords& read, Call& call,
                                                                  std::vector<std::string>* names,
                                                                  std::vector<std::string>* merges) {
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
    auto tracked = of_branch("remote");
    const auto made = MadeUpstreams(*entries, branch);
    const auto merged = of_branch("merge");
    if (!tracked || !made || !merged) return std::nullopt;
    if (merges) {
        merges->insert(merges->end(), merged->begin(), merged->end());
        for (const auto& upstream : *made) merges->push_back(upstream.second);
    }
    for (const auto& upstream : *made) tracked->push_back(upstream.first);

    // The remotes it may push to, each with whether git takes a name no
    // remote configures as a URL (a name the words or a setting give; not
    // the "origin" git falls back on, where it finds no destination). Each
    // once, however many branches name it.
    std::vector<std::pair<std::string, bool>> remotes;
    std::unordered_set<std::string> seen;
    const auto add = [&](const std::string& remote, bool given) {
        if (seen.insert(remote).second) remotes.emplace_back(remote, given);
    };
    if (named) {
        add(*named, true);
    } else {
        const auto push_remote = of_branch("pushremote");
        if (!push_remote) return std::nullopt;
        std::vector<std::string> defaults;
        for (const GitConfigEntry& e : *entries) {
            if (AsciiLower(e.key) != "remote.pushdefault") continue;
            if (e.unknown || !e.value) return std::nullopt;
            defaults.push_back(*e.value);
        }
        for (const std::string& r : *push_remote) add(r, true);
        // Where the branch is not known, a branch without a pushRemote
        // goes on to the levels below.
        if (push_remote->empty() || !branch) {
            for (const std::string& r : defaults) add(r, true);
            if (defaults.empty()) {
                for (const std::string& r : *tracked) add(r, true);
                if (tracked->empty() || !branch) add("origin", false);
            }
        }
    }

    const RemoteSettings settings(*entries);
    std::optional<std::optional<std::vector<GitLegacyRemote>>> legacy;
    std::vector<std::string> out;
    for (const auto& [remote, given] : remotes) {
        if (names) names->push_back(remote);
        const RemoteSettings::Remote& of = settings.Of(remote);
        if (of.unknown) return std::nullopt;
        const std::vector<std::string>& pushurls = of.pushurls;
        std::vector<std::string> urls = of.urls;
        if (pushurls.empty() && urls.empty()) {
            // The legacy remotes/ and branches/ files of the repository.
            if (!repository.git_dir.empty() && remote.find('/') == std::string::npos && remote != "." &&
                remote != "..") {
                if (!legacy) legacy = ReadLegacyRemotes(repository);
                if (!*legacy) return std::nullopt;
                for (const GitLegacyRemote& l : **legacy) {
                    if (l.name == remote) urls.insert(urls.end(), l.urls.begin(), l.urls.end());
                }
            }
            if (urls.empty() && given) urls.push_back(remote);
        }
        for (const std::string& url : pushurls) {
            bool matched = false;
            const auto each = settings.Rewritten(url, false, &matched);
            if (!each) return std::nullopt;
            out.insert(out.end(), each->begin(), each->end());
        }
        if (!pushurls.empty()) continue;
        for (const std::string& url : urls) {
            bool matched = false;
            auto each = settings.Rewritten(url, true, &matched);
            if (each && !matched) each = settings.Rewritten(url, false, &matched);
            if (!each) return std::nullopt;
            out.insert(out.end(), each->begin(), each->end());
        }
    }
    return out;
}

}  // namespace orvex
