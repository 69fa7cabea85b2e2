// What /proc tells of processes, through the process tree's one reader
// (process_tree.h, the keeper's own): each one's state, parent, group and
// start time, the children of every one of its threads, and walks below a
// process that prove each process found by its parent before anything is
// done to it. What a read by number tells is for telling what runs; only a
// pidfd proven as the walks prove it is used for a signal.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/pidfd.h"

namespace orvex {

// A process seen below a keeper, by its pid and its start time (in clock
// ticks since boot, as /proc shows it): the pair names that process alone,
// so it can be proven again through a pidfd once the keeper is gone, with
// no descriptor held meanwhile.
struct KnownProcess {
    int pid;
    unsigned long long start;
};

// Processes named as running on at most.
constexpr size_t kMaxLostNamed = 64;
// Pidfds a walk that ends what runs keeps at most (to reap what comes to a
// host that inherits orphans), and the levels a walk follows (as the
// keeper's).
constexpr size_t kMaxHeld = 4 * kMaxLostNamed;
constexpr int kMaxWalkDepth = 64;
// Processes one walk reaches at most (as a round of the keeper's): what
// the engine notes of a session's processes, and ends below a process. A
// walk holds no more than the pidfds of its path meanwhile.
constexpr size_t kMaxWalked = 16384;

// What /proc/<pid>/stat tells of a process.
struct ProcessStat {
    char state = 0;
    int parent = 0;
    int group = 0;
    unsigned long long start = 0;  // clock ticks since boot
};

// A small file's text, up to a little beyond a MiB; empty when it cannot be
// opened.
std::string ReadSmallFile(const std::string& path);

// False when the process is gone (or its line unreadable).
bool ReadStat(int pid, ProcessStat* out);

// The state letter /proc shows for `pid` (T: stopped, t: traced); 0 when
// it is gone.
char ProcessState(int pid);

// The parent /proc shows for `pid`; 0 when it is gone or unreadable.
int ParentOf(int pid);

// Whether the process behind `pidfd` has not exited (a zombie has).
bool Alive(int pidfd);

// The children /proc lists for `pid`, every thread's: for telling only.
std::vector<int> ChildrenOf(int pid);

// The processes below `pid`, as /proc's lists of children show them, at
// most kMaxLostNamed: for telling which may run on where no pidfd of `pid`
// is held, never for a signal.
std::vector<int> ProcessesBelow(int pid);

// A process a walk proved, held by its pidfd: while it has not exited,
// its pid is its own.
struct HeldProcess {
    int pid = 0;
    ProcessStat stat;
    UniqueFd pidfd;
};

// What a walk's visitor answers for a process, as bits: read below it too,
// and keep its pidfd (handed to the walk's caller in `kept`).
constexpr int kWalkBelow = 1;
constexpr int kKeepPidfd = 2;

// Walks what runs below `root`, whose pidfd `root_pidfd` names it, depth
// first and parents first, up to `depth` levels and `most` processes: each
// process is proven the child of its parent through both pidfds (see
// process_tree.h) and only then handed to `visit` with its own pidfd (a
// root that has exited has no children: its pid may be another's). False
// when something could not be read or opened (descriptors ran out, say):
// what lay there was not reached.
bool WalkBelow(int root, int root_pidfd, int depth, size_t most,
               const std::function<int(int pid, int pidfd, const ProcessStat& stat)>& visit,
               std::vector<HeldProcess>* kept = nullptr);

// What runs below `root` now (held by `root_pidfd`), each process proven by
// its parent, parents first, at most `most`.
std::vector<KnownProcess> ProvenBelow(int root, int root_pidfd, size_t most = kMaxLostNamed);

// Ends what runs below `root` (held by `root_pidfd`, frozen by the caller
// first), each process proven by its parent and signalled through its own
// pidfd, round after round. Each process is frozen (SIGSTOP) before its
// children are read; one whose every thread was stopped already when the
// round reached it has no fork under way, so its list is whole: once the
// same holds for all below it, it is killed, after them. A tree of any size
// (up to kMaxWalked in a round) thus ends from the leaves up, and none of
// it is orphaned alive out of reach; the rounds are bounded, and the last
// kills what it reaches. `held` keeps the pidfds of up to kMaxHeld of
// those killed, for a host that inherits them to reap. False when the last
// round could not reach everything (no descriptor to be had, or beyond the
// bounds).
bool EndBelow(int root, int root_pidfd, std::vector<HeldProcess>& held);

}  // namespace orvex
