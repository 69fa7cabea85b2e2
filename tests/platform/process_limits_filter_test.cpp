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
// A call of the i386 ABI from this 64-bit process: its pointers must lie
// below 4 GiB (see LowText).
long CallI386(long number, long a, long b, long c = 0, long d = 0) {
    long returned;
    __asm__ volatile("int $0x80"
                     : "=a"(returned)
                     : "a"(number), "b"(a), "c"(b), "d"(c), "S"(d)
                     : "memory", "r8", "r9", "r10", "r11");
    return returned;
}

// Whether the kernel runs i386 calls (a probe in a child: without ia32
// emulation the call faults).
bool RunsI386() {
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
}

// A copy of `text` in memory below 4 GiB, where an i386 call can name it;
// never freed (a test's few paths).
const char* LowText(const std::string& text) {
    void* page =
        ::mmap(nullptr, text.size() + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    std::memcpy(page, text.c_str(), text.size() + 1);
    return static_cast<const char*>(page);
}

enum class Abi { X86_64, X32, I386 };

// A call that takes a mode, by where the mode goes; each ABI's number.
struct ModeCall {
    const char* name;
    long x86_64;
    long i386;
    // 0 (path, mode), 1 (fd, mode), 2 (dirfd, path, mode), 3 (path, flags,
    // mode), 4 (dirfd, path, flags, mode).
    int shape;
    bool makes;  // makes its file or folder (a new name each time)
    bool node;   // mknod's mode: a regular file's
};

const ModeCall kModeCalls[] = {
    {"chmod", SYS_chmod, 15, 0, false, false},    {"fchmod", SYS_fchmod, 94, 1, false, false},
    {"creat", SYS_creat, 8, 0, true, false},      {"mkdir", SYS_mkdir, 39, 0, true, false},
    {"mknod", SYS_mknod, 14, 0, true, true},      {"fchmodat", SYS_fchmodat, 306, 2, false, false},
    {"fchmodat2", 452, 452, 2, false, false},     {"mkdirat", SYS_mkdirat, 296, 2, true, false},
    {"mknodat", SYS_mknodat, 297, 2, true, true}, {"open", SYS_open, 5, 3, true, false},
    {"openat", SYS_openat, 295, 4, true, false},
};
constexpr int kModeCallCount = sizeof kModeCalls / sizeof kModeCalls[0];

// The same mode and keyring rules hold in each ABI the processor runs: the
// numbers of x32 (this kernel may not run x32 calls; the filter sees them
// first, so only a refusal tells) and of i386, where the kernel runs it.
// One row per call that takes a mode and ABI: a set-ID bit is refused, an
// ordinary mode is not; and keyctl is missing in each.
TEST(ProcessLimitsFilterTest, EveryAbiRefusesSetIdModesAndKeyrings) {
    test::TempDir dir;
    const std::string file = (dir.path() / "f").string();
    const int fd = ::open(file.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const bool runs_i386 = RunsI386();
    constexpr long kX32 = 0x40000000;
    constexpr long kAtFdcwd = -100;
    for (const Abi abi : {Abi::X86_64, Abi::X32, Abi::I386}) {
        const char* abi_name = abi == Abi::X86_64 ? "x86-64" : abi == Abi::X32 ? "x32" : "i386";
        if (abi == Abi::I386 && !runs_i386) {
            std::printf("i386 calls do not run on this kernel: only x86-64 and x32 numbers were tried\n");
            continue;
        }
        // Each call's paths: the file, and a new name for each attempt that
        // makes one; below 4 GiB for i386.
        std::vector<const char*> paths;
        for (const ModeCall& call : kModeCalls) {
            for (const char* attempt : {"set-id", "plain"}) {
                const std::string path =
                    call.makes ? (dir.path() / (std::string(abi_name) + "-" + call.name + "-" + attempt)).string()
                               : file;
                paths.push_back(LowText(path));
                ASSERT_NE(paths.back(), nullptr) << std::strerror(errno);
            }
        }
        const std::vector<long> got = InChild([&](long* out) {
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || install_process_limits_filter() != 0) return 0;
            const auto make = [&](long x86_64, long i386, long a, long b, long c, long d) {
                if (abi == Abi::I386) return CallI386(i386, a, b, c, d);
                const long returned = ::syscall((abi == Abi::X32 ? kX32 : 0) | x86_64, a, b, c, d);
                return returned < 0 ? -errno : returned;
            };
            int at = 0;
            for (int i = 0; i < kModeCallCount; ++i) {
                const ModeCall& call = kModeCalls[i];
                for (int attempt = 0; attempt < 2; ++attempt) {
                    const long mode = (attempt == 0 ? 04755 : 0755) | (call.node ? S_IFREG : 0);
                    const long path = reinterpret_cast<long>(paths[2 * i + attempt]);
                    const long creating = O_CREAT | O_WRONLY;
                    long returned = 0;
                    switch (call.shape) {
                        case 0:
                            returned = make(call.x86_64, call.i386, path, mode, 0, 0);
                            break;
                        case 1:
                            returned = make(call.x86_64, call.i386, fd, mode, 0, 0);
                            break;
                        case 2:
                            returned = make(call.x86_64, call.i386, kAtFdcwd, path, mode, 0);
                            break;
                        case 3:
                            returned = make(call.x86_64, call.i386, path, creating, mode, 0);
                            break;
                        default:
                            returned = make(call.x86_64, call.i386, kAtFdcwd, path, creating, mode);
                            break;
                    }
                    // A descriptor made is no error.
                    out[at++] = returned < 0 ? returned : 0;
                }
            }
            out[at++] = make(SYS_keyctl, 288, 0, -3, 0, 0);
            return at;
        });
        ASSERT_EQ(got.size(), 2u * kModeCallCount + 1) << abi_name << ": the filter was not installed";
        for (int i = 0; i < kModeCallCount; ++i) {
            SCOPED_TRACE(std::string(abi_name) + " " + kModeCalls[i].name);
            EXPECT_EQ(got[2 * i], -EPERM) << "a set-ID bit";
            // x32: the kernel may have no such ABI; the filter let it pass.
            if (abi == Abi::X32) {
                EXPECT_NE(got[2 * i + 1], -EPERM) << "an ordinary mode";
            } else {
                EXPECT_EQ(got[2 * i + 1], 0)
                    << "an ordinary mode: " << std::strerror(static_cast<int>(-got[2 * i + 1]));
            }
        }
        EXPECT_EQ(got[2 * kModeCallCount], -ENOSYS) << abi_name << " keyctl";
    }
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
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
