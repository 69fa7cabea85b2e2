// The floor a confined shell gets beside its Landlock domain: a process
// with the filter (and whatever it starts) changes the limits, priority and
// scheduling of itself only, sets no set-ID bit and reaches no keyring. And what the filter leaves to Landlock: the
// calls the kernel checks as ptrace access, and signals, which a domain
// refuses towards any process outside it.
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/landlock.h"
#include "platform/process.h"
#include "support/landlock_required.h"
#include "support/process_standing.h"
#include "support/temp_dir.h"

extern "C" {
#include "platform/process_limits_filter.h"
}

namespace orvex {
namespace {

// 0, or -errno: what a call in a child returned.
long Result(long returned) {
    return returned < 0 ? -errno : 0;
}

// Runs `body` in a forked child that writes its results (up to 64) to the
// returned vector; the child does nothing but system calls.
template <typename Body>
std::vector<long> InChild(Body body) {
    int results[2];
    EXPECT_EQ(::pipe2(results, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        long out[64];
        const int count = body(out);
        (void)!::write(results[1], out, sizeof(long) * static_cast<size_t>(count));
        ::_exit(0);
    }
    ::close(results[1]);
    std::vector<long> got(64);
    size_t have = 0;
    for (ssize_t n;
         (n = ::read(results[0], reinterpret_cast<char*>(got.data()) + have, got.size() * sizeof(long) - have)) > 0;) {
        have += static_cast<size_t>(n);
    }
    ::close(results[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    got.resize(have / sizeof(long));
    return got;
}

constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioWhoPgrp = 2;
constexpr int kIoprioIdle = 3 << 13;

struct SchedAttr {
    uint32_t size = sizeof(SchedAttr);
    uint32_t policy = SCHED_BATCH;
    uint64_t flags = 0;
    int32_t nice = 0;
    uint32_t priority = 0;
    uint64_t runtime = 0, deadline = 0, period = 0;
};

// What the filter does with a call on the caller itself.
enum class OnSelf {
    kAllowed,
    kRefused,  // it names a group, or a pidfd
    kPassed,   // the kernel may still refuse it (perf_event_paranoid)
};

// One call of the kind the filter holds, on `pid` (0: the caller itself).
struct LimitsCall {
    const char* name;
    long (*call)(pid_t pid);
    OnSelf on_self;
};

volatile long g_word = 1;

// What a caller may set without privilege (no CAP_SYS_NICE or
// CAP_SYS_RESOURCE, as for a user who is not root): its own nice value or a
// higher one, limits no higher than its own, and CPUs it may already use.
// The calls on the other process then fail only where the filter refuses
// them, and those on the caller itself pass whoever runs the test.
int OwnNice() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    return errno == 0 ? nice : 0;
}

int RaisedNice() {
    return std::min(OwnNice() + 1, 19);
}

rlimit LoweredFileLimit() {
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    return {std::min<rlim_t>(own.rlim_cur, 64), std::min<rlim_t>(own.rlim_max, 64)};
}

int AnOwnCpu() {
    cpu_set_t own;
    CPU_ZERO(&own);
    if (::sched_getaffinity(0, sizeof own, &own) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &own)) return cpu;
        }
    }
    return 0;
}

const LimitsCall kLimitsCalls[] = {
    {"prlimit64 setting a limit",
     [](pid_t pid) {
         const rlimit lower = LoweredFileLimit();
         return Result(::prlimit(pid, RLIMIT_NOFILE, &lower, nullptr));
     },
     OnSelf::kAllowed},
    {"setpriority of a process",
     [](pid_t pid) { return Result(::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), RaisedNice())); },
     OnSelf::kAllowed},
    {"setpriority of a process group",
     [](pid_t pid) { return Result(::setpriority(PRIO_PGRP, static_cast<id_t>(::getpgid(pid)), RaisedNice())); },
     OnSelf::kRefused},
    {"sched_setaffinity",
     [](pid_t pid) {
         cpu_set_t cpus;
         CPU_ZERO(&cpus);
         CPU_SET(AnOwnCpu(), &cpus);
         return Result(::sched_setaffinity(pid, sizeof cpus, &cpus));
     },
     OnSelf::kAllowed},
    {"sched_setscheduler",
     [](pid_t pid) {
         const sched_param param{};
         return Result(::sched_setscheduler(pid, SCHED_BATCH, &param));
     },
     OnSelf::kAllowed},
    {"sched_setparam",
     [](pid_t pid) {
         const sched_param param{};
         return Result(::sched_setparam(pid, &param));
     },
     OnSelf::kAllowed},
    {"sched_setattr",
     [](pid_t pid) {
         SchedAttr attr;
         attr.nice = OwnNice();
         return Result(::syscall(SYS_sched_setattr, pid, &attr, 0));
     },
     OnSelf::kAllowed},
    {"ioprio_set of a process",
     [](pid_t pid) { return Result(::syscall(SYS_ioprio_set, kIoprioWhoProcess, pid, kIoprioIdle)); },
     OnSelf::kAllowed},
    {"ioprio_set of a process group",
     [](pid_t pid) { return Result(::syscall(SYS_ioprio_set, kIoprioWhoPgrp, ::getpgid(pid), kIoprioIdle)); },
     OnSelf::kRefused},
    {"process_madvise",
     [](pid_t pid) {
         const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid != 0 ? pid : ::getpid(), 0));
         const long page = ::sysconf(_SC_PAGESIZE);
         iovec range{reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(&g_word) & ~(page - 1)),
                     static_cast<size_t>(page)};
         const long result = Result(::syscall(SYS_process_madvise, pidfd, &range, 1, MADV_COLD, 0));
         ::close(pidfd);
         return result;
     },
     OnSelf::kRefused},
    {"perf_event_open",
     [](pid_t pid) {
         perf_event_attr attr{};
         attr.size = sizeof attr;
         attr.type = PERF_TYPE_SOFTWARE;
         attr.config = PERF_COUNT_SW_DUMMY;
         attr.exclude_kernel = 1;
         const long fd = ::syscall(SYS_perf_event_open, &attr, pid, -1, -1, 0);
         if (fd >= 0) ::close(static_cast<int>(fd));
         return Result(fd);
     },
     OnSelf::kPassed},
};
constexpr int kLimitsCallCount = sizeof kLimitsCalls / sizeof kLimitsCalls[0];

