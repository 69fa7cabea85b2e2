// What /proc tells of processes: each one's state, parent, group and start
// time (/proc/<pid>/stat), and the children each lists. For telling what
// runs, and for proving a pidfd before it is used for a signal; a read that
// fails tells of no process, and proves nothing.
#pragma once

#include <algorithm>
#include <cstddef>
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

// The children /proc lists for `pid` (its main thread's, which holds
// what nearly every process forks).
std::vector<int> ChildrenOf(int pid);

// The processes below `pid`, as /proc's lists of children show them, at
// most kMaxLostNamed: for telling which may run on, never for a signal.
std::vector<int> ProcessesBelow(int pid);

// What runs below `keeper` now, each process proven by its parent, the
// keeper (alive still after the walk, through `keeper_pidfd`) first;
// empty when the keeper went meanwhile.
std::vector<KnownProcess> ProvenBelow(int keeper, int keeper_pidfd);

// A pidfd of `pid` proven to name a living process whose parent is one of
// `parents` and which `accept` takes, as /proc shows it after the pidfd was
// opened: while it lives its pid is its own.
template <typename Accept>
UniqueFd ProvenPidfd(int pid, const std::vector<int>& parents, Accept accept, ProcessStat* stat) {
    UniqueFd fd(OpenPidfd(pid));
    if (!fd.valid() || !ReadStat(pid, stat) || stat->state == 'Z') return UniqueFd();
    if (std::find(parents.begin(), parents.end(), stat->parent) == parents.end() || !accept(*stat)) return UniqueFd();
    if (!Alive(fd.get())) return UniqueFd();
    return fd;
}

// Freezes (SIGSTOP) what runs below `proven`, level by level, each child
// proven by its parent before it is signalled, adding its pidfd to `held`
// and its pid to `proven`: a tree frozen this way starts nothing unseen
// before it is killed.
void FreezeBelow(std::vector<int>& proven, std::vector<UniqueFd>& held);

}  // namespace orvex
