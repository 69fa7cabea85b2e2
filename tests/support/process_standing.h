// What another process could change about a process without touching its
// memory or sending it a signal: its nice value, scheduling policy, CPU
// affinity, I/O priority, OOM score adjustment and resource limits, as one
// text to compare before and after.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/write_file.h"

namespace orvex::test {

inline std::string ProcessStanding(int pid) {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(pid, sizeof cpus, &cpus);
    const std::string proc = "/proc/" + std::to_string(pid);
    return "nice " + std::to_string(nice) + ", policy " + std::to_string(::sched_getscheduler(pid)) + ", cpus " +
           std::to_string(CPU_COUNT(&cpus)) + ", ioprio " +
           std::to_string(::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, pid)) + ", oom_score_adj " +
           ReadFile(proc + "/oom_score_adj") + ReadFile(proc + "/limits");
}

}  // namespace orvex::test