// A child with the filter runs every call on a stranger (a process of its
// own group) and on itself, in a process it forks after installing the
// filter: the stranger stays as it was, the child changes itself, and
// reading the stranger's limits stays free.
TEST(ProcessLimitsFilterTest, ChangesOnlyTheCallersOwnLimitsAndScheduling) {
    SpawnOptions options;
    options.args = {"sleep", "31536101"};
    options.new_process_group = true;
    ChildProcess stranger = SpawnChild(options);
    ASSERT_TRUE(stranger);
    const pid_t target = stranger.Pid();
    const std::string before = test::ProcessStanding(target);

    const std::vector<long> got = InChild([&](long* out) {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || install_process_limits_filter() != 0) {
            out[0] = -errno;
            return 1;
        }
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            ::waitpid(grandchild, nullptr, 0);
            ::_exit(0);
        }
        // A group of its own: the calls on its own group reach no other.
        ::setpgid(0, 0);
        out[0] = 0;
        int at = 1;
        for (const LimitsCall& call : kLimitsCalls) out[at++] = call.call(target);
        rlimit read{};
        out[at++] = Result(::prlimit(target, RLIMIT_NOFILE, nullptr, &read));
        for (const LimitsCall& call : kLimitsCalls) out[at++] = call.call(0);
        return at;
    });
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got[0], 0) << "the filter was not installed: " << std::strerror(static_cast<int>(-got[0]));
    ASSERT_EQ(got.size(), 2u + 2 * kLimitsCallCount);
    for (int i = 0; i < kLimitsCallCount; ++i) {
        const LimitsCall& call = kLimitsCalls[i];
        EXPECT_EQ(got[1 + i], -EPERM) << call.name << " on another process";
        const long on_self = got[2 + kLimitsCallCount + i];
        if (call.on_self == OnSelf::kPassed) {
            EXPECT_NE(on_self, -EPERM) << call.name << " on itself";
        } else {
            EXPECT_EQ(on_self, call.on_self == OnSelf::kRefused ? -EPERM : 0) << call.name << " on itself";
        }
    }
    EXPECT_EQ(got[1 + kLimitsCallCount], 0) << "reading another process's limits";
    EXPECT_EQ(test::ProcessStanding(target), before);
}

