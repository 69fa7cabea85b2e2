// Running a test's body in a PID namespace of its own, where the test can
// steer which pid the next process gets (as a wrap-around of pids does by
// itself on a busy machine).
#pragma once

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/child_capture.h"
#include "support/write_file.h"

namespace orvex::test {

// The PID namespace this process runs in (/proc/self/ns/pid's target).
inline std::string PidNamespace() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/ns/pid", ec).string();
}

// Runs this test binary's `test_name` (a DISABLED_ test) in a new PID
// namespace with /proc of its own, setting `env_name` to the namespace it
// came from, so the test can tell it runs inside.
inline CapturedRun RunInOwnPidNamespace(const std::string& env_name, const std::string& test_name) {
    std::vector<std::string> args = {"unshare"};
    if (::geteuid() != 0) args.insert(args.end(), {"--user", "--map-root-user"});
    const std::string run_host = env_name + "='" + PidNamespace() + "' \"$0\" \"$@\"; exit $?";
    args.insert(args.end(), {"--pid", "--fork", "--mount-proc", "sh", "-c", run_host,
                             std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test_name,
                             "--gtest_also_run_disabled_tests"});
    return RunAndCapture(args);
}

// The next process this PID namespace starts gets `pid` when it is free.
inline bool SteerNextPid(int pid) {
    std::ofstream out("/proc/sys/kernel/ns_last_pid");
    out << pid - 1;
    out.close();
    return static_cast<bool>(out);
}

// Whether a process has ended: gone, or a zombie no one reaped yet.
inline bool Ended(int pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

// The pid a command wrote into `file`; 0 when there is none.
inline int ReadPid(const std::filesystem::path& file) {
    try {
        return std::stoi(ReadFile(file));
    } catch (const std::exception&) {
        return 0;
    }
}

// What a call's command writes with `echo $PPID $$ $!`: its call keeper,
// its shell (its group's id) and the job it left.
struct CallIds {
    int keeper = 0;
    int shell = 0;
    int job = 0;
};

inline CallIds ReadCallIds(const std::filesystem::path& file) {
    CallIds ids;
    std::istringstream(ReadFile(file)) >> ids.keeper >> ids.shell >> ids.job;
    return ids;
}

// An unrelated process of the user steered onto `pid` (a freed session id)
// that calls setsid and leaves a daemon (`sleep <seconds>`) in that
// session, as a double-forking daemon does. The daemon's pid; 0 when the
// process did not get `pid`.
inline int DaemonOnFreedId(int pid, const std::filesystem::path& dir, const std::string& seconds) {
    SpawnOptions taker;
    taker.args = {"setsid", "sh", "-c", "echo $$ > taker.pid; sleep " + seconds + " & echo $! > daemon.pid"};
    taker.workdir = dir.string();
    taker.new_process_group = false;  // setsid forks once more for a group's leader
    if (!SteerNextPid(pid)) return 0;
    ChildProcess process = SpawnChild(taker);
    if (!process) return 0;
    process.Wait();
    if (ReadPid(dir / "taker.pid") != pid) return 0;
    return ReadPid(dir / "daemon.pid");
}

// Calls of another session (`call(n)` runs the n-th, which leaves a server
// and gives its CallIds) steered onto the ids `freed` left, until one's
// keeper or shell takes its shell's or job's pid. The turn starts threads
// before the call, which take pids too, so the steering starts ever further
// below the freed ids. `servers` holds every try's server; `taken` whether
// one took an id.
struct FreedIdTakers {
    std::vector<int> servers;
    bool taken = false;
};

inline FreedIdTakers TakeFreedShellIds(const CallIds& freed, const std::function<CallIds(int)>& call) {
    FreedIdTakers out;
    const auto was_freed = [&](int pid) { return pid == freed.shell || pid == freed.job; };
    for (int below = 0; below < 40 && !out.taken; ++below) {
        if (!SteerNextPid(freed.shell - below)) break;
        const CallIds ids = call(below);
        if (ids.job <= 0) break;
        out.servers.push_back(ids.job);
        out.taken = was_freed(ids.keeper) || was_freed(ids.shell);
    }
    return out;
}

}  // namespace orvex::test
