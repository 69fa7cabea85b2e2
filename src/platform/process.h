// Child processes: the one place the library spawns programs, and the
// environment they get.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipe.h"

namespace orvex {

class LandlockRuleset;

// Descriptor choices for a child's standard output and error.
constexpr int kInheritFd = -1;   // the SDK process's own stream
constexpr int kDevNullFd = -2;   // discarded

struct SpawnOptions {
    // argv; the first is the program: a path (relative ones resolved against
    // the SDK's current directory) or a name looked up in the absolute
    // entries of PATH.
    std::vector<std::string> args;
    // Complete NAME=value environment; unset inherits the SDK's environment.
    std::optional<std::vector<std::string>> env;
    // Empty: the SDK's current directory.
    std::string workdir;
    // A folder (O_PATH or any descriptor of it) the child starts in in place
    // of `workdir`, which then only names it in messages: one the caller
    // opened once, never looked up by its path again. Only a keeper's run
    // (SessionKeeper::Run) takes it. -1: none.
    int workdir_fd = -1;
    // Standard input is always /dev/null. Descriptors given here (pipe ends,
    // or 2 to send output to the SDK's standard error) are dup'ed onto 1,
    // then 2, in the child; the caller keeps and closes its own copies.
    int stdout_fd = kInheritFd;
    int stderr_fd = kInheritFd;
    // Own process group, so Terminate reaches the child's children too.
    bool new_process_group = true;
    // A session of its own (setsid), which the child also leads as its
    // process group, so Terminate reaches its children as with
    // new_process_group: neither the child nor anything it starts has a
    // controlling terminal, so /dev/tty leads them nowhere and the host's
    // terminal sends them no signals.
    bool new_session = false;
    // The child gets SIGKILL as soon as the SDK process ends, however it
    // ends (kill -9 included), so it can never outlive its host. Linux ties
    // that signal to the thread that forked the child, so such a child is
    // forked by a thread of its own that lives as long as the handle.
    bool die_with_parent = false;
    // When set, the child applies this ruleset to itself between fork and
    // exec (no new privileges, then the ruleset), so it and every process
    // it starts may change the file system only where the ruleset allows.
    // The ruleset must outlive the call. Null: unconfined.
    const LandlockRuleset* confine_writes = nullptr;
    // A descriptor the program starts with at number `passed_fd_target`
    // (above 2), the only one above 2 it gets: a way to hand it more than
    // its arguments may hold (see SealedDataFile). It shares the caller's
    // open file, offset included; the caller keeps and closes its copy.
    // -1: none.
    int passed_fd = -1;
    int passed_fd_target = 3;
    // With a ruleset, run in a session's shared scope (SessionKeeper::Run):
    // the places the scope's mount view keeps writable, and those within
    // them it keeps read-only, as descriptors the caller keeps (see
    // SessionViewPlaces). Empty: the scope makes no IPC namespace and no
    // mount view; otherwise one it cannot make refuses the call.
    std::vector<int> view_writable;
    std::vector<int> view_kept_out;
};

class ChildProcess;
ChildProcess SpawnChild(const SpawnOptions& options, std::string* error, int* error_number);

// A started child, held until it is reaped so that its pid (and process
// group) can never be confused with a later process. Signals go through the
// pidfd where the kernel has one; nothing is signalled after reaping.
// Destroying a handle whose child still runs terminates it (see Terminate).
class ChildProcess {
public:
    ChildProcess();
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // 0 when nothing was started.
    int Pid() const { return pid_; }
    explicit operator bool() const { return pid_ > 0; }

    // True while the child has not exited. Does not reap it.
    bool IsAlive();

    // Waits for the child to exit and reaps it; false when it still runs
    // after the timeout. A handle without a child counts as exited.
    bool Wait(std::chrono::milliseconds timeout);
    void Wait();

    // SIGTERM to the child (its whole group when it leads one), up to
    // `grace` for it to exit, then SIGKILL; always reaps. Returns at once when
    // the child was already reaped. `before_force_kill` (may be empty) runs
    // only when the child is still there after the grace, just before the
    // SIGKILL that ends it.
    void Terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(300),
                   const std::function<void()>& before_force_kill = {});

