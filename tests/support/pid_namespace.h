// Running a test's body in a PID namespace of its own, where the test can
// steer which pid the next process gets (as a wrap-around of pids does by
// itself on a busy machine).
#pragma once

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

}  // namespace orvex::test
