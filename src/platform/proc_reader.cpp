#include "platform/proc_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/keeper_detail.h"
#include "platform/process_tree.h"

namespace orvex {

using keeper_detail::Readable;

namespace {

// What one level of a walk takes of a process's children: as many as a
// walk reaches (the engine is no subreaper: a child beyond them would be
// orphaned out of reach as its parent is killed), and a list of as many.
constexpr int kChildrenPerLevel = static_cast<int>(kMaxWalked);
constexpr size_t kListBytes = 9 * kMaxWalked;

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
    // What the visitor answered for each process on the way down.
    std::vector<int> answers;
};

int VisitOne(void* context, pid_t pid, int pidfd, const TreeStat* stat) {
    auto* state = static_cast<WalkState*>(context);
    const int answer = (*state->visit)(pid, pidfd, {stat->state, stat->parent, stat->group, stat->start});
    state->answers.push_back(answer);
    return (answer & kWalkBelow) != 0 ? 1 : 0;
}

HeldProcess Held(pid_t pid, int pidfd, const TreeStat* stat) {
    HeldProcess held;
    held.pid = pid;
    held.stat = {stat->state, stat->parent, stat->group, stat->start};
    held.pidfd.reset(pidfd);
    return held;
}

int LeaveOne(void* context, pid_t pid, int pidfd, const TreeStat* stat) {
    auto* state = static_cast<WalkState*>(context);
    const int answer = state->answers.back();
    state->answers.pop_back();
    if ((answer & kKeepPidfd) == 0 || state->kept == nullptr) return 0;
    state->kept->push_back(Held(pid, pidfd, stat));
    return 1;
}

// What an engine's walk reads through: left unset, as only what a level
// takes is ever touched.
struct Scratch {
    explicit Scratch(int depth)
        : depth(depth),
          list(std::make_unique_for_overwrite<char[]>(kListBytes)),
          found(std::make_unique_for_overwrite<pid_t[]>(static_cast<size_t>(depth) * kChildrenPerLevel)) {}
    int depth;
    std::unique_ptr<char[]> list;
    std::unique_ptr<pid_t[]> found;
};

// A walk of the engine's: it reads /proc's lists, and never adopts (the
// engine's own children are no session's).
TreeWalk Walk(const Scratch& scratch, size_t most, decltype(TreeWalk::visit) visit, decltype(TreeWalk::leave) leave,
              void* context) {
    TreeWalk walk{};
    walk.visit = visit;
    walk.leave = leave;
    walk.context = context;
    walk.root_list_fd = -1;
    walk.adopts = 0;
    walk.list = scratch.list.get();
    walk.list_size = kListBytes;
    walk.found = scratch.found.get();
    walk.max_depth = scratch.depth;
    walk.max_children = kChildrenPerLevel;
    walk.max_visits = static_cast<int>(most);
    return walk;
}

}  // namespace

bool WalkBelow(int root, int root_pidfd, int depth, size_t most,
               const std::function<int(int pid, int pidfd, const ProcessStat& stat)>& visit,
               std::vector<HeldProcess>* kept) {
    if (root_pidfd < 0 || most == 0) return false;
    WalkState state{&visit, kept, {}};
    const Scratch scratch(depth);
    TreeWalk walk = Walk(scratch, most, VisitOne, LeaveOne, &state);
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

namespace {

// Whether every thread of `pid` is stopped (or traced and held): none is in
// the midst of a fork whose child its list does not show yet. /proc's line
// of a process is its first thread's.
bool AllThreadsStopped(int pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return false;
    bool stopped = true;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string stat = ReadSmallFile(tasks + "/" + entry->d_name + "/stat");
        const size_t close = stat.rfind(')');
        const char state = close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
        if (state != 'T' && state != 't') stopped = false;
    }
    ::closedir(dir);
    return stopped;
}

struct Ending {
    // On the way down: whether all seen so far below each process (and the
    // process itself) was stopped when the round reached it.
    std::vector<bool> whole;
    // Past the rounds' settling: what is reached is killed, stopped or not.
    bool settled = false;
    // The last round: a walk cut short by its bound kills what it reached
    // all the same.
    bool last = false;
    bool ran = false;
    size_t killed = 0;
    const TreeWalk* walk = nullptr;
    size_t keep = 0;
    std::vector<HeldProcess>* held = nullptr;
};

// Whether the walk stopped at its bound: what lies beyond was not reached.
bool CutShort(const TreeWalk& walk) {
    return walk.max_visits > 0 && walk.visits >= walk.max_visits;
}

int FreezeOne(void* context, pid_t pid, int pidfd, const TreeStat* stat) {
    auto* ending = static_cast<Ending*>(context);
    const bool stopped = (stat->state == 'T' || stat->state == 't') && (stat->threads == 1 || AllThreadsStopped(pid));
    SignalThroughPidfd(pidfd, SIGSTOP);
    if (!stopped) ending->ran = true;
    ending->whole.push_back(stopped || ending->settled);
    return 1;
}

int KillWhole(void* context, pid_t pid, int pidfd, const TreeStat* stat) {
    auto* ending = static_cast<Ending*>(context);
    const bool whole = ending->whole.back() && (ending->last || !CutShort(*ending->walk));
    ending->whole.pop_back();
    if (!whole) {
        if (!ending->whole.empty()) ending->whole.back() = false;
        return 0;
    }
    SignalThroughPidfd(pidfd, SIGKILL);
    ++ending->killed;
    if (ending->keep == 0) return 0;
    --ending->keep;
    ending->held->push_back(Held(pid, pidfd, stat));
    return 1;
}

}  // namespace

bool EndBelow(int root, int root_pidfd, std::vector<HeldProcess>& held) {
    // Bounded: a thread held in the kernel (a vfork's parent) never shows
    // stopped, and a stopped process must run to take its stop. A tree
    // beyond a walk's bound is ended a walk's worth a round, its parts
    // above what was not reached left for the next.
    constexpr int kRounds = 16;
    const auto settle = keeper_detail::Clock::now() + std::chrono::milliseconds(250);
    const Scratch scratch(kMaxWalkDepth);
    Ending ending;
    ending.keep = held.size() < kMaxHeld ? kMaxHeld - held.size() : 0;
    ending.held = &held;
    for (int round = 0;; ++round) {
        ending.settled = ending.settled || keeper_detail::Clock::now() >= settle;
        ending.ran = false;
        ending.killed = 0;
        TreeWalk walk = Walk(scratch, kMaxWalked, FreezeOne, KillWhole, &ending);
        ending.walk = &walk;
        tree_walk(&walk, root, root_pidfd);
        const bool cut_short = CutShort(walk);
        // Everything reached was killed: all of it was stopped (so read
        // whole), or the rounds have settled.
        if (!cut_short && (!ending.ran || ending.settled)) return walk.incomplete == 0;
        if (ending.last) return false;
        // The rounds go on while they end something; the last kills what
        // it reaches.
        ending.last = round + 2 >= kRounds || (cut_short && ending.settled && ending.killed == 0);
        if (!ending.settled) ::usleep(1000);
    }
}

}  // namespace orvex