    // Exit code once reaped: the program's status, 128 + signal number when a
    // signal ended it, -1 when unknown (still running, or reaped elsewhere).
    int ExitCode();

private:
    class ForkingThread;
    friend ChildProcess SpawnChild(const SpawnOptions& options, std::string* error, int* error_number);
    ChildProcess(int pid, int pidfd, bool own_group, std::unique_ptr<ForkingThread> forking_thread);

    bool try_reap_locked();
    void signal_locked(int signo);
    bool wait_for_exit(std::optional<std::chrono::steady_clock::time_point> deadline, bool reap);
    void release();

    int pid_ = 0;
    int pidfd_ = -1;
    bool own_group_ = false;
    bool reaped_ = false;
    int exit_code_ = -1;
    // The thread that forked a die_with_parent child; ended after the child
    // is reaped.
    std::unique_ptr<ForkingThread> forking_thread_;
    std::mutex mutex_;
};

// Starts a child with every descriptor above 2 closed (but the passed one)
// and SIGPIPE back at its default. On failure returns an empty handle and,
// when `error` is given, the reason; `error_number`, when given, gets the
// errno of the step that failed, or 0 where none tells. Where the kernel
// refuses the arguments and environment as too long (E2BIG), the reason
// says which limit they exceed and by how much.
ChildProcess SpawnChild(const SpawnOptions& options, std::string* error = nullptr, int* error_number = nullptr);

// SpawnChild with the child's standard output and error each sent into a
// new pipe, whose read ends (non-blocking) land in `out` and `err`;
// options.stdout_fd and stderr_fd are ignored. Only the child holds the write
// ends, so a pipe closes once the child and everything it started have let
// go of it. Empty handle when the pipes or the child could not be made.
ChildProcess SpawnWithOutputPipes(SpawnOptions options, PipeReader& out, PipeReader& err, std::string* error = nullptr,
                                  int* error_number = nullptr);

// For SessionKeeper (session_keeper.cpp): starts the keeper program behind
// `image_fd` in a session of its own, as a child subreaper, in "/", with
// /dev/null for its standard streams and an empty environment, keeping
// `control_fd` (its end of the control socket) open for it; its arguments
// give that descriptor and this process's pid. The pid, with its pidfd in
// `pidfd` (made with the process, so it is held from its first moment), or
// 0 with the reason and errno: no keeper is started where its pidfd cannot
// be had.
int SpawnKeeper(int image_fd, int control_fd, int* pidfd, std::string* error, int* error_number);

// The reason SpawnChild gives when `program` of `options` failed to start
// with `error_number` (0: unknown).
std::string DescribeStartFailure(const std::string& program, int error_number, const SpawnOptions& options);

// The most bytes the kernel takes in one argument or environment entry of
// a program it starts, the terminating NUL included (MAX_ARG_STRLEN).
size_t MaxArgumentBytes();

// Where SpawnChild would find a program: a path containing "/" made
// absolute, or a name looked up in the absolute entries of PATH (executable
// regular files only); empty when a name is not found.
std::string FindProgram(const std::string& program);

// Starts `args` with the environment of BuildChildEnvironment(extra_env), or
// the SDK's own environment unchanged when extra_env is empty, in `workdir`
// (empty: current directory), in a process group of its own, dying with the
// SDK process. Empty handle when nothing was started.
ChildProcess LaunchProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env,
                           const std::string& workdir);

// The SDK's environment without PYTHONIOENCODING/PYTHONUTF8 (any case), then
// PYTHONIOENCODING=utf-8, then the extra NAME=value entries; an extra entry
// replaces any earlier entry of the same name. Empty extras are skipped.
std::vector<std::string> BuildChildEnvironment(const std::vector<std::string>& extra_env);

// The SDK's environment with each NAME=value entry of `overrides` in place
// of the entry of that name (added when there is none). Empty overrides are
// skipped.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides);

// True when the entry's name (text before the first '=') is
// PYTHONIOENCODING or PYTHONUTF8 regardless of case.
bool IsPythonEncodingVariable(const std::string& entry);

}  // namespace orvex
