// A shell call under a keeper of its own: a small program of the engine's
// (call_keeper_program.c, embedded in the library and started from a
// sealed memfd, so no copy of the host lingers) that leads the call's
// session and is a child subreaper. Everything the call starts, also what
// calls setsid or forks twice, stays the keeper's descendant: the session
// id stays taken while it lives, whether anything is left is known without
// looking at the rest of the machine, and ending the call's processes
// signals only the keeper's descendants, proven as such through pidfds.
// The keeper itself is never confined; a command's ruleset applies to the
// shell it starts. When the host drops its end of the keeper's control
// socket (or dies), the keeper ends everything below it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/file.h"
#include "platform/process.h"

namespace orvex {

// What a call left running, held by its keeper: the hand-over from the call
// to whoever ends it (the session). Destroying it ends what is left (as
// BeginEnd with the keeper's own bounds, then WaitEnded).
class CallLeftovers {
public:
    ~CallLeftovers();
    CallLeftovers(const CallLeftovers&) = delete;
    CallLeftovers& operator=(const CallLeftovers&) = delete;

    // True once the keeper has exited (everything it kept ended, or it was
    // killed); it is then reaped, and nothing is signalled any more.
    bool Done();

    // Asks the keeper to end every descendant: SIGTERM and SIGCONT, up to
    // `grace` for them to go, then SIGKILL again and again until none is
    // left, up to `settle` more; it then exits.
    void BeginEnd(std::chrono::milliseconds grace, std::chrono::milliseconds settle);
    // Waits until the keeper has exited, up to `deadline`, and reaps it;
    // false when it still runs, or said that processes were still there
    // after its last SIGKILL.
    bool WaitEnded(std::chrono::steady_clock::time_point deadline);
    // Lets the processes run on without a keeper: it exits, and they go to
    // whoever inherits orphans.
    void Release();

    // Whether `pid` is one of the keeper's descendants now (its parents,
    // read from /proc, lead to the keeper within a bounded number of steps,
    // and the keeper still lives): for what is told, never for a signal.
    bool HasDescendant(int pid);
    // Whether `group` is the call's command group or led by a descendant.
    bool HasGroup(int group);

    int KeeperPid() const { return pid_; }

private:
    friend class CallKeeper;
    CallLeftovers(int pid, UniqueFd pidfd, UniqueFd control, int command_group);
    bool reap(bool block);

    int pid_;
    UniqueFd pidfd_;
    UniqueFd control_;
    int command_group_;
    bool reaped_ = false;
    bool ending_ = false;
    bool left_running_ = false;
};

// One call's keeper, from the start of the shell until its exit.
class CallKeeper {
public:
    // Starts the keeper and, under it, `options.args` (in a process group
    // of its own, under options.confine_writes when set); new_session,
    // new_process_group and die_with_parent are the keeper's business and
    // ignored. Empty (with the reason and errno, as SpawnChild gives them)
    // when the program could not be started.
    static CallKeeper Start(const SpawnOptions& options, std::string* error = nullptr, int* error_number = nullptr);

    CallKeeper() = default;
    ~CallKeeper();
    CallKeeper(CallKeeper&& other) noexcept;
    CallKeeper& operator=(CallKeeper&& other) noexcept;
    CallKeeper(const CallKeeper&) = delete;
    CallKeeper& operator=(const CallKeeper&) = delete;

    explicit operator bool() const { return pid_ > 0; }
    // The shell's pid, also its process group's id.
    int ShellPid() const { return shell_pid_; }

    // False once the shell has exited (or the keeper is gone). Does not block.
    bool ShellRunning();
    // Waits up to `timeout` for the shell to exit; true when it has.
    bool WaitShell(std::chrono::milliseconds timeout);
    // SIGTERM to the command's process group, up to `grace` for the shell
    // to exit, then SIGKILL to the group; returns once the shell has exited.
    void Stop(std::chrono::milliseconds grace);
    // The shell's exit code once it has exited (128 + signal when one ended
    // it); -1 while it runs, or when the keeper was lost.
    int ExitCode() const { return exited_ ? exit_code_ : -1; }

    // Once the shell has exited: what the call left running, or null when
    // nothing is left (the keeper has then exited and is reaped here).
    std::unique_ptr<CallLeftovers> TakeLeftovers();

private:
    // Reads what the keeper has sent, waiting up to `timeout_ms` (-1: no
    // limit) for the first message or its end.
    void read_messages(int timeout_ms);
    void release();

    int pid_ = 0;
    UniqueFd pidfd_;
    UniqueFd control_;
    int shell_pid_ = 0;
    bool exited_ = false;
    bool left_ = false;
    bool gone_ = false;
    int exit_code_ = -1;
};

}  // namespace orvex
