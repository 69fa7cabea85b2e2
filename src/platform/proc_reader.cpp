#include "platform/proc_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/keeper_detail.h"
#include "platform/process_tree.h"

namespace orvex {

using keeper_detail::Readable;

namespace {

// What one level of a walk takes of a process's children; as the keeper's.
constexpr int kChildrenPerLevel = 1024;
constexpr size_t kListBytes = 65536;

}  // namespace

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
    TreeStat stat{};
    if (!tree_stat(pid, &stat)) return false;
    *out = {stat.state, stat.parent, stat.group, stat.start};
    return true;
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
    std::vector<char> list(kListBytes);
    std::vector<pid_t> found(kChildrenPerLevel);
    int unread = 0;
    const int count = tree_children(pid, list.data(), list.size(), found.data(), kChildrenPerLevel, &unread);
    return count > 0 ? std::vector<int>(found.begin(), found.begin() + count) : std::vector<int>();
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

namespace {

struct WalkState {
    const std::function<int(int, int, const ProcessStat&)>* visit;
    std::vector<HeldProcess>* kept;
    // Whether each process on the way down keeps its pidfd.
    std::vector<bool> keeping;
};

int VisitOne(void* context, pid_t pid, int pidfd, const TreeStat* stat) {
    auto* state = static_cast<WalkState*>(context);
    const int answer = (*state->visit)(pid, pidfd, {stat->state, stat->parent, stat->group, stat->start});
    state->keeping.push_back((answer & kKeepPidfd) != 0 && state->kept != nullptr);
    return (answer & kWalkBelow) != 0 ? 1 : 0;
}

int LeaveOne(void* context, pid_t pid, int pidfd, const TreeStat* stat) {
    auto* state = static_cast<WalkState*>(context);
    const bool keep = state->keeping.back();
    state->keeping.pop_back();
    if (!keep) return 0;
    HeldProcess held;
    held.pid = pid;
    held.stat = {stat->state, stat->parent, stat->group, stat->start};
    held.pidfd.reset(pidfd);
    state->kept->push_back(std::move(held));
    return 1;
}

}  // namespace

bool WalkBelow(int root, int root_pidfd, int depth, size_t most,
               const std::function<int(int pid, int pidfd, const ProcessStat& stat)>& visit,
               std::vector<HeldProcess>* kept) {
    if (root_pidfd < 0 || most == 0) return false;
    std::vector<char> list(kListBytes);
    std::vector<pid_t> found(static_cast<size_t>(depth) * kChildrenPerLevel);
    WalkState state{&visit, kept, {}};
    TreeWalk walk{};
    walk.visit = VisitOne;
    walk.leave = LeaveOne;
    walk.context = &state;
    walk.root_list_fd = -1;
    walk.adopts = 0;
    walk.list = list.data();
    walk.list_size = list.size();
    walk.found = found.data();
    walk.max_depth = depth;
    walk.max_children = kChildrenPerLevel;
    walk.max_visits = static_cast<int>(most);
    tree_walk(&walk, root, root_pidfd);
    return walk.incomplete == 0;
}

std::vector<KnownProcess> ProvenBelow(int root, int root_pidfd, size_t most) {
    std::vector<KnownProcess> found;
    WalkBelow(root, root_pidfd, kMaxWalkDepth, most, [&found](int pid, int, const ProcessStat& stat) {
        found.push_back({pid, stat.start});
        return kWalkBelow;
    });
    return found;
}

void FreezeBelow(int root, int root_pidfd, std::vector<HeldProcess>& held) {
    if (held.size() >= kMaxHeld) return;
    WalkBelow(
        root, root_pidfd, kMaxWalkDepth, kMaxHeld - held.size(),
        [](int, int pidfd, const ProcessStat&) {
            SignalThroughPidfd(pidfd, SIGSTOP);
            return kWalkBelow | kKeepPidfd;
        },
        &held);
}

}  // namespace orvex
