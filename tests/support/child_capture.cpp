/*
 * Runs a child program with its standard output sent into a pipe, reads the pipe until end of
 * file, then waits for the child and records its exit code.
 */
#include "support/child_capture.h"

#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvex::test {

CapturedRun RunAndCapture(const std::vector<std::string>& args, bool die_with_parent,
                          const LandlockRuleset* confine_writes) {
    CapturedRun run;
    int fds[2];
    // If the pipe or the spawn fails, started stays false and exit_code stays -1.
    if (::pipe2(fds, O_CLOEXEC) != 0) return run;
    SpawnOptions options;
    options.args = args;
    options.stdout_fd = fds[1];
    options.die_with_parent = die_with_parent;
    options.confine_writes = confine_writes;
    ChildProcess child = SpawnChild(options);
    ::close(fds[1]);
    if (!child) {
        ::close(fds[0]);
        return run;
    }
    run.started = true;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
        if (n > 0) {
            run.output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    // The wait comes after draining the pipe, so a child writing more than the pipe holds cannot
    // block forever.
    child.Wait();
    run.exit_code = child.ExitCode();
    return run;
}

}  // namespace orvex::test
