#include "platform/proc_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/keeper_detail.h"

namespace orvex {

using keeper_detail::Readable;

std::string ReadSmallFile(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > (1u << 20)) break;
    }
    return text;
}

bool ReadStat(int pid, ProcessStat* out) {
    const std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    // state, parent, group, then 16 fields up to the start time.
    return std::sscanf(stat.c_str() + close + 1,
                       " %c %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", &out->state,
                       &out->parent, &out->group, &out->start) == 4;
}

char ProcessState(int pid) {
    ProcessStat stat;
    return ReadStat(pid, &stat) ? stat.state : 0;
}

int ParentOf(int pid) {
    ProcessStat stat;
    return ReadStat(pid, &stat) ? stat.parent : 0;
}

bool Alive(int pidfd) {
    return !Readable(pidfd, 0);
}

std::vector<int> ChildrenOf(int pid) {
    std::vector<int> children;
    const std::string list =
        ReadSmallFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    const char* p = list.c_str();
    for (char* end = nullptr;; p = end) {
        const long child = std::strtol(p, &end, 10);
        if (end == p) break;
        if (child > 0) children.push_back(static_cast<int>(child));
    }
    return children;
}

std::vector<int> ProcessesBelow(int pid) {
    std::vector<int> found;
    std::vector<int> pending{pid};
    while (!pending.empty() && found.size() < kMaxLostNamed) {
        const int at = pending.back();
        pending.pop_back();
        for (const int child : ChildrenOf(at)) {
            if (found.size() >= kMaxLostNamed) break;
            found.push_back(child);
            pending.push_back(child);
        }
    }
    return found;
}

std::vector<KnownProcess> ProvenBelow(int keeper, int keeper_pidfd) {
    // Parents come before their children in the walk: each is proven by a
    // parent proven before it and found unchanged after it (its pid was its
    // own meanwhile), the keeper first, which must live still at the end.
    std::vector<KnownProcess> found;
    for (const int pid : ProcessesBelow(keeper)) {
        ProcessStat stat;
        if (!ReadStat(pid, &stat) || stat.state == 'Z') continue;
        if (stat.parent != keeper) {
            const auto parent = std::find_if(found.begin(), found.end(),
                                             [&stat](const KnownProcess& known) { return known.pid == stat.parent; });
            ProcessStat again;
            if (parent == found.end() || !ReadStat(parent->pid, &again) || again.start != parent->start) continue;
        }
        found.push_back({pid, stat.start});
    }
    if (!Alive(keeper_pidfd)) return {};
    return found;
}

void FreezeBelow(std::vector<int>& proven, std::vector<UniqueFd>& held) {
    std::vector<int> parents = proven;
    for (size_t round = 0; round < 64 && !parents.empty(); ++round) {
        std::vector<int> next;
        for (const int parent : parents) {
            for (const int child : ChildrenOf(parent)) {
                if (held.size() >= 4 * kMaxLostNamed) break;
                ProcessStat stat;
                UniqueFd fd = ProvenPidfd(
                    child, proven, [](const ProcessStat&) { return true; }, &stat);
                if (!fd.valid()) continue;
                SignalThroughPidfd(fd.get(), SIGSTOP);
                proven.push_back(child);
                next.push_back(child);
                held.push_back(std::move(fd));
            }
        }
        parents = std::move(next);
    }
}

}  // namespace orvex