#if defined(__x86_64__)
// A call of the i386 ABI from this 64-bit process (no pointer fits it).
long CallI386(long number, long a, long b) {
    long returned;
    __asm__ volatile("int $0x80" : "=a"(returned) : "a"(number), "b"(a), "c"(b) : "memory", "r8", "r9", "r10", "r11");
    return returned;
}

// The same mode and keyring rules hold in each ABI the processor runs: the
// numbers of x32 (this kernel may not run x32 calls; the filter sees them
// first) and of i386, where the kernel runs it (a probe in a child: without
// ia32 emulation the call faults).
TEST(ProcessLimitsFilterTest, EveryAbiRefusesSetIdModesAndKeyrings) {
    test::TempDir dir;
    const std::string file = (dir.path() / "f").string();
    const int fd = ::open(file.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const bool runs_i386 = [] {
        const pid_t probe = ::fork();
        if (probe == 0) {
            // The fault ends the probe quietly, before a sanitizer reports it.
            struct sigaction quiet {};
            quiet.sa_handler = [](int) {
                ::_exit(1);
            };
            ::sigaction(SIGSEGV, &quiet, nullptr);
            ::_exit(CallI386(20 /* getpid */, 0, 0) > 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(probe, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    constexpr long kX32 = 0x40000000;
    const std::vector<long> got = InChild([&](long* out) {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || install_process_limits_filter() != 0) return 0;
        int at = 0;
        out[at++] = Result(::syscall(SYS_fchmod, fd, 04700));
        out[at++] = Result(::syscall(kX32 | SYS_fchmod, fd, 02700));
        out[at++] = Result(::syscall(kX32 | SYS_keyctl, 0, -3, 0));
        out[at++] = Result(::syscall(SYS_fchmod, fd, 0700));
        if (runs_i386) {
            out[at++] = CallI386(94 /* fchmod */, fd, 04700);
            out[at++] = CallI386(288 /* keyctl */, 0, -3);
            out[at++] = CallI386(94, fd, 0640);
        }
        return at;
    });
    ::close(fd);
    ASSERT_EQ(got.size(), runs_i386 ? 7u : 4u) << "the filter was not installed";
    EXPECT_EQ(got[0], -EPERM);
    EXPECT_EQ(got[1], -EPERM) << "x32";
    EXPECT_EQ(got[2], -ENOSYS) << "x32";
    EXPECT_EQ(got[3], 0) << "an ordinary mode";
    if (!runs_i386) {
        std::printf("i386 calls do not run on this kernel: only x86-64 and x32 numbers were tried\n");
        return;
    }
    EXPECT_EQ(got[4], -EPERM) << "i386";
    EXPECT_EQ(got[5], -ENOSYS) << "i386";
    EXPECT_EQ(got[6], 0) << "i386, an ordinary mode";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}
#endif

// ---------------------------------------------------------------------------
// What Landlock refuses across domains by itself

// A call that reaches into another process, each checked by the kernel as
// ptrace access, or a signal (scoped from Landlock ABI 6). Not so
// process_madvise and, for a holder of CAP_PERFMON, perf_event_open: the
// filter holds those.
struct ReachingCall {
    const char* name;
    long (*call)(pid_t pid, int pidfd);
    bool signal;
};

const ReachingCall kReachingCalls[] = {
    {"process_vm_writev",
     [](pid_t pid, int) {
         long word = 1;
         iovec local{&word, sizeof word};
         iovec remote{const_cast<long*>(&g_word), sizeof word};
         return Result(::process_vm_writev(pid, &local, 1, &remote, 1, 0));
     },
     false},
    {"pidfd_getfd",
     [](pid_t, int pidfd) {
         const long fd = ::syscall(SYS_pidfd_getfd, pidfd, 0, 0);
         if (fd >= 0) ::close(static_cast<int>(fd));
         return Result(fd);
     },
     false},
    {"migrate_pages",
     [](pid_t pid, int) {
         unsigned long nodes = 1;
         return Result(::syscall(SYS_migrate_pages, pid, 8 * sizeof nodes, &nodes, &nodes));
     },
     false},
    {"move_pages",
     [](pid_t pid, int) {
         void* page = const_cast<long*>(&g_word);
         int status = 0;
         return Result(::syscall(SYS_move_pages, pid, 1, &page, nullptr, &status, 0));
     },
     false},
    {"kcmp", [](pid_t pid, int) { return Result(::syscall(SYS_kcmp, pid, ::getpid(), 0 /* KCMP_FILE */, 0, 0)); },
     false},
    {"get_robust_list",
     [](pid_t pid, int) {
         void* head = nullptr;
         size_t length = 0;
         return Result(::syscall(SYS_get_robust_list, pid, &head, &length));
     },
     false},
    {"kill", [](pid_t pid, int) { return Result(::kill(pid, SIGCONT)); }, true},
    {"tgkill", [](pid_t pid, int) { return Result(::syscall(SYS_tgkill, pid, pid, SIGCONT)); }, true},
    {"rt_sigqueueinfo",
     [](pid_t pid, int) {
         siginfo_t info{};
         info.si_signo = SIGCONT;
         info.si_code = SI_QUEUE;
         return Result(::syscall(SYS_rt_sigqueueinfo, pid, SIGCONT, &info));
     },
     true},
    {"rt_tgsigqueueinfo",
     [](pid_t pid, int) {
         siginfo_t info{};
         info.si_signo = SIGCONT;
         info.si_code = SI_QUEUE;
         return Result(::syscall(SYS_rt_tgsigqueueinfo, pid, pid, SIGCONT, &info));
     },
     true},
    {"pidfd_send_signal",
     [](pid_t, int pidfd) { return Result(::syscall(SYS_pidfd_send_signal, pidfd, SIGCONT, nullptr, 0)); }, true},
};
constexpr int kReachingCallCount = sizeof kReachingCalls / sizeof kReachingCalls[0];

// Each call, made on a process outside the caller's domain, is refused by
// Landlock alone, while the same call before the domain works: the filter
// need not hold these. A call this kernel does not offer the caller at all
// (no NUMA, say) proves nothing and is named.
TEST(ProcessLimitsFilterTest, LandlockRefusesTheCallsThatReachIntoAnotherProcess) {
    ORVEX_REQUIRE_LANDLOCK();
    test::TempDir dir;
    std::string error;
    const LandlockRuleset ruleset = LandlockRuleset::ForWrites({dir.path().string()}, "", &error);
    ASSERT_TRUE(ruleset.valid()) << error;

    const std::vector<long> got = InChild([&](long* out) {
        // The target is this child's own (a descendant, as Yama's ptrace
        // scope wants), forked before the domain; it ends when this child
        // lets go of its pipe, since no signal reaches it from inside.
        int hold[2];
        if (::pipe(hold) != 0) return 0;
        const pid_t target = ::fork();
        if (target == 0) {
            ::dup2(hold[0], 0);
            ::syscall(SYS_close_range, 1, ~0U, 0);
            char byte;
            (void)!::read(0, &byte, 1);
            ::_exit(0);
        }
        ::close(hold[0]);
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, target, 0));
        int at = 0;
        for (const ReachingCall& call : kReachingCalls) out[at++] = call.call(target, pidfd);
        out[at++] = RestrictSelfInChild(ruleset.fd()) ? 0 : -errno;
        for (const ReachingCall& call : kReachingCalls) out[at++] = call.call(target, pidfd);
        ::close(hold[1]);
        ::waitpid(target, nullptr, 0);
        return at;
    });
    ASSERT_EQ(got.size(), 1u + 2 * kReachingCallCount);
    ASSERT_EQ(got[kReachingCallCount], 0)
        << "not confined: " << std::strerror(static_cast<int>(-got[kReachingCallCount]));
    std::string not_offered;
    for (int i = 0; i < kReachingCallCount; ++i) {
        const ReachingCall& call = kReachingCalls[i];
        if (call.signal && LandlockAbiVersion() < kLandlockAbiScopes) continue;
        if (got[i] != 0) {
            not_offered += std::string(" ") + call.name + " (" + std::strerror(static_cast<int>(-got[i])) + ")";
            continue;
        }
        EXPECT_EQ(got[1 + kReachingCallCount + i], -EPERM) << call.name;
    }
    if (!not_offered.empty()) std::printf("not offered by this kernel:%s\n", not_offered.c_str());
}

}  // namespace
}  // namespace orvex
